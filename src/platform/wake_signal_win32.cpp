/*
 * Implements WakeSignal with a single event, used as both the read end and the write end.
 */
#include <windows.h>

#include <system_error>

#include "platform/wake_signal.hpp"

namespace tallyglow::platform {

WakeSignal::WakeSignal() {
  // Manual reset keeps the event signalled through any number of waits until clear resets it.
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);  // manual reset
  if (event == nullptr) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                            "CreateEventW");
  }
  read_end_ = reinterpret_cast<std::intptr_t>(event);
  // Both ends hold the same handle, so the destructor closes it once.
  write_end_ = read_end_;
}

WakeSignal::~WakeSignal() {
  ::CloseHandle(reinterpret_cast<HANDLE>(read_end_));
}

void WakeSignal::raise() noexcept {
  ::SetEvent(reinterpret_cast<HANDLE>(write_end_));
}

void WakeSignal::clear() noexcept {
  ::ResetEvent(reinterpret_cast<HANDLE>(read_end_));
}

std::intptr_t WakeSignal::native_handle() const noexcept {
  return read_end_;
}

}  // namespace tallyglow::platform
