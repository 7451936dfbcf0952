#pragma once
// The "YYYYMMDD-HHMMSS" local-time stamp of backup and kept-aside file names, written out here
// independently of the program's own formatter so a test catches a wrong field order.
#include <ctime>
#include <string>

namespace tallyglow::testing {

inline std::string expected_file_stamp(double epoch_seconds) {
  const std::time_t seconds = static_cast<std::time_t>(epoch_seconds);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

}  // namespace tallyglow::testing
