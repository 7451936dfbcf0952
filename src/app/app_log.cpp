#include "app/app_log.hpp"

#include <memory>
#include <mutex>
#include <system_error>

#include "platform/paths.hpp"

namespace tallyglow::app {

common::RotatingLog& setup_app_logger() {
  static std::once_flag once;
  static std::unique_ptr<common::RotatingLog> writer;
  std::call_once(once, [] {
    const auto& p = platform::paths();
    std::error_code ec;
    std::filesystem::create_directories(p.log_dir, ec);
    writer = std::make_unique<common::RotatingLog>(p.app_log_path);
  });
  return *writer;
}

void log_event(std::string_view message, const std::vector<common::LogValue>& values) {
  setup_app_logger().write("INFO", common::format_log_message(message, values));
}

}  // namespace tallyglow::app
