#pragma once
// The service manager's writer of the app log. The light service and the hook installers write to
// the app log through this writer.
#include <string_view>
#include <vector>

#include "common/log_format.hpp"
#include "common/rotating_log.hpp"

namespace tallyglow::manager {

// Makes sure the configuration, log and run directories exist, then returns the writer (created
// on the first call).
common::RotatingLog& app_logger();

// Formats `message` with "%s" placeholders and appends it at INFO. Never fails the caller.
void log_event(std::string_view message, const std::vector<common::LogValue>& values = {});

}  // namespace tallyglow::manager
