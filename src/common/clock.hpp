#pragma once
// Wall-clock time as a value: timing rules take a `Clock` so tests move time instead of sleeping.
#include <functional>
#include <string>

namespace tallyglow::common {

// Seconds since the Unix epoch, as a fractional number.
using Clock = std::function<double()>;

double system_now();
// The clock that reads the system time.
Clock system_clock();

// Local time as "YYYY-MM-DD HH:MM:SS,mmm" (always 23 characters).
std::string log_timestamp(double epoch_seconds);
// Local time as "YYYYMMDD-HHMMSS", the suffix of backup and kept-aside files.
std::string file_timestamp(double epoch_seconds);

}  // namespace tallyglow::common
