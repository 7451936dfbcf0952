// Claude Code, CodeBuddy, WorkBuddy and Qoder: installs and removals in their settings.json,
// checked against golden files under tests/data/hooks.
#include "hooks/nested_adapters.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "hooks/hook_command.hpp"
#include "hooks/hook_files.hpp"
#include "hooks/hook_fixture.hpp"
#include "hooks/hook_lists.hpp"

namespace tallyglow::hooks::testing {
namespace {

using common::Json;

// The adapters read everything from the fixture's environment, so home, clock, env and
// claude_version set in a test decide where they write and which names they use.
class NestedAdapters : public HookFixture {
 protected:
  // These are the default locations with no env override, as the last checks of
  // BuddyHomesComeFromTheEnvironment confirm for WorkBuddy.
  fs::path claude_settings() const { return home() / ".claude" / "settings.json"; }
  fs::path codebuddy_settings() const { return home() / ".codebuddy" / "settings.json"; }
  fs::path workbuddy_settings() const { return home() / ".workbuddy" / "settings.json"; }

  ClaudeCodeAdapter claude;
  CodeBuddyAdapter codebuddy;
  WorkBuddyAdapter workbuddy;
  QoderAdapter qoder;
};

TEST_F(NestedAdapters, InstallIntoAMissingFileCreatesItWithEveryEvent) {
  const Json result = claude.install(environment);
  // Nothing existed to copy, so backup is "".
  EXPECT_EQ(result.dump(), Json({{"backup", ""}, {"path", claude_settings().string()}}).dump());
  EXPECT_EQ(read_text(claude_settings()), data("claude_install_empty.json"));
  // Only the new file is in the directory, with no backup beside it.
  EXPECT_EQ(file_count(claude_settings().parent_path()), 1u);
}

TEST_F(NestedAdapters, InstallKeepsTheUsersSettingsAndUninstallGivesThemBack) {
  const std::string original = data("claude_user_settings.json");
  write_text(claude_settings(), original);

  const Json first = claude.install(environment);
  EXPECT_EQ(first["backup"], backup_name(claude_settings()));
  EXPECT_EQ(read_text(first["backup"].get<std::string>()), original);
  EXPECT_EQ(read_text(claude_settings()), data("claude_install_user.json"));

  // The clock moves between edits so that each backup gets a new name instead of overwriting the
  // previous one.
  now += 1;
  claude.install(environment);
  // A second install gives the same bytes, so old entries are replaced rather than added twice.
  EXPECT_EQ(read_text(claude_settings()), data("claude_install_user.json"));

  now += 1;
  const Json removed = claude.uninstall(environment);
  EXPECT_EQ(removed["backup"], backup_name(claude_settings()));
  // Uninstall restores the original byte for byte, which also means the golden file is already in
  // the writer's format.
  EXPECT_EQ(read_text(claude_settings()), original);
  // Three edits made three copies, each named for a different second.
  EXPECT_EQ(file_count(claude_settings().parent_path()), 4u);  // the file and three backups
}

TEST_F(NestedAdapters, ByteOrderMarkedFileIsReadAndWrittenWithoutIt) {
  write_text(claude_settings(), "\xEF\xBB\xBF" + data("claude_user_settings.json"));
  claude.install(environment);
  // The result matches the golden file written without the mark, so the mark is dropped on
  // rewrite.
  EXPECT_EQ(read_text(claude_settings()), data("claude_install_user.json"));
}

TEST_F(NestedAdapters, UnusableFileFailsWithNoBackupAndNoChange) {
  const struct {
    std::string content;
    std::string message;
    fs::perms mode = fs::perms::owner_read | fs::perms::owner_write;
  } cases[] = {
      {"", "unexpected end of input"},
      {"{\"hooks\": {", "parse error"},
      {"[]", claude_settings().string() + " must contain a JSON object"},
      {"{\"x\": " + std::string(24000, '[') + std::string(24000, ']') + "}",
       "nested deeper than 128 levels"},
      {data("claude_user_settings.json"), "read-only",
       fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read},
  };
  for (const auto& [content, message, mode] : cases) {
    SCOPED_TRACE(message);
    // The previous case may have left the file read-only, which would stop write_text, so owner
    // access is restored first.
    if (fs::exists(claude_settings())) fs::permissions(claude_settings(), fs::perms::owner_all);
    write_text(claude_settings(), content);
    fs::permissions(claude_settings(), mode);
    try {
      claude.install(environment);
      ADD_FAILURE() << "no error for " << content;
    } catch (const HookError& error) {
      EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
    }
    EXPECT_THROW(claude.uninstall(environment), HookError);
    EXPECT_EQ(read_text(claude_settings()), content);
    // The file is unchanged and no backup exists for any case, the read-only one included, so
    // every check happens before the copy.
    EXPECT_EQ(file_count(claude_settings().parent_path()), 1u);
  }
}

TEST_F(NestedAdapters, HardLinkedSettingsChangeUnderEveryName) {
  const fs::path other_name = home() / "dotfiles" / "claude-settings.json";
  write_text(claude_settings(), data("claude_user_settings.json"));
  fs::create_directories(other_name.parent_path());
  fs::create_hard_link(claude_settings(), other_name);

  const Json result = claude.install(environment);
  // The new content shows under the other name, so the file is rewritten in place rather than
  // replaced by a new file renamed over it.
  EXPECT_EQ(read_text(other_name), data("claude_install_user.json"));
  EXPECT_TRUE(fs::equivalent(claude_settings(), other_name));
  EXPECT_EQ(read_text(result["backup"].get<std::string>()), data("claude_user_settings.json"));
}

TEST_F(NestedAdapters, TemporariesLeftByAnInterruptedWriteGoOnTheNextEdit) {
  write_text(claude_settings(), data("claude_user_settings.json"));
  // Temporaries are named "." plus the file name, ".tmp-" and a six-character suffix.
  const fs::path stale = claude_settings().parent_path() / ".settings.json.tmp-a1B2c3";
  const fs::path fresh = claude_settings().parent_path() / ".settings.json.tmp-d4E5f6";
  write_text(stale, "{");
  write_text(fresh, "{");
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::minutes(2));
  claude.install(environment);
  EXPECT_FALSE(fs::exists(stale));
  // The stale one is two minutes old; the fresh one, written just now, stays, so only old
  // temporaries are removed.
  EXPECT_TRUE(fs::exists(fresh));  // may belong to a write in progress
}

TEST_F(NestedAdapters, SymlinkedSettingsAreWrittenThroughTheLink) {
  const fs::path target = home() / "dotfiles" / "claude-settings.json";
  write_text(target, data("claude_user_settings.json"));
  fs::create_directories(claude_settings().parent_path());
  // The link target is relative and resolves against the link's own directory.
  fs::create_symlink("../dotfiles/claude-settings.json", claude_settings());

  const Json result = claude.install(environment);
  EXPECT_TRUE(fs::is_symlink(claude_settings()));
  EXPECT_EQ(read_text(target), data("claude_install_user.json"));
  EXPECT_EQ(result["backup"], backup_name(claude_settings()));
  EXPECT_EQ(read_text(result["backup"].get<std::string>()), data("claude_user_settings.json"));
  // The backup is named after the link path, but it is a regular file holding the target's
  // content.
  EXPECT_FALSE(fs::is_symlink(result["backup"].get<std::string>()));
}

TEST_F(NestedAdapters, UsersEntriesStayAndOddEventsAreReplaced) {
  // FIXED_EXE contains a blank, so our command quotes it.
  const std::string ours = "\"" + FIXED_EXE + "\" send BUSY --source claude_code";
  const Json user_entry = {{"type", "command"}, {"command", "~/guard.sh"}};
  write_json(claude_settings(),
             {{"hooks",
               {{"PreToolUse",
                 {{{"matcher", "Bash"},
                   {"hooks", {{{"command", "/old/TallyGlow-Light send BUSY"}}, user_entry}}}}},
                {"Stop", "not a list"}}}});
  claude.install(environment);
  const Json hooks = read_json_strict(claude_settings())["hooks"];
  // The older entry leaves the user's group while the user's entry stays; ours is added as a new
  // group with matcher "*" after it, with command before type.
  EXPECT_EQ(hooks["PreToolUse"].dump(),
            Json::array({{{"matcher", "Bash"}, {"hooks", {user_entry}}},
                         {{"hooks", {{{"command", ours}, {"type", "command"}}}}, {"matcher", "*"}}})
                .dump());
  // "Stop" held a string; it is replaced by a list holding just our group.
  EXPECT_EQ(hooks["Stop"].size(), 1u);
  // All 11 events of the map are present.
  EXPECT_EQ(hooks.size(), 11u);
}

TEST_F(NestedAdapters, UninstallOfAMissingFileTouchesNothing) {
  EXPECT_EQ(claude.uninstall(environment).dump(),
            Json({{"backup", ""}, {"path", claude_settings().string()}}).dump());
  // Even the settings directory is not created.
  EXPECT_FALSE(fs::exists(claude_settings().parent_path()));
}

TEST_F(NestedAdapters, EventMapsPerTool) {
  using Names = std::vector<std::string>;
  // The three buddy tools share these nine events in this order.
  const Names buddy = {"SessionStart",      "SessionEnd",  "UserPromptSubmit",
                       "PreToolUse",        "PostToolUse", "PostToolUseFailure",
                       "PermissionRequest", "StopFailure", "Stop"};
  EXPECT_EQ(codebuddy.event_names(), buddy);
  EXPECT_EQ(workbuddy.event_names(), buddy);
  EXPECT_EQ(qoder.event_names(), buddy);
  EXPECT_EQ(claude.event_names().size(), 11u);
  EXPECT_EQ(qoder.config_path(environment), home() / ".qoder" / "settings.json");
}

// Claude Code before 2.1.88 drops the user's whole settings file for an event name it does not
// know: an event newer than the installed version is left out, and said so.
TEST_F(NestedAdapters, ClaudeCodeGetsOnlyTheEventsItsVersionKnows) {
  using Names = std::vector<std::string>;
  // An absent or unparsable version counts as current. From 2.1.88 on nothing is skipped; 2.1.87
  // skips PermissionDenied; 2.1.77 also skips StopFailure; 2.0.77 also skips Elicitation.
  const struct {
    std::optional<std::string> version;
    Names skipped;
  } cases[] = {
      {std::nullopt, {}},  // not found: current versions accept every event
      {"not a version", {}},
      {"2.1.348", {}},
      {"2.1.88", {}},
      {"2.1.87", {"PermissionDenied"}},
      {"2.1.78", {"PermissionDenied"}},
      {"2.1.77", {"PermissionDenied", "StopFailure"}},
      {"2.1.76", {"PermissionDenied", "StopFailure"}},
      {"2.0.77", {"PermissionDenied", "Elicitation", "StopFailure"}},
  };
  for (const auto& [version, skipped] : cases) {
    SCOPED_TRACE(version.value_or("unknown"));
    // Removing the whole directory makes each case install into a missing file, with no backups
    // carried over.
    fs::remove_all(claude_settings().parent_path());
    claude_version = version;
    const Json result = claude.install(environment);
    const Json hooks = read_json_strict(claude_settings())["hooks"];
    Names written;
    for (const auto& [name, groups] : hooks.items()) written.push_back(name);
    Names expected;
    for (const auto& name : claude.event_names()) {
      if (std::find(skipped.begin(), skipped.end(), name) == skipped.end()) {
        expected.push_back(name);
      }
    }
    // Events are written in map order with the skipped ones left out.
    EXPECT_EQ(written, expected);
    if (skipped.empty()) {
      EXPECT_FALSE(result.contains("skipped_events"));
      // With nothing skipped, the file equals the golden file whatever the version.
      EXPECT_EQ(read_text(claude_settings()), data("claude_install_empty.json"));
    } else {
      // skipped_events lists names in map order, and message_detail names the version and the last
      // skipped event.
      EXPECT_EQ(result["skipped_events"], Json(skipped));
      const std::string detail = result["message_detail"].get<std::string>();
      EXPECT_NE(detail.find("Claude Code " + *version), std::string::npos) << detail;
      EXPECT_NE(detail.find(skipped.back()), std::string::npos) << detail;
    }
  }
}

TEST_F(NestedAdapters, OlderClaudeCodeLosesOurEntriesInEventsItDoesNotKnow) {
  write_text(claude_settings(), data("claude_user_settings.json"));
  claude.install(environment);
  Json document = read_json_strict(claude_settings());
  const Json user_group = {{"hooks", {{{"type", "command"}, {"command", "~/denied.sh"}}}}};
  // The user's group goes in front of ours in StopFailure.
  document["hooks"]["StopFailure"].insert(document["hooks"]["StopFailure"].begin(), user_group);
  write_json(claude_settings(), document);

  // The user went back to 2.1.77: our entries go; the user's own StopFailure group is theirs.
  claude_version = "2.1.77";
  now += 1;
  claude.install(environment);
  const Json hooks = read_json_strict(claude_settings())["hooks"];
  EXPECT_FALSE(hooks.contains("PermissionDenied"));
  EXPECT_EQ(hooks["StopFailure"], Json::array({user_group}));
  // Elicitation is known to 2.1.77, so our entry in it stays, while PermissionDenied, which held
  // only ours, is removed outright.
  EXPECT_TRUE(tallyglow_command_uses_source(hooks["Elicitation"], "claude_code"));

  // Uninstall still clears every event of the map, and gives back the user's file.
  claude.uninstall(environment);
  Json expected = read_json_strict(test_data("hooks/claude_user_settings.json"));
  expected["hooks"]["StopFailure"] = Json::array({user_group});
  // What is left is the user's original file plus their own StopFailure group.
  EXPECT_EQ(read_json_strict(claude_settings()), expected);
}

TEST_F(NestedAdapters, BuddyHomesComeFromTheEnvironment) {
  struct Case {
    const char* value;
    fs::path directory;
  };
  // Unset or blank values fall back to the default; a value is trimmed and "~/" expands against
  // home; an absolute path is used as it is.
  const Case cases[] = {
      {nullptr, home() / ".codebuddy"},
      {"  ", home() / ".codebuddy"},
      {" ~/cb ", home() / "cb"},
      {"/srv/cb", "/srv/cb"},
  };
  for (const auto& c : cases) {
    environment.env.clear();
    if (c.value) environment.env["CODEBUDDY_CONFIG_DIR"] = c.value;
    EXPECT_EQ(codebuddy.config_path(environment), c.directory / "settings.json") << c.value;
  }
  environment.env = {{"WORKBUDDY_HOME", "~/wb"}, {"CODEBUDDY_CONFIG_DIR", "/srv/cb"}};
  // WORKBUDDY_HOME decides WorkBuddy's file, and CODEBUDDY_CONFIG_DIR is ignored for it.
  EXPECT_EQ(workbuddy.config_path(environment), home() / "wb" / "settings.json");
  environment.env.clear();
  EXPECT_EQ(workbuddy.config_path(environment), workbuddy_settings());
}

TEST_F(NestedAdapters, BuddiesCountOnlyTheirOwnTaggedEntries) {
  const auto file_with = [&](const std::string& command) {
    write_json(codebuddy_settings(),
               {{"hooks", {{"Stop", {{{"hooks", {{{"command", command}}}}}}}}}});
  };
  file_with("/o/TallyGlow-Zidez send SUCCESS --source workbuddy");
  // For this adapter only entries tagged codebuddy count; another tool's tag or no tag does not.
  EXPECT_FALSE(codebuddy.detect(environment));
  file_with("/o/TallyGlow-Zidez send SUCCESS");
  EXPECT_FALSE(codebuddy.detect(environment));
  file_with("/o/TallyGlow-Zidez send SUCCESS --source codebuddy");
  EXPECT_TRUE(codebuddy.detect(environment));
  write_text(codebuddy_settings(), "{");
  // An unparsable file gives false rather than an error.
  EXPECT_FALSE(codebuddy.detect(environment));

  write_json(claude_settings(), {{"x", {{"command", "/o/TallyGlow-Zidez send IDLE"}}}});
  // The claude adapter counts an untagged command anywhere, even under an unrelated key "x".
  EXPECT_TRUE(claude.detect(environment));
}

TEST_F(NestedAdapters, WorkBuddyInstallCleansItsOlderEntriesOutOfTheCodeBuddyFile) {
  write_text(codebuddy_settings(), data("codebuddy_with_workbuddy_entries.json"));
  const Json result = workbuddy.install(environment);
  // The install also removes workbuddy-tagged entries from the codebuddy file, after backing it
  // up, and reports both under the legacy_ keys.
  EXPECT_EQ(result.dump(), Json({{"backup", ""},
                                 {"path", workbuddy_settings().string()},
                                 {"legacy_backup", backup_name(codebuddy_settings())},
                                 {"legacy_path", codebuddy_settings().string()}})
                               .dump());
  EXPECT_EQ(read_text(codebuddy_settings()), data("codebuddy_after_workbuddy_cleanup.json"));
  EXPECT_EQ(read_text(backup_name(codebuddy_settings())),
            data("codebuddy_with_workbuddy_entries.json"));
  EXPECT_TRUE(tallyglow_command_uses_source(read_json_strict(workbuddy_settings()), "workbuddy"));

  // Nothing of WorkBuddy's is left there: the next install neither copies nor writes the file.
  now += 1;
  EXPECT_FALSE(workbuddy.install(environment).contains("legacy_path"));
  // No legacy work is left on the second install: the codebuddy directory holds only the file and
  // its single backup.
  EXPECT_EQ(file_count(codebuddy_settings().parent_path()), 2u);
}

TEST_F(NestedAdapters, SharedBuddyDirectorySkipsTheCleanUp) {
  // The two variables name the same directory, one with a trailing ".", and this still counts as a
  // shared directory, so the cleanup is skipped.
  environment.env = {{"WORKBUDDY_HOME", (home() / "buddy").string()},
                     {"CODEBUDDY_CONFIG_DIR", (home() / "buddy" / ".").string()}};
  codebuddy.install(environment);
  const Json result = workbuddy.install(environment);
  EXPECT_FALSE(result.contains("legacy_path"));
  // One file: WorkBuddy's install replaced every entry of the program, CodeBuddy's included.
  const Json document = read_json_strict(home() / "buddy" / "settings.json");
  EXPECT_TRUE(tallyglow_command_uses_source(document, "workbuddy"));
  EXPECT_FALSE(tallyglow_command_uses_source(document, "codebuddy"));
}

}  // namespace
}  // namespace tallyglow::hooks::testing
