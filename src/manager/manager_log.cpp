#include "manager/manager_log.hpp"

#include <iostream>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/paths.hpp"

namespace tallyglow::manager {

common::RotatingLog& app_logger() {
  static std::mutex mutex;
  // Kept for the life of the process (a caller may still hold one); replaced only when the log
  // path changed, which happens when tests point the process at a new home.
  static std::vector<std::unique_ptr<common::RotatingLog>> writers;
  try {
    platform::ensure_dirs();
  } catch (const std::exception& error) {
    std::cerr << "Logging error: " << error.what() << "\n";
  }
  const auto& path = platform::paths().app_log_path;
  std::lock_guard lock(mutex);
  if (writers.empty() || writers.back()->path() != path) {
    writers.push_back(std::make_unique<common::RotatingLog>(path));
  }
  return *writers.back();
}

void log_event(std::string_view message, const std::vector<common::LogValue>& values) {
  app_logger().write("INFO", common::format_log_message(message, values));
}

}  // namespace tallyglow::manager
