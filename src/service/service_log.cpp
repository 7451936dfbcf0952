/*
 * Sends each formatted message to two optional targets, a rotating log and a callback sink, either
 * of which can be set or cleared at any time. write formats the message once, copies both targets
 * under the mutex and then calls them outside it, so a slow target does not block setters or other
 * writers.
 */
#include "service/service_log.hpp"

#include <mutex>

#include "common/rotating_log.hpp"

namespace tallyglow::service {
namespace {
std::mutex g_mutex;
// Not owned; set_service_log(nullptr) stops output to the log.
common::RotatingLog* g_log = nullptr;
std::function<void(const std::string&, const std::string&)> g_sink;

void write(const char* level, std::string_view format, const std::vector<common::LogValue>& values,
           const std::vector<std::string>& details = {}) {
  const std::string message = common::format_log_message(format, values);
  common::RotatingLog* log = nullptr;
  std::function<void(const std::string&, const std::string&)> sink;
  {
    std::lock_guard lock(g_mutex);
    log = g_log;
    sink = g_sink;
  }
  if (log != nullptr) log->write(level, message, details);
  // The sink receives the message and the detail lines joined by line feeds, while the log gets
  // the details as a separate list.
  if (sink) {
    std::string lines = message;
    for (const auto& detail : details) lines += "\n" + detail;
    sink(level, lines);
  }
}
}  // namespace

void set_service_log(common::RotatingLog* log) {
  std::lock_guard lock(g_mutex);
  g_log = log;
}

void set_service_log_sink(std::function<void(const std::string&, const std::string&)> sink) {
  std::lock_guard lock(g_mutex);
  g_sink = std::move(sink);
}

void log_info(std::string_view message, const std::vector<common::LogValue>& values) {
  write("INFO", message, values);
}
void log_warning(std::string_view message, const std::vector<common::LogValue>& values) {
  write("WARNING", message, values);
}
void log_error(std::string_view message, const std::vector<common::LogValue>& values) {
  write("ERROR", message, values);
}
void log_error(std::string_view message, const std::vector<common::LogValue>& values,
               const std::exception& error) {
  write("ERROR", message, values, common::error_detail_lines(error));
}

}  // namespace tallyglow::service
