// ZCode, Codex, Cursor, Antigravity, GitHub Copilot and Trae: installs into a missing file and
// into the user's own, reinstalls and removals, checked against golden files under
// tests/data/hooks.
#include "hooks/single_file_adapters.hpp"

#include <gtest/gtest.h>

#include "hooks/hook_files.hpp"
#include "hooks/hook_fixture.hpp"
#include "hooks/hook_lists.hpp"
#include "hooks/registry.hpp"

namespace tallyglow::hooks::testing {
namespace {

using common::Json;

// Holds one instance of each of the six adapters; every test drives them through the environment,
// home directory, clock and golden data that HookFixture supplies.
class SingleFileAdapters : public HookFixture {
 protected:
  // Returns keys in iteration order; the order checks below therefore expect Json to keep keys in
  // the order a merge wrote them, not sorted.
  static std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> names;
    for (const auto& [key, value] : object.items()) names.push_back(key);
    return names;
  }
  // The command line the stand-in fixed install gives for a state and tool.
  static std::string ours(const std::string& state, const std::string& tool) {
    // The executable is quoted so a path with blanks stays one word; state "IDLE" and tool "trae"
    // give the quoted FIXED_EXE followed by send IDLE --source trae.
    return "\"" + FIXED_EXE + "\" send " + state + " --source " + tool;
  }

  ZCodeAdapter zcode;
  CodexAdapter codex;
  CursorAdapter cursor;
  GeminiAntigravityAdapter gemini;
  GitHubCopilotAdapter copilot;
  TraeAdapter trae;
};

// Each adapter goes through five steps: install with no file, install over the user's file,
// reinstall, uninstall, then a count of what is left. home() is cleared after the first step and
// after each adapter.
TEST_F(SingleFileAdapters, GoldenInstallsReinstallsAndRemovals) {
  const struct {
    const BaseAdapter& adapter;
    fs::path relpath;
    std::string stem;  // <stem>_user.json, <stem>_install_empty.json, <stem>_install_user.json
  } cases[] = {
      {zcode, ".zcode/cli/config.json", "zcode"},
      {codex, ".codex/hooks.json", "codex"},
      {cursor, ".cursor/hooks.json", "cursor"},
      {gemini, ".gemini/config/hooks.json", "gemini"},
      {copilot, ".copilot/settings.json", "copilot"},
      {trae, ".trae-cn/hooks.json", "trae"},
  };
  for (const auto& [adapter, relpath, stem] : cases) {
    SCOPED_TRACE(stem);
    const fs::path path = home() / relpath;
    EXPECT_EQ(adapter.config_path(environment), path);

    // With no file there is nothing to copy, so the backup is empty and only the path is reported.
    EXPECT_EQ(adapter.install(environment).dump(),
              Json({{"backup", ""}, {"path", path.string()}}).dump());
    EXPECT_EQ(read_text(path), data(stem + "_install_empty.json"));
    EXPECT_TRUE(adapter.detect(environment));
    fs::remove_all(home());

    const std::string original = data(stem + "_user.json");
    write_text(path, original);
    // The user's own file holds none of our entries, so detect answers false until install adds
    // them.
    EXPECT_FALSE(adapter.detect(environment));
    const Json first = adapter.install(environment);
    // Installing over an existing file first copies it, under the name backup_name(path) gives.
    EXPECT_EQ(first["backup"], backup_name(path));
    EXPECT_EQ(read_text(path), data(stem + "_install_user.json"));

    // The clock moves one step before each later call so every backup gets a name of its own; the
    // count of four files relies on three distinct copies.
    now += 1;
    adapter.install(environment);
    // A reinstall leaves the text exactly as the first install wrote it, with no duplicated
    // entries.
    EXPECT_EQ(read_text(path), data(stem + "_install_user.json"));

    now += 1;
    EXPECT_EQ(adapter.uninstall(environment)["backup"], backup_name(path));
    // Removal restores the user's text byte for byte, so install and uninstall together keep this
    // input's key order and layout.
    EXPECT_EQ(read_text(path), original);
    EXPECT_FALSE(adapter.detect(environment));
    EXPECT_EQ(file_count(path.parent_path()), 4u);  // the file and three backups
    fs::remove_all(home());
  }
}

TEST_F(SingleFileAdapters, UninstallOfAMissingFileTouchesNothing) {
  // With nothing written, each uninstall reports an empty backup and its path, and no file may
  // appear under home().
  for (const BaseAdapter* adapter : std::initializer_list<const BaseAdapter*>{
           &zcode, &codex, &cursor, &gemini, &copilot, &trae}) {
    const fs::path path = adapter->config_path(environment);
    EXPECT_EQ(adapter->uninstall(environment).dump(),
              Json({{"backup", ""}, {"path", path.string()}}).dump());
  }
  EXPECT_EQ(file_count(home()), 0u);
}

// A missing "version" is added with value 1 after "hooks"; an existing one keeps its value and
// place, and "hooks" is then appended after the user's keys.
TEST_F(SingleFileAdapters, CursorKeepsVersionOrAddsItLast) {
  const fs::path path = home() / ".cursor" / "hooks.json";
  write_json(path, {{"note", "mine"}});
  cursor.install(environment);
  EXPECT_EQ(keys(read_json_strict(path)), (std::vector<std::string>{"note", "hooks", "version"}));
  EXPECT_EQ(read_json_strict(path)["version"], 1);

  write_json(path, {{"version", 2}, {"note", "mine"}});
  cursor.install(environment);
  const Json document = read_json_strict(path);
  EXPECT_EQ(keys(document), (std::vector<std::string>{"version", "note", "hooks"}));
  EXPECT_EQ(document["version"], 2);
}

TEST_F(SingleFileAdapters, ZCodeEntriesRunTheResolvedExecutableWithArguments) {
  // The fixed install's executable reached through a link is written as the link's target.
  const fs::path real = home() / "install" / "TallyGlow-Zidez";
  write_text(real, "");
  // The link points at the install directory, so the path handed out below reaches the file only
  // through the link.
  fs::create_directory_symlink(home() / "install", home() / "link");
  // Replaces the fixed-install step so the test chooses the executable path and counts how often
  // the adapter asks for it.
  environment.ensure_fixed_install = [this] {
    ++fixed_install_calls;
    return Json{{"app_executable", (home() / "link" / "TallyGlow-Zidez").string()}};
  };
  environment.platform = "macos";  // ZCode does not build a command line, so no /Applications check
  environment.installed_in_applications = [] { return false; };
  zcode.install(environment);
  const Json events = read_json_strict(zcode.config_path(environment))["hooks"]["events"];
  // Executable and arguments are stored apart, so the path is unquoted and state and source travel
  // as list items.
  EXPECT_EQ(events["PermissionRequest"][0]["hooks"][0].dump(),
            Json({{"type", "process"},
                  {"command", fs::weakly_canonical(real).string()},
                  {"args", {"send", "WAIT_CONFIRM", "--source", "zcode"}},
                  {"enabled", true},
                  {"timeoutMs", 5000}})
                .dump());
  EXPECT_EQ(fixed_install_calls, 1);  // once per install, not once per entry
}

TEST_F(SingleFileAdapters, ZCodeUninstallCleansEveryEventAndKeepsEnabled) {
  // The first entry holds send, --source and zcode in another order than install writes them, and
  // is still taken as ours; the second lacks send and zcode and is kept.
  const Json ours_entry = {{"command", "/x"}, {"args", {"--source", "send", "zcode"}}};
  const Json user_entry = {{"command", "/y"}, {"args", {"--source", "other"}}};
  const auto group = [](const Json& entries) { return Json::array({{{"hooks", entries}}}); };
  Json events = Json::object();
  events["Custom"] = group(Json::array({ours_entry, user_entry}));
  events["Odd"] = "not a list";
  events["Stop"] = group(Json::array({ours_entry}));
  const fs::path path = zcode.config_path(environment);
  write_json(path, {{"hooks", {{"enabled", true}, {"events", events}}}});
  zcode.uninstall(environment);
  // "Stop" held only our entry and "Odd" was no list, so both disappear; "Custom" keeps just the
  // user's entry and "enabled" stays.
  const Json kept = {{"Custom", group(Json::array({user_entry}))}};
  EXPECT_EQ(read_json_strict(path)["hooks"].dump(),
            Json({{"enabled", true}, {"events", kept}}).dump());

  // Without "hooks.events" the file is copied but not rewritten.
  now += 1;
  write_text(path, "{\"hooks\": {\"enabled\": true}}");
  // Even with nothing to rewrite, uninstall still copies the file and reports that backup.
  EXPECT_EQ(zcode.uninstall(environment)["backup"], backup_name(path));
  EXPECT_EQ(read_text(path), "{\"hooks\": {\"enabled\": true}}");
}

TEST_F(SingleFileAdapters, AntigravityUninstallTakesOursFromEveryEventInBothShapes) {
  const fs::path path = gemini.config_path(environment);
  const Json flat = {{"command", ours("IDLE", "gemini_antigravity")}, {"type", "command"}};
  const Json user_handler = {{"type", "command"}, {"command", "say hi"}};
  // Another tool's block from the golden user file shows that keys outside our bundle are left
  // alone.
  const Json sparkhue = Json::parse(data("gemini_user.json"))["sparkhue"];
  // A bundle as an earlier version wrote it (groups in every event), with a handler of the user's.
  write_json(path, {{"tallyglow_zidez",
                     {{"enabled", true},
                      {"SessionStart", {{{"hooks", {flat}}}, user_handler}},
                      {"UserPromptSubmit", {{{"hooks", {flat}}}}},
                      {"PreToolUse", {{{"hooks", {flat}}, {"matcher", ""}}}},
                      {"PostToolUse", {{{"hooks", {flat}}, {"matcher", ""}}}},
                      {"Stop", {flat}}}},
                    {"sparkhue", sparkhue}});
  // detect finds our handler inside groups as well as flat in an event list.
  EXPECT_TRUE(gemini.detect(environment));
  gemini.uninstall(environment);
  // Our handler goes from every event in both shapes; groups and events left empty are removed,
  // while the user's handler keeps "SessionStart".
  EXPECT_EQ(read_json_strict(path).dump(),
            Json({{"tallyglow_zidez", {{"enabled", true}, {"SessionStart", {user_handler}}}},
                  {"sparkhue", sparkhue}})
                .dump());

  // A bundle left with only its switch goes.
  now += 1;
  // Once the bundle's only event empties, just "enabled" would remain, so the whole bundle key is
  // removed.
  write_json(path,
             {{"sparkhue", sparkhue}, {"tallyglow_zidez", {{"enabled", true}, {"Stop", {flat}}}}});
  gemini.uninstall(environment);
  EXPECT_EQ(read_json_strict(path).dump(), Json({{"sparkhue", sparkhue}}).dump());
}

TEST_F(SingleFileAdapters, CopilotCleansItsRetiredEventsAndWindowsGetsAPowerShellLine) {
  const fs::path path = copilot.config_path(environment);
  const Json old_entry = {{"command", ours("IDLE", "github_copilot")}};
  const Json user_entry = {{"type", "command"}, {"bash", "echo start"}};
  Json hooks = Json::object();
  // sessionStart mixes our command with the user's; sessionEnd holds only ours and is not among
  // the events install writes.
  hooks["sessionStart"] = Json::array({old_entry, user_entry});
  hooks["sessionEnd"] = Json::array({old_entry});
  write_json(path, {{"hooks", hooks}});
  environment.platform = "windows";
  copilot.install(environment);
  hooks = read_json_strict(path)["hooks"];
  // Install first strips our existing commands: sessionStart keeps the user's entry, sessionEnd
  // goes once empty, and the events install owns are appended after.
  EXPECT_EQ(keys(hooks), (std::vector<std::string>{"sessionStart", "userPromptSubmitted",
                                                   "postToolUse", "agentStop", "errorOccurred"}));
  EXPECT_EQ(hooks["sessionStart"].dump(), Json::array({user_entry}).dump());
  const std::string line = "\"" + FIXED_EXE + "\" send ERROR --source github_copilot";
  // On windows each entry also gets a "powershell" line; the leading & is PowerShell's call
  // operator, needed to run a quoted path.
  EXPECT_EQ(hooks["errorOccurred"][0].dump(),
            Json({{"command", line}, {"type", "command"}, {"powershell", "& " + line}}).dump());
}

TEST_F(SingleFileAdapters, TraeReplacesTheFlatEntriesOfEarlierVersionsWithGroups) {
  const fs::path path = trae.config_path(environment);
  const Json user_group = {{"hooks", {{{"type", "command"}, {"command", "./check.sh"}}}}};
  const Json old_flat = {{"name", "tallyglow-light-busy"},
                         {"enabled", true},
                         {"command", ours("BUSY", "trae")},
                         {"matcher", "*"}};
  write_json(path, {{"hooks", {{"PreToolUse", {old_flat, user_group}}}}});
  trae.install(environment);
  const Json pre_tool_use = read_json_strict(path)["hooks"]["PreToolUse"];
  // Install drops the flat entry, keeps the user's group first and appends a group with the
  // matcher beside a "hooks" list whose entry has a timeout of 30.
  EXPECT_EQ(
      pre_tool_use.dump(),
      Json::array({user_group,
                   {{"matcher", "*"},
                    {"hooks",
                     {{{"type", "command"}, {"command", ours("BUSY", "trae")}, {"timeout", 30}}}}}})
          .dump());

  now += 1;
  write_json(path, {{"hooks", {{"PreToolUse", {old_flat, user_group}}, {"Stop", {old_flat}}}}});
  trae.uninstall(environment);
  // Uninstall removes flat entries too; "Stop", which held only one, disappears.
  EXPECT_EQ(read_json_strict(path).dump(),
            Json({{"hooks", {{"PreToolUse", {user_group}}}}}).dump());
}

TEST_F(SingleFileAdapters, TraeWritesEveryDirectoryThatExistsOrCreatesTraeCn) {
  const fs::path cn = home() / ".trae-cn" / "hooks.json";
  const fs::path intl = home() / ".trae" / "hooks.json";
  // Each case lists the directories that exist beforehand and the files install should write, in
  // that order.
  const struct {
    std::vector<fs::path> directories;
    std::vector<fs::path> written;
  } cases[] = {
      {{cn.parent_path(), intl.parent_path()}, {cn, intl}},
      {{cn.parent_path()}, {cn}},
      {{intl.parent_path()}, {intl}},
      {{}, {cn}},
  };
  for (const auto& [directories, written] : cases) {
    SCOPED_TRACE(written.size());
    fs::remove_all(home());
    for (const auto& directory : directories) fs::create_directories(directory);
    // Existing directories are used with .trae-cn first; with neither present only the .trae-cn
    // path is returned, and config_path is the first entry.
    EXPECT_EQ(trae.candidate_paths(environment), written);
    EXPECT_EQ(trae.config_path(environment), written.front());

    std::string paths;
    // Several paths are reported as one string joined by "; ", e.g. "<cn>; <intl>" when both
    // directories exist.
    for (const auto& path : written) paths += (paths.empty() ? "" : "; ") + path.string();
    const Json installed = trae.install(environment);
    EXPECT_EQ(installed["path"], paths);
    // All files are new, so no backup is made.
    EXPECT_EQ(installed["backup"], "");
    for (const auto& path : written) {
      EXPECT_EQ(read_text(path), data("trae_install_empty.json")) << path;
    }
    EXPECT_EQ(fs::exists(intl), written.back() == intl);
    EXPECT_TRUE(trae.detect(environment));

    now += 1;
    const Json removed = trae.uninstall(environment);
    EXPECT_EQ(removed["path"], paths);
    std::string backups;
    // Each written file is copied before removal, and the backup names are joined like the paths.
    for (const auto& path : written) backups += (backups.empty() ? "" : "; ") + backup_name(path);
    EXPECT_EQ(removed["backup"], backups);
    EXPECT_FALSE(trae.detect(environment));
  }

  // Only ~/.trae holds a file: status, scan and repair look there.
  fs::remove_all(home());
  fs::create_directories(cn.parent_path());
  write_json(intl, {{"hooks", Json::object()}});
  // With a file only under .trae, config_path picks it although the .trae-cn directory comes
  // first.
  EXPECT_EQ(trae.config_path(environment), intl);
}

// Each request, by id, another casing or alias, resolves to the tool id; only zcode and codex add
// a notice to the install result.
TEST_F(SingleFileAdapters, RegistryInstallsEachByIdOrAlias) {
  const struct {
    const char* requested;
    const char* id;
    bool notice;
  } cases[] = {
      {"ZCode", "zcode", true},
      {"codex", "codex", true},
      {"cursor", "cursor", false},
      {"antigravity", "gemini_antigravity", false},
      {"copilot", "github_copilot", false},
      {"trae-cn", "trae", false},
  };
  for (const auto& [requested, id, notice] : cases) {
    const Json result = install_ai_tool(environment, requested);
    EXPECT_TRUE(result["ok"]) << requested << result.dump();
    EXPECT_EQ(result["tool_id"], id);
    EXPECT_EQ(result.contains("notice"), notice) << requested;
    // The uninstall message is the adapter's display name followed by a fixed suffix.
    EXPECT_EQ(uninstall_ai_tool(environment, requested)["message"],
              get_adapter(id)->name() + " Hook 已卸载");
  }
  EXPECT_EQ(install_ai_tool(environment, "codex")["message"], "Codex（ChatGPT） Hook 安装成功");
}

TEST_F(SingleFileAdapters, RepairRewritesUntaggedCursorHooksOnly) {
  // The cursor entry calls send without --source; repair rewrites only that tool and reports its
  // id.
  write_json(cursor.config_path(environment),
             {{"hooks", {{"stop", {{{"command", "/old/TallyGlow-Zidez send SUCCESS"}}}}}}});
  zcode.install(environment);  // ZCode's entries hold no " send ", so they are never repaired
  EXPECT_EQ(repair_missing_hook_sources(environment), std::vector<std::string>{"cursor"});
  EXPECT_FALSE(tallyglow_commands_missing_source(read_json_strict(cursor.config_path(environment)),
                                                 "cursor"));
  // A second pass finds nothing left, so tagged entries are not rewritten again.
  EXPECT_TRUE(repair_missing_hook_sources(environment).empty());
}

}  // namespace
}  // namespace tallyglow::hooks::testing
