#include "app/activity_log.hpp"

#include <algorithm>
#include <map>
#include <system_error>
#include <vector>

#include "app/event_sources.hpp"
#include "common/atomic_file.hpp"
#include "common/text.hpp"
#include "platform/paths.hpp"
#include "service/config_file.hpp"

namespace tallyglow::app {
namespace fs = std::filesystem;

namespace {

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::string_view(" \t\r\n\v\f").find(text[i]) != std::string::npos) {
      ++i;
    }
    const size_t begin = i;
    while (i < text.size() && std::string_view(" \t\r\n\v\f").find(text[i]) == std::string::npos) {
      ++i;
    }
    if (i > begin) out.emplace_back(text.substr(begin, i - begin));
  }
  return out;
}

// The rows of one log file's last lines, in file order.
std::vector<std::string> rows_of(const fs::path& path) {
  const std::string text = common::read_text_lenient(path);
  if (text.empty()) return {};
  std::vector<std::string> lines = common::split(text, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();  // the final line feed
  const size_t first =
      lines.size() > EVENT_LINES_PER_FILE ? lines.size() - EVENT_LINES_PER_FILE : 0;
  std::vector<std::string> rows;
  for (size_t i = first; i < lines.size(); ++i) {
    std::string line = lines[i];
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (auto row = format_customer_log(line)) rows.push_back(std::move(*row));
  }
  return rows;
}

}  // namespace

std::optional<std::string> format_customer_log(const std::string& line) {
  if (common::trim(line).empty()) return std::nullopt;
  if (!common::contains(line, "[INFO] EVENT source=")) return std::nullopt;
  const size_t level = line.find(" [INFO] ");
  const std::string time = level == std::string::npos ? line : line.substr(0, level);
  const std::string_view marker = "[INFO] EVENT ";
  const size_t event = line.find(marker);
  std::map<std::string, std::string> fields;
  for (const auto& piece : words(std::string_view(line).substr(event + marker.size()))) {
    const size_t equals = piece.find('=');
    if (equals == std::string::npos) continue;
    fields[piece.substr(0, equals)] = piece.substr(equals + 1);
  }
  const std::string source = normalize_event_source(common::Json(fields["source"]));
  if (source == "tallyglow") return std::nullopt;
  const auto state = fields.find("state");
  return "[AI:" + source + "] " + time + " 触发状态：" +
         (state == fields.end() ? std::string("-") : state->second);
}

std::string event_stream_sort_key(const std::string& row) {
  const size_t bracket = row.find("] ");
  if (bracket == std::string::npos) return row;
  return row.substr(bracket + 2, 23);
}

std::string combined_recent_logs(const fs::path& service_log, int limit) {
  size_t keep = limit == 0 ? 80 : static_cast<size_t>(std::max(limit, 40));
  std::vector<std::string> rows = rows_of(platform::paths().app_log_path);
  for (auto& row : rows_of(service_log)) rows.push_back(std::move(row));
  std::stable_sort(rows.begin(), rows.end(), [](const std::string& a, const std::string& b) {
    return event_stream_sort_key(a) < event_stream_sort_key(b);
  });
  if (rows.size() > keep) rows.erase(rows.begin(), rows.end() - static_cast<long>(keep));
  std::string text;
  for (const auto& row : rows) {
    if (!text.empty()) text += '\n';
    text += row;
  }
  return text;
}

std::string combined_recent_logs(int limit) {
  const common::Json config = service::load_config();
  const auto found = config.find("log_path");
  const auto* text = found != config.end() ? found->get_ptr<const std::string*>() : nullptr;
  return combined_recent_logs(
      text != nullptr ? fs::path(*text) : platform::paths().service_log_path, limit);
}

}  // namespace tallyglow::app
