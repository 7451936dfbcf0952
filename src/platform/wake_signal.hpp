#pragma once
// A wake-up that any thread can raise and one thread waits on together with a device, so a worker
// can sleep until either its device has something or new work arrived.
#include <cstdint>

namespace tallyglow::platform {

class WakeSignal {
 public:
  // Throws std::system_error when the system has no handle left to give.
  WakeSignal();
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // Marks the signal raised; stays raised until `clear`. Any thread, never blocks.
  void raise() noexcept;
  void clear() noexcept;
  // What a waiter watches: a descriptor that is readable while raised (POSIX), or an event
  // handle that is signalled while raised (Windows).
  std::intptr_t native_handle() const noexcept;

 private:
  std::intptr_t read_end_;
  std::intptr_t write_end_;
};

}  // namespace tallyglow::platform
