#pragma once
// Delivers the stop signals (SIGINT, SIGTERM; console close on Windows) to a callback on an
// ordinary thread, so the callback may log and take locks.
#include <functional>
#include <memory>

namespace tallyglow::platform {

class StopSignalWatcher {
 public:
  // Must be created before the process starts other threads (they inherit the signal mask).
  explicit StopSignalWatcher(std::function<void(int signal_number)> on_signal);
  ~StopSignalWatcher();
  StopSignalWatcher(const StopSignalWatcher&) = delete;
  StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tallyglow::platform
