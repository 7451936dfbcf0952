// The event stream of the status record: which lines become rows, and how two logs merge.
#include "app/activity_log.hpp"

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace tallyglow::app {
namespace {

using testing::TempHome;
using testing::write_text;

TEST(ActivityLog, RowsOfEventLines) {
  const struct {
    std::string line;
    std::optional<std::string> row;
  } cases[] = {
      {"2025-03-01 10:00:00,123 [INFO] EVENT source=codex state=BUSY",
       "[AI:codex] 2025-03-01 10:00:00,123 触发状态：BUSY"},
      {"2025-03-01 10:00:00,123 [INFO] EVENT source=claude-code state=THINKING",
       "[AI:claude_code] 2025-03-01 10:00:00,123 触发状态：THINKING"},
      {"2025-03-01 10:00:00,123 [INFO] EVENT source=codex",
       "[AI:codex] 2025-03-01 10:00:00,123 触发状态：-"},
      {"2025-03-01 10:00:00,123 [INFO] EVENT source=vscode state=BUSY", std::nullopt},
      {"2025-03-01 10:00:00,123 [INFO] EVENT source= state=BUSY", std::nullopt},
      {"2025-03-01 10:00:00,123 [INFO] Accepted state BUSY from codex", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(format_customer_log(c.line), c.row) << c.line;
}

TEST(ActivityLog, NewestRowsOfBothLogsInTimeOrder) {
  TempHome home;
  const auto event = [](int second, const std::string& source) {
    char time[32];
    std::snprintf(time, sizeof time, "2025-03-01 10:%02d:%02d,000", second / 60, second % 60);
    return std::string(time) + " [INFO] EVENT source=" + source + " state=BUSY\n";
  };
  std::string service;
  for (int i = 0; i < 100; ++i) service += event(i, "codex");
  write_text(home.paths().service_log_path, service);
  write_text(home.paths().app_log_path, event(99, "cursor") + event(150, "qoder"));

  const std::string text = combined_recent_logs(home.paths().service_log_path);
  std::vector<std::string> rows;
  for (size_t start = 0; start <= text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size());
    rows.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(rows.size(), 80u);
  EXPECT_EQ(rows.back(), "[AI:qoder] 2025-03-01 10:02:30,000 触发状态：BUSY");
  EXPECT_EQ(rows[77], "[AI:cursor] 2025-03-01 10:01:39,000 触发状态：BUSY");  // app log first
  EXPECT_EQ(rows[78], "[AI:codex] 2025-03-01 10:01:39,000 触发状态：BUSY");
  EXPECT_EQ(rows.front(), "[AI:codex] 2025-03-01 10:00:22,000 触发状态：BUSY");
  EXPECT_EQ(combined_recent_logs(home.paths().service_log_path, 10).size(),
            combined_recent_logs(home.paths().service_log_path, 40).size());

  std::string old_events;
  for (int i = 0; i < 300; ++i) old_events += event(i, "codex");
  for (int i = 0; i < 1200; ++i) old_events += "2025-03-01 11:00:00,000 [INFO] other\n";
  write_text(home.paths().service_log_path, old_events);
  write_text(home.paths().app_log_path, "");
  EXPECT_EQ(combined_recent_logs(home.paths().service_log_path), "");
}

}  // namespace
}  // namespace tallyglow::app
