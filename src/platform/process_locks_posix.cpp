/*
 * POSIX versions of the single-instance primitives: flock-based file locks, a kill-based liveness
 * check, an IPv4 connect probe that does not block, and O_EXCL file creation. Named mutexes report
 * NotSupported.
 */
#include "platform/process_locks.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tallyglow::platform {

LockResult lock_file_for_process(const std::filesystem::path& path, std::string& error) {
  // O_APPEND without O_TRUNC keeps any existing content.
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = std::strerror(errno);
    return LockResult::Failed;
  }
  // Every flock failure is reported as HeldElsewhere, whatever errno says.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error = std::strerror(errno);
    ::close(fd);
    return LockResult::HeldElsewhere;
  }
  // The descriptor stays open (and the lock held) until the process ends.
  return LockResult::Acquired;
}

MutexResult create_named_mutex(const std::string&) {
  return MutexResult::NotSupported;
}

bool process_is_alive(long long pid) {
  // Keeps the value inside a 32-bit pid_t before the cast; zero or negative ids would make kill
  // address process groups.
  if (pid <= 0 || pid > 0x7fffffff) return false;
  // Signal 0 only checks; a process owned by another user fails with EPERM and counts as not
  // alive.
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

bool tcp_port_answers(const std::string& host, int port, double timeout_seconds) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &address.sin_addr) !=
      1) {
    return false;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool connected = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    pollfd waiting{fd, POLLOUT, 0};
    // For example, 0.25 seconds waits 250 ms. Writable means the attempt has finished, and
    // SO_ERROR then tells success from refusal.
    if (::poll(&waiting, 1, static_cast<int>(timeout_seconds * 1000)) == 1) {
      int so_error = 0;
      socklen_t length = sizeof so_error;
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &length) == 0 && so_error == 0;
    }
  }
  ::close(fd);
  return connected;
}

CreateResult create_file_exclusively(const std::filesystem::path& path, const std::string& content,
                                     std::string& error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = std::strerror(errno);
    return errno == EEXIST ? CreateResult::Exists : CreateResult::Failed;
  }
  const ssize_t written = ::write(fd, content.data(), content.size());
  // A short write is recorded in error, but the file now exists, so the result is still Created.
  if (written != static_cast<ssize_t>(content.size())) error = std::strerror(errno);
  ::close(fd);
  return CreateResult::Created;
}

long long current_pid() {
  return ::getpid();
}

}  // namespace tallyglow::platform
