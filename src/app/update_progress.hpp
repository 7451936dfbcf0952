#pragma once
// How far the control panel's online update has got, for the page's progress bar. One update runs
// at a time; the record is read by the progress route while the install route works.
#include <cstdint>
#include <mutex>
#include <string>

#include "common/json.hpp"

namespace tallyglow::app {

class UpdateProgress {
 public:
  // Claims the board for a new update: phase "checking", counters cleared. False while another
  // update is checking, downloading, verifying or installing.
  bool begin();
  void downloading(std::uint64_t received, std::uint64_t total);
  void verifying();
  void installing();
  // Back to "idle" (nothing to install).
  void finish();
  // "failed" with the user's text; a later begin() may try again.
  void fail(const std::string& error);
  // {"ok": true, "phase", "received", "total", "error"}.
  common::Json record() const;

 private:
  mutable std::mutex lock_;
  std::string phase_ = "idle";
  std::uint64_t received_ = 0;
  std::uint64_t total_ = 0;
  std::string error_;
};

// The control panel's board.
UpdateProgress& update_progress();

}  // namespace tallyglow::app
