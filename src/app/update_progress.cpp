/*
 * Holds one update's phase, byte counts and error behind a single mutex, so the install route can
 * write them while the progress route reads them. Only begin() checks the phase. It claims the
 * board from "idle" or "failed", and the other setters overwrite the phase whatever it was.
 */
#include "app/update_progress.hpp"

namespace tallyglow::app {

bool UpdateProgress::begin() {
  const std::lock_guard hold(lock_);
  if (phase_ != "idle" && phase_ != "failed") return false;
  phase_ = "checking";
  received_ = 0;
  total_ = 0;
  error_.clear();
  return true;
}

void UpdateProgress::downloading(std::uint64_t received, std::uint64_t total) {
  const std::lock_guard hold(lock_);
  phase_ = "downloading";
  received_ = received;
  total_ = total;
}

void UpdateProgress::verifying() {
  const std::lock_guard hold(lock_);
  phase_ = "verifying";
}

void UpdateProgress::installing() {
  const std::lock_guard hold(lock_);
  phase_ = "installing";
}

// The counters keep their last values here; only begin() sets them back to zero.
void UpdateProgress::finish() {
  const std::lock_guard hold(lock_);
  phase_ = "idle";
}

void UpdateProgress::fail(const std::string& error) {
  const std::lock_guard hold(lock_);
  phase_ = "failed";
  error_ = error;
}

common::Json UpdateProgress::record() const {
  const std::lock_guard hold(lock_);
  return common::Json{
      {"ok", true}, {"phase", phase_}, {"received", received_}, {"total", total_}, {"error", error_}};
}

UpdateProgress& update_progress() {
  // A function-local static is built once, on first use, and that construction is thread-safe, so
  // every route shares this one board.
  static UpdateProgress instance;
  return instance;
}

}  // namespace tallyglow::app
