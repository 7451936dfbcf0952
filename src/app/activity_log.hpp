#pragma once
// The event stream: which AI tool set which light state, and when, as readable rows picked out of
// the recent end of the log files. Built afresh on every call; nothing is cached.
#include <filesystem>
#include <optional>
#include <string>

namespace tallyglow::app {

// How many lines are read from the end of each log file.
inline constexpr size_t EVENT_LINES_PER_FILE = 1200;

// "[AI:<source>] <time> 触发状态：<state>" for an "EVENT source=... state=..." log line whose
// source is a known tool; nullopt for any other line.
std::optional<std::string> format_customer_log(const std::string& line);

// The row's time stamp (the 23 characters after its first "] "), or the whole row without one.
std::string event_stream_sort_key(const std::string& row);

// The newest `limit` rows (80 when 0, at least 40) of the app log and `service_log`, sorted by
// time (app log rows first among equal times), joined by line feeds.
std::string combined_recent_logs(const std::filesystem::path& service_log, int limit = 80);

// The same with the service log that config.json names (log_path), else the default one.
std::string combined_recent_logs(int limit = 80);

}  // namespace tallyglow::app
