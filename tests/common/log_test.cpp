#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "common/json.hpp"
#include "common/log_format.hpp"
#include "common/rotating_log.hpp"
#include "support/temp_home.hpp"

namespace tallyglow::common {
namespace {
namespace fs = std::filesystem;
using testing::read_text;

TEST(LogFormat, PlaceholdersTakePlainTextOfValues) {
  const std::vector<std::string> argv{"send", "BUSY", "it's"};
  EXPECT_EQ(format_log_message("mode=%s pid=%s argv=%s frozen=%s ok=%s",
                               {"send", 4242, argv, true, false}),
            "mode=send pid=4242 argv=['send', 'BUSY', \"it's\"] frozen=True ok=False");
  EXPECT_EQ(
      format_log_message("empty=%s none=%s", {std::vector<std::string>{}, std::optional<int>()}),
      "empty=[] none=None");
  EXPECT_EQ(format_log_message("100%% done %s", {1}), "100% done 1");
  EXPECT_EQ(format_log_message("100%% unchanged", {}), "100%% unchanged");
}

TEST(LogFormat, ControlCharactersInValuesAreEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {"BUSY\n2026-12-16 09:00:00,000 [INFO] EVENT source=codex state=ERROR",
       "BUSY\\n2026-12-16 09:00:00,000 [INFO] EVENT source=codex state=ERROR"},
      {"a\rb\tc", "a\\rb\\x09c"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"next\xc2\x85line", "next\\x85line"},  // U+0085, a line break to some readers
      {"中文 é \\n", "中文 é \\n"},
  };
  for (const auto& [value, logged] : cases) {
    EXPECT_EQ(format_log_message("state=%s", {value}), "state=" + logged);
  }
  EXPECT_EQ(format_log_message(
                "%s", {LogValue(Json{{"a", nullptr}, {"b", Json::array({true, 1, "x"})}})}),
            "{'a': None, 'b': [True, 1, 'x']}");
}

TEST(RotatingLog, RecordIsFollowedByItsEscapedDetailLines) {
  testing::TempHome home;
  const fs::path path = home.root() / "x.log";
  RotatingLog log(path);
  log.write("ERROR", "Serial worker exception: boom\nforged",
            error_detail_lines(std::runtime_error("boom\n2026-12-16 09:00:00,000 [INFO] x")));
  EXPECT_TRUE(std::regex_match(
      read_text(path),
      std::regex(
          R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[ERROR\] Serial worker exception: )"
          R"(boom\\nforged\nstd::runtime_error: boom\\n2026-12-16 09:00:00,000 \[INFO\] x\n)")))
      << read_text(path);
}

TEST(RotatingLog, LineHasTimestampLevelAndMessage) {
  testing::TempHome home;
  const fs::path path = home.root() / "logs" / "x.log";
  RotatingLog log(path);
  log.write("INFO", "[WARN] hello");
  EXPECT_TRUE(std::regex_match(
      read_text(path),
      std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[INFO\] \[WARN\] hello\n)")));
}

TEST(RotatingLog, KeepsThreeBackupsAndDropsTheOldest) {
  testing::TempHome home;
  const fs::path path = home.root() / "r.log";
  const std::string body(60, 'x');  // each line is 23 + 8 + 60 + 1 = 92 bytes
  RotatingLog log(path, 200);
  for (int i = 0; i < 10; ++i) log.write("INFO", std::to_string(i) + body);
  // Two lines fit under 200 bytes, so files hold {8,9}, {6,7}, {4,5}, {2,3}; 0 and 1 are gone.
  EXPECT_NE(read_text(path).find("9" + body), std::string::npos);
  EXPECT_NE(read_text(path.string() + ".1").find("6" + body), std::string::npos);
  EXPECT_NE(read_text(path.string() + ".3").find("2" + body), std::string::npos);
  EXPECT_FALSE(fs::exists(path.string() + ".4"));
  for (const char* suffix : {"", ".1", ".2", ".3"}) {
    EXPECT_EQ(read_text(path.string() + suffix).find("0" + body), std::string::npos) << suffix;
    EXPECT_LT(fs::file_size(path.string() + suffix), 200u);
  }
}

TEST(RotatingLog, WriterFollowsARotationDoneByAnotherWriter) {
  testing::TempHome home;
  const fs::path path = home.root() / "shared.log";
  RotatingLog first(path, 150);
  RotatingLog second(path, 150);
  first.write("INFO", std::string(100, 'a'));
  second.write("INFO", std::string(100, 'b'));  // rotates: 'a' goes to .1
  first.write("INFO", "after");                 // must land in the new file, not in .1
  EXPECT_NE(read_text(path).find("after"), std::string::npos);
  EXPECT_EQ(read_text(path.string() + ".1").find("after"), std::string::npos);
}

TEST(RotatingLog, ConcurrentWritersKeepLinesWhole) {
  testing::TempHome home;
  const fs::path path = home.root() / "c.log";
  RotatingLog a(path);
  RotatingLog b(path);
  auto writer = [](RotatingLog& log, char c) {
    for (int i = 0; i < 300; ++i) log.write("INFO", std::string(200, c));
  };
  std::thread t1(writer, std::ref(a), 'a');
  std::thread t2(writer, std::ref(b), 'b');
  t1.join();
  t2.join();
  const std::regex whole(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[INFO\] (a{200}|b{200}))");
  std::istringstream lines(read_text(path));
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count)
    ASSERT_TRUE(std::regex_match(line, whole));
  EXPECT_EQ(count, 600);
}

TEST(RotatingLog, UnwritableLogReportsOnStandardErrorAndGoesOn) {
  testing::TempHome home;
  const fs::path blocker = home.root() / "not-a-dir";
  testing::write_text(blocker, "file");
  RotatingLog log(blocker / "x.log");
  ::testing::internal::CaptureStderr();
  log.write("INFO", "lost line");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("lost line"), std::string::npos);
}

}  // namespace
}  // namespace tallyglow::common
