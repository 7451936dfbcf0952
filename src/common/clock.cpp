/*
 * Provides the system clock as a callable returning epoch seconds, and formats such times in local
 * time for log lines and file names.
 */
#include "common/clock.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace tallyglow::common {
namespace {
// localtime_r fills a caller-owned struct rather than shared static storage.
std::tm local_tm(std::time_t seconds) {
  std::tm tm{};
  localtime_r(&seconds, &tm);
  return tm;
}
}  // namespace

double system_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(now).count();
}

Clock system_clock() {
  return system_now;
}

std::string log_timestamp(double epoch_seconds) {
  const double whole = std::floor(epoch_seconds);
  // The fraction is truncated to milliseconds: 12.9996 gives 999.
  auto millis = static_cast<int>((epoch_seconds - whole) * 1000.0);
  // Keeps the field at three digits if rounding lifts the product to 1000.
  if (millis > 999) millis = 999;
  const std::tm tm = local_tm(static_cast<std::time_t>(whole));
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d,%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return text;
}

std::string file_timestamp(double epoch_seconds) {
  const std::tm tm = local_tm(static_cast<std::time_t>(std::floor(epoch_seconds)));
  char text[96];
  std::snprintf(text, sizeof text, "%04d%02d%02d-%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

}  // namespace tallyglow::common
