// The parts of the reports that need neither the service nor the autostart tools: the Windows
// process count, the process lines of the app log, and the serial access advice.
#include "manager/reports.hpp"

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace tallyglow::manager {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;
using testing::write_text;

// Input may be one object or an array. Empty text, non-JSON and a bare number count as nothing.
// Each entry adds to the total, even one with a null or missing CommandLine. The SERVICE and ui
// words match in any case and with a quoted executable path.
TEST(Reports, WindowsProcessQueryCounts) {
  const struct {
    std::string output;
    int total;
    int ui;
    int service;
  } cases[] = {
      {"", 0, 0, 0},
      {"not json at all", 0, 0, 0},
      {R"({"ProcessId": 7, "Name": "TallyGlow-Zidez.exe", "CommandLine": "C:\\T\\TallyGlow-Zidez.exe SERVICE --background"})",
       1, 0, 1},
      {R"([{"ProcessId": 7, "CommandLine": "\"C:\\T\\TallyGlow-Zidez.exe\" ui"},
          {"ProcessId": 8, "CommandLine": "C:\\T\\TallyGlow-Zidez.exe UI"},
          {"ProcessId": 9, "CommandLine": null}, {"ProcessId": 10}])",
       4, 2, 0},
      {"42", 0, 0, 0},
  };
  for (const auto& c : cases) {
    const Json counts = count_processes(parse_process_query(c.output));
    EXPECT_EQ(counts["tallyglow_process_count"], c.total) << c.output;
    EXPECT_EQ(counts["ui_process_count"], c.ui) << c.output;
    EXPECT_EQ(counts["service_process_count"], c.service) << c.output;
    // The duplicate flags are set only when more than one process of that kind is counted.
    EXPECT_EQ(counts["duplicate_ui_detected"], c.ui > 1) << c.output;
    EXPECT_EQ(counts["duplicate_service_detected"], c.service > 1) << c.output;
  }
}

// The log holds 80 [PROC] lines mixed with other lines, plus a blocked-call warning and an
// unfinished line; only [PROC] and blocked-call lines are kept, and the rotated ".1" file is not
// read.
TEST(Reports, RecentProcessLinesAreTheLastFiftyOfTheCurrentLog) {
  TempHome home;
  std::string log;
  for (int i = 1; i <= 80; ++i) {
    log += "2025-03-01 09:00:00,000 [INFO] [PROC] source=s" + std::to_string(i) + " returncode=0\n";
    log += "2025-03-01 09:00:00,000 [INFO] something else\n";
  }
  // The CRLF ending must be stripped from the returned line.
  log += "2025-03-01 09:00:01,000 [INFO] [WARN] Blocked cmd/bat invocation. source=x\r\n";
  // This last line has no newline and contains invalid bytes. It still counts, and the expected
  // value shows the bytes removed with the blanks around them kept.
  log += "2025-03-01 09:00:02,000 [INFO] [PROC] half \xff\xfe written";
  write_text(home.paths().app_log_path, log);
  write_text(fs::path(home.paths().app_log_path.string() + ".1"), "old [PROC] line\n");

  const std::vector<std::string> lines = recent_proc_logs();
  ASSERT_EQ(lines.size(), 50u);
  // 48 [PROC] lines (s33 to s80) plus the warning and the unfinished line make the 50, so s33
  // comes first.
  EXPECT_EQ(lines.front(), "2025-03-01 09:00:00,000 [INFO] [PROC] source=s33 returncode=0");
  EXPECT_EQ(lines[47], "2025-03-01 09:00:00,000 [INFO] [PROC] source=s80 returncode=0");
  EXPECT_EQ(lines[48],
            "2025-03-01 09:00:01,000 [INFO] [WARN] Blocked cmd/bat invocation. source=x");
  EXPECT_EQ(lines[49], "2025-03-01 09:00:02,000 [INFO] [PROC] half  written");
  // The argument caps how many of the newest lines are returned.
  EXPECT_EQ(recent_proc_logs(2).size(), 2u);

  fs::remove(home.paths().app_log_path);
  // A missing log yields an empty list rather than an error.
  EXPECT_TRUE(recent_proc_logs().empty());
}

// Only existing devices that cannot be read or written get a per-device hint: a user outside the
// group is told to add the group with usermod and log in again, and a user already in the group is
// told only to log in again. The readable device and the missing one get no hint.
TEST(Reports, SerialAccessAdvice) {
  const Json access = Json::array({
      {{"device", "/dev/ttyACM0"},
       {"exists", true},
       {"group", "dialout"},
       {"can_read_write", false},
       {"user_in_group", false}},
      {{"device", "/dev/ttyACM1"},
       {"exists", true},
       {"group", "uucp"},
       {"can_read_write", false},
       {"user_in_group", true}},
      {{"device", "/dev/ttyUSB0"},
       {"exists", true},
       {"group", "dialout"},
       {"can_read_write", true},
       {"user_in_group", true}},
      {{"device", "/dev/ttyUSB1"},
       {"exists", false},
       {"group", ""},
       {"can_read_write", false},
       {"user_in_group", false}},
  });
  const Json hints = serial_access_hints(access, true);
  ASSERT_EQ(hints.size(), 3u) << hints.dump();
  EXPECT_EQ(hints[0],
            "当前用户不在 dialout 组中，不能读写串口 /dev/ttyACM0。请在终端执行：sudo usermod -aG "
            "dialout $USER；然后注销并重新登录（或重启电脑）。");
  EXPECT_EQ(hints[1],
            "当前用户已在 uucp 组中，但本次登录尚未生效，所以还不能读写串口 /dev/ttyACM1：请注销并"
            "重新登录（或重启电脑）。");
  // The third hint carries the brltty removal command; an empty list with false gives no hints.
  EXPECT_NE(hints[2].get<std::string>().find("sudo apt remove brltty"), std::string::npos);
  EXPECT_TRUE(serial_access_hints(Json::array(), false).empty());
}

TEST(Reports, SerialAccessOfADeviceFile) {
  TempHome home;
  const fs::path device = home.root() / "ttyFAKE0";
  write_text(device, "");
  // An ordinary file made by the test user counts as existing and readable and writable, with a
  // non-empty group name.
  const Json record = serial_access_record(device.string());
  EXPECT_EQ(record["device"], device.string());
  EXPECT_TRUE(record["exists"]);
  EXPECT_FALSE(record["group"].get<std::string>().empty());
  EXPECT_TRUE(record["can_read_write"]);
  EXPECT_TRUE(record["user_in_group"]);  // a file's group is the creating user's own

  // A path that does not exist reports both exists and can_read_write as false.
  const Json missing = serial_access_record((home.root() / "ttyNONE").string());
  EXPECT_FALSE(missing["exists"]);
  EXPECT_FALSE(missing["can_read_write"]);
}

// The search uses the given PATH, but the expected value also follows whether brltty is in
// /usr/sbin or /sbin, so the first two checks hold on any host.
TEST(Reports, BrailleDaemonFoundOnThePath) {
  TempHome home;
  const fs::path bin = home.root() / "bin";
  const bool in_sbin = fs::exists("/usr/sbin/brltty") || fs::exists("/sbin/brltty");
  EXPECT_EQ(brltty_installed({{"PATH", bin.string()}}), in_sbin);
  write_text(bin / "brltty", "#!/bin/sh\n");
  fs::permissions(bin / "brltty", fs::perms::owner_read | fs::perms::owner_write);
  // A file without execute permission is not counted as found.
  EXPECT_EQ(brltty_installed({{"PATH", bin.string()}}), in_sbin);  // not a program
  fs::permissions(bin / "brltty", fs::perms::owner_all);
  // An empty PATH entry and a missing directory are passed over until the executable copy is
  // found.
  EXPECT_TRUE(brltty_installed({{"PATH", "/nowhere::" + bin.string()}}));
}

}  // namespace
}  // namespace tallyglow::manager
