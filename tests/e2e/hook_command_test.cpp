// `hook` as a process: usage and exit codes, and a full install / status / uninstall round trip
// of a real-looking Claude Code settings file in a temporary home.
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"

namespace tallyglow::testing {
namespace {

using common::Json;
namespace fs = std::filesystem;

// Exact stdout for every malformed `hook` call; such calls print no JSON record.
const std::string USAGE =
    "Usage: TallyGlow-Zidez hook install|uninstall <tool_id> | hook status | hook scan\n";

// Checks that stdout ends with "}\n" before parsing, so any text after the record fails the test.
Json printed_json(const ProcessResult& result) {
  EXPECT_TRUE(result.out.ends_with("}\n")) << result.out;
  return Json::parse(result.out);
}

// Covers no action, an unknown action, install with no tool, a blank tool id and an empty action.
// Each one exits 1 with the usage text, even the blank tool id, which gets usage rather than a
// failure record.
TEST(HookCommand, UsageForAnythingButTheFourActions) {
  TempHome home;
  const std::vector<std::string> cases[] = {
      {"hook"}, {"hook", "bogus"}, {"hook", "install"}, {"hook", "UNINSTALL", "  "}, {"hook", ""},
  };
  for (const auto& args : cases) {
    const auto result = run_app(args, home.env());
    EXPECT_EQ(result.exit_code, 1) << args.size();
    EXPECT_EQ(result.out, USAGE);
  }
}

TEST(HookCommand, UnknownToolPrintsTheFailureRecord) {
  TempHome home;
  // The action is accepted with surrounding spaces and mixed case, and the trailing extra argument
  // does not cause a usage error. Only the tool id "claude-code" is rejected.
  const auto result = run_app({"hook", " Install ", "claude-code", "ignored"}, home.env());
  EXPECT_EQ(result.exit_code, 1);
  // The failure record is printed as JSON indented by two spaces, with a trailing newline.
  EXPECT_EQ(result.out,
            "{\n  \"ok\": false,\n  \"tool_id\": \"claude-code\",\n"
            "  \"error\": \"未知 AI 工具：claude-code\"\n}\n");
}

TEST(HookCommand, ScanPrintsTheMarkerAndEveryTool) {
  TempHome home;
  // The action is matched regardless of case; "SCAN" works like "scan".
  const auto result = run_app({"hook", "SCAN"}, home.env());
  EXPECT_EQ(result.exit_code, 0);
  const Json printed = printed_json(result);
  EXPECT_TRUE(printed["ok"]);
  EXPECT_EQ(printed["scan"]["marker"], "TallyGlow-Zidez");
  // Index 1 of the tools list is claude_code.
  EXPECT_EQ(printed["scan"]["tools"][1]["id"], "claude_code");
}

TEST(HookCommand, InstallStatusUninstallRoundTripKeepsEverythingOfTheUsers) {
  TempHome home;
  const fs::path settings = home.root() / "home" / ".claude" / "settings.json";
  const std::string original = read_text(test_data("hooks/claude_user_settings.json"));
  write_text(settings, original);

  const auto installed = run_app({"hook", "install", "claude"}, home.env());
  ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
  const Json install_record = printed_json(installed);
  EXPECT_EQ(install_record["message"], "Claude Code Hook 安装成功");
  EXPECT_EQ(install_record["path"], settings.string());
  // The backup path in the record holds the settings file exactly as it was before the install.
  EXPECT_EQ(read_text(install_record["backup"].get<std::string>()), original);

  // The hooks name the fixed install's executable, which the install put in place.
  const fs::path exe = home.root() / "xdg-data" / "TallyGlowZidez" / "TallyGlow-Zidez";
  EXPECT_TRUE(fs::exists(exe));
  const Json document = Json::parse(read_text(settings));
  const Json expected_user = Json::parse(original);
  // Every user key other than hooks must survive the install unchanged.
  for (const auto& [key, value] : expected_user.items()) {
    if (key != "hooks") {
      EXPECT_EQ(document[key], value) << key;
    }
  }
  // The user's own first PreToolUse entry stays at index 0; the program's entry is added after it,
  // at index 1.
  EXPECT_EQ(document["hooks"]["PreToolUse"][0], expected_user["hooks"]["PreToolUse"][0]);
  EXPECT_EQ(document["hooks"]["Notification"], expected_user["hooks"]["Notification"]);
  EXPECT_EQ(document["hooks"]["PreToolUse"][1]["hooks"][0]["command"],
            exe.string() + " send BUSY --source claude_code");
  // The hooks object ends with 12 event keys in total.
  EXPECT_EQ(document["hooks"].size(), 12u);

  const auto status = run_app({"hook", "status"}, home.env());
  EXPECT_EQ(status.exit_code, 0);
  const Json tools = printed_json(status)["tools"];
  EXPECT_EQ(tools[1]["id"], "claude_code");
  EXPECT_TRUE(tools[1]["installed"]);

  const auto removed = run_app({"hook", "uninstall", "claude"}, home.env());
  ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
  EXPECT_EQ(printed_json(removed)["message"], "Claude Code Hook 已卸载");
  // Uninstall restores the settings file byte for byte.
  EXPECT_EQ(read_text(settings), original);
  EXPECT_FALSE(printed_json(run_app({"hook", "status"}, home.env()))["tools"][1]["installed"]);
}

}  // namespace
}  // namespace tallyglow::testing
