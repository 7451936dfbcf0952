/*
 * Starts child processes on Windows with no console window and with only chosen handles passed on,
 * in two ways. run_captured collects a child's output through pipes and waits for it, with an
 * optional time limit. spawn_detached wires the child to the null device and returns it as a
 * SpawnedChild for later polling. Both go through create_hidden, which builds an attribute list
 * naming exactly the handles to inherit. OwnedHandle closes the parent's handle copies on every
 * exit path, including thrown errors.
 */
#include <windows.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "platform/spawn.hpp"
#include "platform/win32_text.hpp"

namespace tallyglow::platform {
namespace {

using win32::widen;

// GetLastError is read while the message is built, so this must be called straight after the
// failing call.
[[noreturn]] void fail(const char* what) {
  throw SpawnError(std::string(what) + " failed: error " + std::to_string(GetLastError()));
}

// Owns one HANDLE and closes it on reset or destruction; null and INVALID_HANDLE_VALUE both count
// as empty. out() lets a Win32 call write the handle in place.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
  ~OwnedHandle() { reset(); }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  HANDLE get() const { return handle_; }
  HANDLE* out() { return &handle_; }
  void reset() {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

// Handles made with these attributes can pass to a child, which the standard handles given to
// create_hidden require.
SECURITY_ATTRIBUTES inheritable() {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  return sa;
}

// Read and write access lets the same handle serve as stdin, stdout and stderr.
HANDLE open_null_device() {
  SECURITY_ATTRIBUTES sa = inheritable();
  HANDLE handle = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) fail("CreateFileW(NUL)");
  return handle;
}

// An inheritable duplicate of this process's standard input, or null when it has none.
HANDLE inheritable_stdin() {
  HANDLE own = GetStdHandle(STD_INPUT_HANDLE);
  if (own == nullptr || own == INVALID_HANDLE_VALUE) return nullptr;
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return copy;
}

// Starts `args` without a console window; exactly the three standard handles are inherited.
PROCESS_INFORMATION create_hidden(const std::vector<std::string>& args,
                                  const std::optional<std::filesystem::path>& cwd, bool detached,
                                  HANDLE in, HANDLE out, HANDLE err) {
  // An empty program name would leave CreateProcessW nothing to run, so it is refused before any
  // handle work.
  if (args.empty() || args.front().empty()) throw SpawnError("empty command");
  // The handle list takes each handle once, so repeats are skipped; spawn_detached passes the null
  // device as both output and error. Null entries are left out.
  std::vector<HANDLE> inherited;
  for (HANDLE h : {in, out, err}) {
    if (h != nullptr && std::find(inherited.begin(), inherited.end(), h) == inherited.end()) {
      inherited.push_back(h);
    }
  }
  SIZE_T size = 0;
  // This first call only reports the buffer size needed for one attribute; its FALSE result is
  // expected.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) fail("attribute list");
  if (!inherited.empty() &&
      !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                 inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    DeleteProcThreadAttributeList(attributes);
    fail("handle list");
  }
  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  info.StartupInfo.wShowWindow = SW_HIDE;
  info.StartupInfo.hStdInput = in;
  info.StartupInfo.hStdOutput = out;
  info.StartupInfo.hStdError = err;
  info.lpAttributeList = attributes;
  std::wstring line = widen(windows_command_line(args));
  const std::wstring directory = cwd && !cwd->empty() ? cwd->wstring() : std::wstring();
  const DWORD flags = hidden_creation_flags("windows", detached) | EXTENDED_STARTUPINFO_PRESENT;
  PROCESS_INFORMATION process{};
  // Inheritance is switched on only when there is a list, and the list then limits it to those
  // handles.
  const BOOL started = CreateProcessW(
      nullptr, line.data(), nullptr, nullptr, inherited.empty() ? FALSE : TRUE, flags, nullptr,
      directory.empty() ? nullptr : directory.c_str(), &info.StartupInfo, &process);
  // Kept before DeleteProcThreadAttributeList, which may change the last error.
  const DWORD error = GetLastError();
  DeleteProcThreadAttributeList(attributes);
  if (!started) {
    throw SpawnError("CreateProcessW failed: error " + std::to_string(error) + ": '" +
                     args.front() + "'");
  }
  // Only the process handle is used afterwards, so the thread handle is closed here.
  CloseHandle(process.hThread);
  process.hThread = nullptr;
  return process;
}

// Reads until ReadFile fails or returns zero bytes. That happens once every write end is closed or
// the read is cancelled.
void read_all(HANDLE pipe, std::string& sink) {
  char buffer[4096];
  DWORD n = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) sink.append(buffer, n);
}

}  // namespace

CapturedRun run_captured(const std::vector<std::string>& args,
                         std::optional<double> timeout_seconds) {
  SECURITY_ATTRIBUTES sa = inheritable();
  OwnedHandle out_read, out_write, err_read, err_write;
  if (!CreatePipe(out_read.out(), out_write.out(), &sa, 0) ||
      !CreatePipe(err_read.out(), err_write.out(), &sa, 0)) {
    fail("CreatePipe");
  }
  // The read ends stay with the parent only.
  SetHandleInformation(out_read.get(), HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read.get(), HANDLE_FLAG_INHERIT, 0);
  OwnedHandle in(inheritable_stdin());
  PROCESS_INFORMATION process =
      create_hidden(args, std::nullopt, false, in.get(), out_write.get(), err_write.get());
  OwnedHandle child(process.hProcess);
  // The parent's copies of the write ends must close; otherwise the readers would never see the
  // pipe end after the child exits.
  out_write.reset();
  err_write.reset();
  in.reset();

  CapturedRun result;
  // Both pipes are drained at the same time, so a child blocked on a full stderr pipe cannot stall
  // its stdout.
  std::thread out_reader(read_all, out_read.get(), std::ref(result.out));
  std::thread err_reader(read_all, err_read.get(), std::ref(result.err));
  // Seconds become milliseconds and are truncated, e.g. 2.5 gives 2500. Without a timeout the wait
  // has no limit.
  const DWORD wait_ms = timeout_seconds ? static_cast<DWORD>(*timeout_seconds * 1000.0) : INFINITE;
  if (WaitForSingleObject(child.get(), wait_ms) != WAIT_OBJECT_0) {
    TerminateProcess(child.get(), 1);
    WaitForSingleObject(child.get(), INFINITE);
    // A process the child started may still hold a write end, so a pending ReadFile is cancelled
    // so that the join can return.
    CancelSynchronousIo(out_reader.native_handle());
    CancelSynchronousIo(err_reader.native_handle());
    out_reader.join();
    err_reader.join();
    throw SpawnError("timed out after " + std::to_string(*timeout_seconds) + " seconds");
  }
  out_reader.join();
  err_reader.join();
  DWORD code = 0;
  GetExitCodeProcess(child.get(), &code);
  result.returncode = static_cast<int>(code);
  return result;
}

std::optional<int> SpawnedChild::poll() {
  // A known exit status is cached, and native_ is 0 after release, so neither case touches a
  // handle.
  if (status_ || native_ == 0) return status_;
  HANDLE process = reinterpret_cast<HANDLE>(native_);
  if (WaitForSingleObject(process, 0) == WAIT_OBJECT_0) {
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    status_ = static_cast<int>(code);
  }
  return status_;
}

// Windows keeps no zombies: closing the handle is all the release there is.
void SpawnedChild::release() {
  if (native_ != 0) CloseHandle(reinterpret_cast<HANDLE>(native_));
  native_ = 0;
  pid_ = 0;
}

SpawnedChild spawn_detached(const std::vector<std::string>& args,
                            const std::optional<std::filesystem::path>& cwd, bool detached) {
  // The parent's copy closes on return; the child keeps its inherited one.
  OwnedHandle null_device(open_null_device());
  OwnedHandle in(detached ? nullptr : inheritable_stdin());
  HANDLE input = detached ? null_device.get() : in.get();
  PROCESS_INFORMATION process =
      create_hidden(args, cwd, detached, input, null_device.get(), null_device.get());
  // The process handle's ownership passes to the SpawnedChild, and release closes it.
  return SpawnedChild(process.dwProcessId, reinterpret_cast<std::intptr_t>(process.hProcess));
}

void terminate_process(long long pid) {
  // Ids outside the DWORD range are ignored instead of being truncated.
  if (pid <= 0 || pid > 0xFFFFFFFFLL) return;
  HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return;
  TerminateProcess(process, 1);
  CloseHandle(process);
}

}  // namespace tallyglow::platform
