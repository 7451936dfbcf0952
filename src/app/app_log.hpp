#pragma once
// The desktop app's writer of the app log (tallyglow.log in the log directory).
#include <string_view>
#include <vector>

#include "common/log_format.hpp"
#include "common/rotating_log.hpp"

namespace tallyglow::app {

// Creates the log directory and the writer on first use; later calls return the same writer.
common::RotatingLog& setup_app_logger();

// Formats `message` with "%s" placeholders and appends it at INFO. Never fails the caller.
void log_event(std::string_view message, const std::vector<common::LogValue>& values = {});

}  // namespace tallyglow::app
