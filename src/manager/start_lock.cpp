/*
 * Implements the file-based start lock and the health probe. A starter launches the service only
 * after acquire_start_lock returns true, and removes the file with release_start_lock. The service
 * counts as running exactly when a GET on SERVICE_ENDPOINT returns a reply without throwing.
 */
#include "manager/start_lock.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "common/clock.hpp"
#include "common/http_client.hpp"
#include "manager/manager_log.hpp"
#include "platform/paths.hpp"
#include "platform/process_locks.hpp"

namespace tallyglow::manager {
namespace fs = std::filesystem;

// A stale lock is removed and then recreated exclusively, so if two starters both remove it, only
// one of them gets Created and the other gets Exists.
bool acquire_start_lock() {
  const fs::path path = platform::paths().start_lock_path;
  try {
    platform::ensure_dirs();
    std::error_code ec;
    if (fs::exists(path, ec)) {
      const auto age = fs::file_time_type::clock::now() - fs::last_write_time(path, ec);
      // If the file's time cannot be read, for instance because it vanished between the two calls,
      // the caller is told that another starter holds the lock.
      if (ec) return false;
      if (age <= std::chrono::seconds(platform::START_LOCK_STALE_SECONDS)) return false;
      fs::remove(path, ec);
    }
    const std::string content = std::to_string(platform::current_pid()) + "\n" +
                                common::format_double(common::system_now()) + "\n";
    std::string error;
    switch (platform::create_file_exclusively(path, content, error)) {
      case platform::CreateResult::Created:
        return true;
      case platform::CreateResult::Exists:
        return false;
      case platform::CreateResult::Failed:
        throw std::runtime_error(error);
    }
    return true;
  } catch (const std::exception& error) {
    log_event("Failed to acquire service start lock: %s", {error.what()});
    return true;
  }
}

void release_start_lock() {
  std::error_code ec;
  fs::remove(platform::paths().start_lock_path, ec);
}

std::optional<common::Json> service_health(double timeout_seconds) {
  try {
    // The request sends no body; any exception, such as a refused connection or a time-out,
    // becomes nullopt.
    return common::request_json(platform::SERVICE_ENDPOINT, std::nullopt, "GET", timeout_seconds);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool service_is_running(double timeout_seconds) {
  return service_health(timeout_seconds).has_value();
}

}  // namespace tallyglow::manager
