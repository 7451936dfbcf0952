#include "app/app_log.hpp"

#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/paths.hpp"

namespace tallyglow::app {

common::RotatingLog& setup_app_logger() {
  static std::mutex mutex;
  // Writers are kept for the life of the process: a caller may still hold one. A new one is made
  // only when the log path changed, which happens when tests point the process at a new home.
  static std::vector<std::unique_ptr<common::RotatingLog>> writers;
  const auto& p = platform::paths();
  std::lock_guard lock(mutex);
  if (writers.empty() || writers.back()->path() != p.app_log_path) {
    std::error_code ec;
    std::filesystem::create_directories(p.log_dir, ec);
    writers.push_back(std::make_unique<common::RotatingLog>(p.app_log_path));
  }
  return *writers.back();
}

void log_event(std::string_view message, const std::vector<common::LogValue>& values) {
  setup_app_logger().write("INFO", common::format_log_message(message, values));
}

}  // namespace tallyglow::app
