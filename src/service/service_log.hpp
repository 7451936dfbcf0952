#pragma once
// The light service's own log (serial_service.log): INFO, WARNING and ERROR records in the same
// line format as the app log. Nothing written here reaches the app log.
//
// Until the service's main sets it up, records go nowhere (library code and unit tests can log
// freely); a test can also install a sink to see every record.
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log_format.hpp"

namespace tallyglow::common {
class RotatingLog;
}

namespace tallyglow::service {

// Routes records to `log` (owned by the caller, alive until reset with nullptr).
void set_service_log(common::RotatingLog* log);
// Also hands every record (level, message) to `sink`; an empty function removes it. A record with
// error details reaches it as its lines joined by line feeds.
void set_service_log_sink(std::function<void(const std::string&, const std::string&)> sink);

void log_info(std::string_view message, const std::vector<common::LogValue>& values = {});
void log_warning(std::string_view message, const std::vector<common::LogValue>& values = {});
void log_error(std::string_view message, const std::vector<common::LogValue>& values = {});
// An ERROR record with error details: the record, then the detail lines of `error`.
void log_error(std::string_view message, const std::vector<common::LogValue>& values,
               const std::exception& error);

}  // namespace tallyglow::service
