// The adapter table, its lookup, the status and scan records, install and uninstall with their
// messages, the repair of untagged hooks and the logged entry operations.
#include "hooks/registry.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "hooks/hook_command.hpp"
#include "hooks/hook_files.hpp"
#include "hooks/hook_fixture.hpp"
#include "hooks/install_serial_hooks.hpp"

namespace tallyglow::hooks::testing {
namespace {

using common::Json;
namespace entry = install_serial_hooks;

class AdapterRegistry : public HookFixture {
 protected:
  fs::path claude_settings() const { return home() / ".claude" / "settings.json"; }
  // The fixture points the app log at its temporary paths, so the log holds only this test's
  // lines.
  std::string app_log() const { return read_text(temp.paths().app_log_path); }
  // The record of one tool in a list of tool records.
  static Json tool(const Json& records, const std::string& id) {
    for (const auto& record : records) {
      if (record["id"] == id) return record;
    }
    return nullptr;
  }
  static std::vector<std::string> keys(const Json& record) {
    // The key lists are compared in insertion order, which pins down both which keys a record has
    // and their order.
    std::vector<std::string> names;
    for (const auto& [key, value] : record.items()) names.push_back(key);
    return names;
  }
};

TEST(AdapterTable, RowsInTheirFixedOrder) {
  std::vector<std::string> ids;
  // Status lists and scans follow this same order.
  for (const auto& adapter : adapters()) ids.push_back(adapter->id());
  EXPECT_EQ(ids, (std::vector<std::string>{"zcode", "claude_code", "codex", "cursor", "qoder",
                                           "codebuddy", "workbuddy", "gemini_antigravity",
                                           "github_copilot", "trae", "opencode", "hermes"}));
}

TEST(AdapterLookup, TrimsLowerCasesAndResolvesAliases) {
  // Lookup trims spaces and tabs, ignores case and accepts aliases. "Work-Buddy" resolves only
  // because "work-buddy" is an alias, not because hyphens become underscores.
  const std::pair<const char*, const char*> found[] = {
      {"Claude", "claude_code"},   {" CLAUDE ", "claude_code"}, {"claude_code", "claude_code"},
      {"Work-Buddy", "workbuddy"}, {"work_buddy", "workbuddy"}, {"QODER\t", "qoder"},
  };
  for (const auto& [requested, id] : found) {
    const BaseAdapter* adapter = get_adapter(requested);
    ASSERT_NE(adapter, nullptr) << requested;
    EXPECT_EQ(adapter->id(), id);
  }
  // A hyphenated id that is not an alias, an empty name, a joined name and an unknown variant all
  // give nullptr.
  for (const char* requested : {"claude-code", "", "claudecode", "codebuddy-cn"}) {
    EXPECT_EQ(get_adapter(requested), nullptr) << requested;
  }
  const std::pair<const char*, const char*> aliases[] = {
      {"claude", "claude_code"},
      {"antigravity", "gemini_antigravity"},
      {"gemini", "gemini_antigravity"},
      {"copilot", "github_copilot"},
      {"trae-cn", "trae"},
      {"trae_cn", "trae"},
      {"open_code", "opencode"},
      {"open-code", "opencode"},
      {"work_buddy", "workbuddy"},
      {"work-buddy", "workbuddy"},
      {"hermes-agent", "hermes"},
      {"hermes_agent", "hermes"},
      {"codex", "codex"},
  };
  // An id that is not an alias, such as codex, comes back unchanged.
  for (const auto& [alias, id] : aliases) EXPECT_EQ(resolve_tool_alias(alias), id);
}

TEST_F(AdapterRegistry, InstallAndUninstallRecords) {
  // An unknown tool gives ok false, with tool_id echoing the request as written. A known tool
  // reports its canonical id instead.
  EXPECT_EQ(
      install_ai_tool(environment, "claude-code").dump(),
      Json({{"ok", false}, {"tool_id", "claude-code"}, {"error", "未知 AI 工具：claude-code"}})
          .dump());
  // Uninstalling something never installed still succeeds, and creates no settings file.
  EXPECT_EQ(uninstall_ai_tool(environment, " CLAUDE ").dump(),
            Json({{"ok", true},
                  {"tool_id", "claude_code"},
                  {"message", "Claude Code Hook 本来就未安装"},
                  {"backup", ""},
                  {"path", claude_settings().string()}})
                .dump());
  EXPECT_FALSE(fs::exists(claude_settings()));

  EXPECT_EQ(install_ai_tool(environment, "Claude").dump(),
            Json({{"ok", true},
                  {"tool_id", "claude_code"},
                  {"message", "Claude Code Hook 安装成功"},
                  {"backup", ""},
                  {"path", claude_settings().string()}})
                .dump());
  // The uninstall backs up the settings file it edits.
  EXPECT_EQ(uninstall_ai_tool(environment, "claude_code").dump(),
            Json({{"ok", true},
                  {"tool_id", "claude_code"},
                  {"message", "Claude Code Hook 已卸载"},
                  {"backup", backup_name(claude_settings())},
                  {"path", claude_settings().string()}})
                .dump());

  const Json codebuddy = install_ai_tool(environment, "codebuddy");
  // Only some tools add a "notice" key. It is not in the Claude records above.
  EXPECT_EQ(codebuddy["notice"], "请重启或新建 CodeBuddy 会话，使外部 Hook 配置生效。");
}

TEST_F(AdapterRegistry, WorkBuddyResultCarriesTheCleanUpAndTheNotice) {
  // When the CodeBuddy settings carry WorkBuddy entries, the result adds legacy_backup and
  // legacy_path for cleaning that file, and a notice.
  write_text(home() / ".codebuddy" / "settings.json",
             data("codebuddy_with_workbuddy_entries.json"));
  const Json result = install_ai_tool(environment, "work_buddy");
  EXPECT_EQ(keys(result), (std::vector<std::string>{"ok", "tool_id", "message", "backup", "path",
                                                    "legacy_backup", "legacy_path", "notice"}));
  EXPECT_EQ(result["notice"],
            "Hook 已写入 WorkBuddy 实际使用的 ~/.workbuddy/settings.json；请彻底退出并重新打开 "
            "WorkBuddy，或新建会话使配置生效。");
}

TEST_F(AdapterRegistry, EventsLeftOutAreNamedInTheMessage) {
  // For the fixture's Claude version, the events that version does not know are left out. They
  // appear both in skipped_events and in the message.
  claude_version = "2.1.77";
  const Json result = install_ai_tool(environment, "claude");
  EXPECT_EQ(keys(result), (std::vector<std::string>{"ok", "tool_id", "message", "backup", "path",
                                                    "skipped_events"}));
  EXPECT_EQ(result["message"],
            "Claude Code Hook 安装成功；已安装的 Claude Code 2.1.77 还不认识这些事件，未写入："
            "PermissionDenied, StopFailure；升级 Claude Code 后重新安装即可");
}

TEST_F(AdapterRegistry, FailuresBecomeRecords) {
  // Settings that cannot be parsed turn into a record whose error carries the parser's text, and
  // the file is left unchanged.
  write_text(claude_settings(), "{ broken");
  const Json installed = install_ai_tool(environment, "claude");
  EXPECT_EQ(keys(installed), (std::vector<std::string>{"ok", "tool_id", "error"}));
  EXPECT_FALSE(installed["ok"]);
  EXPECT_EQ(installed["tool_id"], "claude_code");
  EXPECT_NE(installed["error"].get<std::string>().find("parse error"), std::string::npos);
  // A file that cannot be read shows nothing installed, so uninstall leaves it alone.
  EXPECT_EQ(uninstall_ai_tool(environment, "claude")["message"], "Claude Code Hook 本来就未安装");
  EXPECT_EQ(read_text(claude_settings()), "{ broken");

  environment.platform = "macos";
  // On macos, an app not installed in /Applications is refused before anything is written, so no
  // .qoder directory appears.
  environment.installed_in_applications = [] { return false; };
  EXPECT_EQ(install_ai_tool(environment, "qoder")["error"],
            "请先将 TallyGlow-Zidez.app 拖入 /Applications 后再安装 AI Hook。");
  EXPECT_FALSE(fs::exists(home() / ".qoder"));
}

TEST_F(AdapterRegistry, UnsupportedAndUnfinishedAdapters) {
  // An adapter built without `.supported` is refused for install and uninstall, and its status is
  // neither visible nor installed.
  BaseAdapter unsupported({.id = "future", .name = "Future"});
  EXPECT_EQ(
      install_adapter(environment, unsupported).dump(),
      Json({{"ok", false}, {"tool_id", "future"}, {"error", "Future 暂未适配，未写入任何配置"}})
          .dump());
  EXPECT_EQ(uninstall_adapter(environment, unsupported)["error"], "Future 暂未适配，无法卸载");
  const Json status = unsupported.status(environment);
  EXPECT_FALSE(status["visible"]);
  EXPECT_FALSE(status["installed"]);

  // A supported adapter whose install is not overridden fails inside BaseAdapter's install, and
  // that failure becomes an error record.
  BaseAdapter unfinished({.id = "half", .name = "Half", .supported = true});
  EXPECT_EQ(install_adapter(environment, unfinished)["error"], "Half install is not implemented");
}

TEST_F(AdapterRegistry, StatusAndScanRecords) {
  install_ai_tool(environment, "claude");
  const Json status = ai_tools_status(environment);
  // There is one status record per adapter in the table.
  ASSERT_EQ(status.size(), adapters().size());
  EXPECT_EQ(tool(status, "claude_code").dump(),
            Json({{"id", "claude_code"},
                  {"name", "Claude Code"},
                  {"supported", true},
                  {"visible", true},
                  {"installed", true},
                  {"config_path", claude_settings().string()},
                  {"config_exists", true},
                  {"notes", "Claude Code settings.json hooks."},
                  {"install_action", "install_claude_code"},
                  {"icon_path", "/assets/icons/claude-code.svg"}})
                .dump());
  EXPECT_FALSE(tool(status, "qoder")["installed"]);
  EXPECT_FALSE(tool(status, "qoder")["config_exists"]);

  const Json scan = scan_ai_tools(environment);
  // Each scan record adds directory checks and a nested config record, whose contains_tallyglow
  // becomes true once Claude's hooks are installed.
  EXPECT_EQ(scan["marker"], "TallyGlow-Zidez");
  const Json qoder = tool(scan["tools"], "qoder");
  EXPECT_EQ(keys(qoder),
            (std::vector<std::string>{"id", "name", "supported", "directory", "directory_exists",
                                      "config", "installed", "notes"}));
  EXPECT_EQ(qoder["directory"], (home() / ".qoder").string());
  EXPECT_FALSE(qoder["directory_exists"]);
  EXPECT_FALSE(qoder["config"]["exists"]);
  EXPECT_TRUE(tool(scan["tools"], "claude_code")["config"]["contains_tallyglow"]);
}

TEST_F(AdapterRegistry, RepairRewritesUntaggedHooksOnceAndLogsIt) {
  write_text(claude_settings(), data("claude_untagged_settings.json"));
  // Qoder's settings cannot be parsed, so repair passes over them without throwing and without
  // listing qoder.
  write_text(home() / ".qoder" / "settings.json", "not json");
  EXPECT_EQ(entry::repair_missing_hook_sources(environment),
            std::vector<std::string>{"claude_code"});
  EXPECT_EQ(read_text(claude_settings()), data("claude_repaired.json"));

  now += 1;
  // A second repair finds nothing untagged and rewrites nothing.
  EXPECT_TRUE(entry::repair_missing_hook_sources(environment).empty());
  EXPECT_EQ(read_text(claude_settings()), data("claude_repaired.json"));
  // Only the first repair made a backup.
  EXPECT_EQ(file_count(claude_settings().parent_path()), 2u);  // the file and one backup
  const std::string log = app_log();
  const std::string line = "[INFO] [OK] Repaired AI hook sources: claude_code\n";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  // The first and last positions match, so the repair line was logged exactly once and the second
  // run logged nothing.
  EXPECT_EQ(log.find(line), log.rfind(line));
}

TEST_F(AdapterRegistry, EntryOperationsLogTheirSteps) {
  entry::install_ai_tool("Claude", environment);
  entry::uninstall_ai_tool("claude", environment);
  entry::install_ai_tool("nope", environment);
  entry::uninstall_ai_tool("nope", environment);
  entry::scan_ai_tools(environment);
  const std::string expected[] = {
      "[INFO] [INFO] 开始安装 AI Hook: Claude\n",
      "[INFO] [OK] Claude Code Hook 安装成功 path=" + claude_settings().string() +
          " backup=无旧文件\n",
      "[INFO] [INFO] 开始卸载 AI Hook: claude\n",
      "[INFO] [OK] Claude Code Hook 已卸载 path=" + claude_settings().string() +
          " backup=" + backup_name(claude_settings()) + "\n",
      "[INFO] [INFO] 开始安装 AI Hook: nope\n",
      "[INFO] [ERROR] AI Hook 安装失败 tool_id=nope error=未知 AI 工具：nope\n",
      "[INFO] [INFO] 开始卸载 AI Hook: nope\n",
      "[INFO] [ERROR] AI Hook 卸载失败 tool_id=nope error=未知 AI 工具：nope\n",
      "[INFO] [INFO] 扫描 AI 工具配置目录\n",
  };
  const std::string log = app_log();
  size_t at = 0;
  for (const auto& line : expected) {
    // Each search starts after the previous match, so the lines must appear in this order while
    // other lines may sit between them.
    const size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\nin\n" << log;
    at = found + line.size();
  }
}

TEST_F(AdapterRegistry, OlderOperationsPrintThePathOrFail) {
  std::ostringstream out;
  // These operations print to the given stream instead of returning a record.
  entry::install_claude(environment, out);
  entry::uninstall_claude(environment, out);
  EXPECT_EQ(out.str(), "merged Claude serial hooks -> " + claude_settings().string() +
                           "\nremoved Claude serial hooks -> " + claude_settings().string() + "\n");
  // Settings that parse but are not an object make install throw, and the message starts with the
  // settings path.
  write_text(claude_settings(), "[]");
  try {
    entry::install_claude(environment, out);
    FAIL() << "no error";
  } catch (const HookError& error) {
    EXPECT_EQ(std::string(error.what()),
              claude_settings().string() + " must contain a JSON object");
  }
}

}  // namespace
}  // namespace tallyglow::hooks::testing
