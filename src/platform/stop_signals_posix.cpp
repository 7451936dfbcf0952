/*
 * Routes SIGINT and SIGTERM to a callback on a dedicated thread that waits with sigwait. SIGUSR2
 * tells that thread to stop. The constructor must run before other threads start, and the
 * destructor restores the earlier signal mask.
 */
#include "platform/stop_signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace tallyglow::platform {

struct StopSignalWatcher::Impl {
  sigset_t watched{};
  sigset_t previous{};
  std::thread thread;
};

StopSignalWatcher::StopSignalWatcher(std::function<void(int)> on_signal)
    : impl_(std::make_unique<Impl>()) {
  sigemptyset(&impl_->watched);
  sigaddset(&impl_->watched, SIGINT);
  sigaddset(&impl_->watched, SIGTERM);
  sigaddset(&impl_->watched, SIGUSR2);  // our own "stop watching" wake-up
  // Blocked in this thread before the watcher starts, so threads created afterwards inherit the
  // mask and the signals queue for sigwait.
  pthread_sigmask(SIG_BLOCK, &impl_->watched, &impl_->previous);
  impl_->thread = std::thread([this, on_signal = std::move(on_signal)] {
    while (true) {
      int number = 0;
      if (sigwait(&impl_->watched, &number) != 0) continue;
      if (number == SIGUSR2) return;
      on_signal(number);
    }
  });
}

StopSignalWatcher::~StopSignalWatcher() {
  // SIGUSR2 makes the loop return, so join cannot hang.
  pthread_kill(impl_->thread.native_handle(), SIGUSR2);
  impl_->thread.join();
  pthread_sigmask(SIG_SETMASK, &impl_->previous, nullptr);
}

}  // namespace tallyglow::platform
