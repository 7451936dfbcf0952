#include "manager/manager_log.hpp"

#include <iostream>
#include <memory>
#include <mutex>

#include "platform/paths.hpp"

namespace tallyglow::manager {

common::RotatingLog& app_logger() {
  static std::mutex mutex;
  static std::unique_ptr<common::RotatingLog> writer;
  try {
    platform::ensure_dirs();
  } catch (const std::exception& error) {
    std::cerr << "Logging error: " << error.what() << "\n";
  }
  std::lock_guard lock(mutex);
  if (!writer) writer = std::make_unique<common::RotatingLog>(platform::paths().app_log_path);
  return *writer;
}

void log_event(std::string_view message, const std::vector<common::LogValue>& values) {
  app_logger().write("INFO", common::format_log_message(message, values));
}

}  // namespace tallyglow::manager
