/*
 * Windows versions of the single-instance primitives: a byte-range lock on a file that is always
 * opened, a named mutex, a liveness check by opening the process, a Winsock connect probe using
 * select, and CREATE_NEW file creation. On success the lock file and mutex handles are left open,
 * so they last as long as the process.
 */
#include "platform/process_locks.hpp"

#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

namespace tallyglow::platform {

LockResult lock_file_for_process(const std::filesystem::path& path, std::string& error) {
  // The share flags let other processes open, read and delete the file; only the lock below keeps
  // them out.
  HANDLE file = CreateFileW(path.wstring().c_str(), GENERIC_READ | FILE_APPEND_DATA,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = "CreateFileW failed: " + std::to_string(GetLastError());
    return LockResult::Failed;
  }
  OVERLAPPED at_start{};
  // Locks one byte at offset 0 (the zeroed OVERLAPPED); FAIL_IMMEDIATELY makes a held lock fail at
  // once instead of waiting.
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at_start)) {
    error = "LockFileEx failed: " + std::to_string(GetLastError());
    CloseHandle(file);
    return LockResult::HeldElsewhere;
  }
  return LockResult::Acquired;  // the handle is kept until the process ends
}

MutexResult create_named_mutex(const std::string& name) {
  // Widens byte by byte, so only ASCII names map to the intended wide name.
  const std::wstring wide(name.begin(), name.end());
  // Cleared first so the check below sees only CreateMutexW's result; when the mutex already
  // exists, the call still returns a handle, which is closed.
  SetLastError(0);
  HANDLE handle = CreateMutexW(nullptr, TRUE, wide.c_str());
  if (handle == nullptr) return MutexResult::CreateFailed;
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(handle);
    return MutexResult::AlreadyExists;
  }
  return MutexResult::Acquired;  // kept until the process ends
}

bool process_is_alive(long long pid) {
  // Ids must fit in a DWORD; the process counts as alive when it can be opened with the limited
  // query right.
  if (pid <= 0 || pid > 0xffffffffLL) return false;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return false;
  CloseHandle(process);
  return true;
}

bool tcp_port_answers(const std::string& host, int port, double timeout_seconds) {
  static std::once_flag started;
  // Winsock is started once per process, on the first probe.
  std::call_once(started, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  u_long non_blocking = 1;
  ioctlsocket(s, FIONBIO, &non_blocking);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &address.sin_addr);
  // The connect returns at once because the socket does not block; select then waits for it to
  // become writable.
  connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  fd_set writable;
  FD_ZERO(&writable);
  FD_SET(s, &writable);
  // Splits the seconds; for example, 1.5 gives 1 second and 500000 microseconds.
  timeval tv{static_cast<long>(timeout_seconds),
             static_cast<long>((timeout_seconds - static_cast<long>(timeout_seconds)) * 1e6)};
  bool connected = select(0, nullptr, &writable, nullptr, &tv) == 1;
  if (connected) {
    int so_error = 0;
    int length = sizeof so_error;
    connected =
        getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &length) == 0 &&
        so_error == 0;
  }
  closesocket(s);
  return connected;
}

CreateResult create_file_exclusively(const std::filesystem::path& path, const std::string& content,
                                     std::string& error) {
  HANDLE file = CreateFileW(path.wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    error = "CreateFileW failed: " + std::to_string(code);
    // ERROR_FILE_EXISTS from CREATE_NEW is the only Exists case; share mode 0 keeps others out
    // while the content is written.
    return code == ERROR_FILE_EXISTS ? CreateResult::Exists : CreateResult::Failed;
  }
  DWORD written = 0;
  WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
  CloseHandle(file);
  return CreateResult::Created;
}

long long current_pid() {
  return static_cast<long long>(GetCurrentProcessId());
}

}  // namespace tallyglow::platform
