/*
 * Implements WakeSignal with a pipe. raise writes one byte, clear drains the pipe, and the read
 * end is readable while a byte is pending.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/wake_signal.hpp"

namespace tallyglow::platform {

WakeSignal::WakeSignal() {
  int ends[2];
  if (::pipe(ends) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  // Non-blocking mode lets raise return at once on a full pipe and ends the drain loop in clear
  // when the pipe is empty. Close-on-exec keeps both ends out of child programs.
  for (const int fd : ends) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  read_end_ = ends[0];
  write_end_ = ends[1];
}

WakeSignal::~WakeSignal() {
  ::close(static_cast<int>(read_end_));
  ::close(static_cast<int>(write_end_));
}

void WakeSignal::raise() noexcept {
  // A full pipe is raised already.
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(static_cast<int>(write_end_), &byte, 1);
}

void WakeSignal::clear() noexcept {
  char buffer[64];
  while (::read(static_cast<int>(read_end_), buffer, sizeof buffer) > 0) {
  }
}

std::intptr_t WakeSignal::native_handle() const noexcept {
  return read_end_;
}

}  // namespace tallyglow::platform
