/*
 * Starts a hidden child process whose standard input, output and error are anonymous pipes, and
 * drives it through PipedChild. start_piped_child builds three pipes, marks only the child's ends
 * inheritable, and passes exactly those ends to CreateProcessW. Its own copies of the child ends
 * close when it returns, so Impl keeps only the input write end and the two read ends. Callers
 * write with write_input and read each stream with read. They can wake blocked readers with
 * cancel_reads and get the exit code from poll or terminate, which share status_mutex.
 */
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/child_pipes.hpp"
#include "platform/win32_text.hpp"

namespace tallyglow::platform {
namespace {

using win32::widen;

// Reads GetLastError, so it must run right after the failing call, before anything else can change
// the thread's last error.
[[noreturn]] void fail(const char* what) {
  throw SpawnError(std::string(what) + " failed: error " + std::to_string(GetLastError()));
}

// Owns one Windows handle and closes it when destroyed; both null and INVALID_HANDLE_VALUE count
// as empty. It cannot be copied, so each handle has one owner.
class Handle {
 public:
  Handle() = default;
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }
  HANDLE* out() { return &handle_; }
  void reset() {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

// A pipe whose child end is inheritable and whose own end is not.
void make_pipe(Handle& read_end, Handle& write_end, bool child_reads) {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  if (!CreatePipe(read_end.out(), write_end.out(), &sa, 0)) fail("CreatePipe");
  // Clears the inherit flag on the parent's end: when child_reads is set the parent writes, so the
  // write end stays private; otherwise the read end does.
  SetHandleInformation(child_reads ? write_end.get() : read_end.get(), HANDLE_FLAG_INHERIT, 0);
}

}  // namespace

// State for one child: the process handle and pid, the exit status (cached once known, guarded by
// status_mutex), the parent's three pipe ends, and the flag that makes read report end after
// cancel_reads.
struct PipedChild::Impl {
  std::mutex status_mutex;
  Handle process;
  long long pid = 0;
  std::optional<int> status;
  Handle input;
  Handle output;
  Handle errors;
  std::atomic<bool> cancelled{false};
};

PipedChild::PipedChild(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Kills the child if it still runs, waiting up to 1.5 seconds; a child that has already exited is
// left alone.
PipedChild::~PipedChild() {
  terminate(0.5);
}

long long PipedChild::pid() const {
  return impl_->pid;
}

std::optional<int> PipedChild::poll() {
  std::lock_guard lock(impl_->status_mutex);
  return poll_locked();
}

std::optional<int> PipedChild::poll_locked() {
  // Once an exit code is stored it is returned without asking the system again; with no process
  // handle the result stays empty.
  if (impl_->status || impl_->process.get() == nullptr) return impl_->status;
  // A zero timeout makes this a check that never blocks.
  if (WaitForSingleObject(impl_->process.get(), 0) == WAIT_OBJECT_0) {
    DWORD code = 0;
    GetExitCodeProcess(impl_->process.get(), &code);
    impl_->status = static_cast<int>(code);
  }
  return impl_->status;
}

size_t PipedChild::write_input(std::string_view data, double timeout_seconds, std::string& error) {
  // The input pipe is in no-wait mode: a write takes what fits and returns at once.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(timeout_seconds));
  size_t written = 0;
  while (written < data.size()) {
    DWORD n = 0;
    // Sends at most 64 KiB per call; for example, 100000 bytes go out as 65536 and then up to
    // 34464.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - written, 65536));
    if (!WriteFile(impl_->input.get(), data.data() + written, chunk, &n, nullptr)) {
      error = "WriteFile failed: error " + std::to_string(GetLastError());
      return written;
    }
    written += n;
    // Any progress loops straight back. Only a zero-byte write (pipe full) reaches the deadline
    // check and the 10 ms sleep. The deadline is fixed at the start, so the timeout bounds the
    // whole call, not each stall.
    if (n > 0) continue;
    if (std::chrono::steady_clock::now() >= deadline) {
      error = "timed out: the helper is not reading its input";
      return written;
    }
    Sleep(10);
  }
  return written;
}

std::optional<std::string> PipedChild::read(ChildStream stream) {
  HANDLE pipe = stream == ChildStream::Out ? impl_->output.get() : impl_->errors.get();
  char buffer[16384];
  DWORD n = 0;
  // The flag is tested before and after ReadFile, so a read that returns after cancel_reads
  // reports end of stream instead of data; a failed read or zero bytes also means end.
  if (impl_->cancelled || !ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) || n == 0 ||
      impl_->cancelled) {
    return std::nullopt;
  }
  return std::string(buffer, n);
}

void PipedChild::cancel_reads() {
  // The flag is set before cancelling, so a ReadFile woken by CancelIoEx sees it in read's second
  // check.
  impl_->cancelled = true;
  CancelIoEx(impl_->output.get(), nullptr);
  CancelIoEx(impl_->errors.get(), nullptr);
}

void PipedChild::terminate(double grace_seconds) {
  std::lock_guard lock(impl_->status_mutex);
  if (impl_->process.get() == nullptr || poll_locked()) return;
  TerminateProcess(impl_->process.get(), 1);
  // Waits the grace period plus one second after the kill; for example, 0.5 gives 1500 ms.
  // poll_locked then caches the exit code: 1 from the kill, or the child's own code if it ended
  // first.
  WaitForSingleObject(impl_->process.get(), static_cast<DWORD>(grace_seconds * 1000.0) + 1000);
  poll_locked();
}

std::unique_ptr<PipedChild> start_piped_child(const std::vector<std::string>& args,
                                              const std::filesystem::path& cwd) {
  if (args.empty() || args.front().empty()) throw SpawnError("empty command");
  auto impl = std::make_unique<PipedChild::Impl>();
  // The child's ends live only in this function. Their destructors close the parent's copies on
  // return or on any throw, so once the child exits, the parent's reads reach the end of the pipe.
  Handle child_in;
  Handle child_out;
  Handle child_err;
  make_pipe(child_in, impl->input, true);
  make_pipe(impl->output, child_out, false);
  make_pipe(impl->errors, child_err, false);
  DWORD mode = PIPE_NOWAIT;
  // No-wait mode on the parent's write end lets write_input get zero bytes back instead of
  // blocking on a full pipe.
  SetNamedPipeHandleState(impl->input.get(), &mode, nullptr, nullptr);

  // Exactly the three child ends are inherited.
  HANDLE inherited[3] = {child_in.get(), child_out.get(), child_err.get()};
  SIZE_T size = 0;
  // This first call only reports the buffer size the attribute list needs.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) fail("attribute list");
  // The handle list limits inheritance to the three child ends, even though CreateProcessW is told
  // to inherit handles, so no other inheritable handle of this process reaches the child.
  if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                 sizeof inherited, nullptr, nullptr)) {
    DeleteProcThreadAttributeList(attributes);
    fail("handle list");
  }
  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  info.StartupInfo.wShowWindow = 0;  // hidden
  info.StartupInfo.hStdInput = child_in.get();
  info.StartupInfo.hStdOutput = child_out.get();
  info.StartupInfo.hStdError = child_err.get();
  info.lpAttributeList = attributes;

  std::wstring line = widen(windows_command_line(args));
  // An empty cwd passes nullptr, so the child starts in this process's current directory.
  const std::wstring directory = cwd.wstring();
  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessW(
      nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT,
      nullptr, directory.empty() ? nullptr : directory.c_str(), &info.StartupInfo, &process);
  // Captured before DeleteProcThreadAttributeList, which could change the last error.
  const DWORD error = GetLastError();
  DeleteProcThreadAttributeList(attributes);
  if (!started) {
    throw SpawnError("CreateProcessW failed: error " + std::to_string(error) + ": '" +
                     args.front() + "'");
  }
  // The thread handle is not needed; only the process handle is kept, for waiting and exit codes.
  CloseHandle(process.hThread);
  *impl->process.out() = process.hProcess;
  impl->pid = process.dwProcessId;
  return std::make_unique<PipedChild>(std::move(impl));
}

}  // namespace tallyglow::platform
