// The program's entries inside nested and simple hook lists, pruning, the detectors and the
// file-level removals.
#include "hooks/hook_lists.hpp"

#include <gtest/gtest.h>

#include "hooks/hook_command.hpp"
#include "hooks/hook_files.hpp"
#include "hooks/hook_fixture.hpp"

namespace tallyglow::hooks::testing {
namespace {

using common::Json;

// Two tagged commands and one with a different executable name and no tag; the detectors below
// treat all three as ours, while USERS is never ours.
const Json OURS_CODEX = {{"command", "/o/TallyGlow-Zidez send BUSY --source codex"},
                         {"type", "command"}};
const Json OURS_CLAUDE = {{"command", "/o/TallyGlow-Zidez send BUSY --source claude_code"},
                          {"type", "command"}};
const Json OURS_UNTAGGED = {{"command", "/o/tallyglow-light send BUSY"}};
const Json USERS = {{"type", "command"}, {"command", "~/.claude/hooks/check.sh"}};

// Puts "hooks" first and adds "matcher" after it only when given; tests compare dump() strings, so
// this key order matters.
Json group(std::initializer_list<Json> entries, const char* matcher = nullptr) {
  Json list = Json::array();
  for (const auto& entry : entries) list.push_back(entry);
  Json g = {{"hooks", list}};
  if (matcher) g["matcher"] = matcher;
  return g;
}

TEST(HookLists, NestedRemovalKeepsTheUsersEntriesGroupsAndOrder) {
  const Json groups = Json::array({
      group({USERS, OURS_CODEX}, "Bash"),  // mixed: the user's entry and the matcher stay
      group({OURS_CLAUDE}, "*"),           // only ours: the group goes
      "not a group",                       // kept as it is
      {{"matcher", "x"}, {"hooks", "not a list"}},
      group({"text entry", {{"type", "command"}}}),
  });
  // The copy is compared with the input afterwards, showing that the removal returns a new array
  // and leaves its argument untouched.
  const Json before = groups;
  // The mixed group keeps the user's entry and its matcher, the all-ours group disappears, and
  // items that are not groups or whose hooks are not a list pass through as they were.
  const Json expected = Json::array({
      {{"hooks", {USERS}}, {"matcher", "Bash"}},
      "not a group",
      {{"matcher", "x"}, {"hooks", "not a list"}},
      group({"text entry", {{"type", "command"}}}),
  });
  EXPECT_EQ(remove_ours_from_nested_groups(groups).dump(), expected.dump());
  EXPECT_EQ(groups, before);
  // A non-array input gives an empty array, not an error.
  EXPECT_EQ(remove_ours_from_nested_groups("text"), Json::array());
}

TEST(HookLists, SourceRemovalTakesOnlyThatToolsEntries) {
  const Json groups = Json::array({group({OURS_CODEX, OURS_CLAUDE, OURS_UNTAGGED}, "*")});
  const Json expected = Json::array({group({OURS_CLAUDE, OURS_UNTAGGED}, "*")});
  // Only the codex-tagged entry goes; the claude_code and untagged ones stay.
  EXPECT_EQ(remove_source_from_nested_groups(groups, "codex").dump(), expected.dump());
  // A group that the source removal empties is dropped entirely.
  EXPECT_EQ(remove_source_from_nested_groups(Json::array({group({OURS_CODEX})}), "codex"),
            Json::array());
}

TEST(HookLists, SimpleRemovalKeepsEverythingThatIsNotOurs) {
  // The last item is still ours in upper case, so command matching ignores case, and its extra key
  // "x" does not protect it; 7 is not an object and stays.
  const Json items = Json::array({{{"command", "/o/TallyGlow-Zidez send IDLE"}},
                                  USERS,
                                  7,
                                  {{"command", "/o/TALLYGLOW-ZIDEZ SEND BUSY"}, {"x", 1}}});
  EXPECT_EQ(remove_ours_from_simple_hooks(items).dump(), Json::array({USERS, 7}).dump());
  EXPECT_EQ(remove_ours_from_simple_hooks(Json::object()), Json::array());
}

TEST(HookLists, PruningDropsEveryEmptyValue) {
  const Json hooks = {
      {"a", nullptr},         {"b", false},          {"c", 0},    {"d", 0.0}, {"e", ""},
      {"f", Json::array()},   {"g", Json::object()}, {"h", true}, {"i", 1},   {"j", "x"},
      {"k", Json::array({0})}};
  // Null, false, 0, 0.0, "", [] and {} are all dropped; [0] is a non-empty array and stays.
  EXPECT_EQ(prune_empty_hook_events(hooks).dump(),
            Json({{"h", true}, {"i", 1}, {"j", "x"}, {"k", Json::array({0})}}).dump());
  // A non-object input gives an empty object.
  EXPECT_EQ(prune_empty_hook_events(Json::array({1})), Json::object());
}

TEST(HookDetectors, WalkEveryLevel) {
  struct Case {
    Json value;
    bool any;
    bool missing_source;
    bool uses_codex;
  };
  // Each row gives the expected results for any_tallyglow_command,
  // tallyglow_commands_missing_source with "codex" and tallyglow_command_uses_source with "codex".
  const Case cases[] = {
      {{{"hooks", {{"Stop", {group({OURS_UNTAGGED})}}}}}, true, true, false},
      {{{"x", {{{"command", "/o/TallyGlow-Zidez send BUSY --source codex"}}}}}, true, false, true},
      {{{"x", {{{"command", "/o/TallyGlow-Zidez send BUSY --source=codex"}}}}}, true, false, true},
      {{{"x", {{{"command", "/o/TallyGlow-Zidez send BUSY --SOURCE codex"}}}}}, true, true, false},
      {{{"x", {{{"command", "/o/TallyGlow-Zidez send BUSY --source claude_code"}}}}},
       true,
       false,
       false},
      {Json::array({Json::array({USERS})}), false, false, false},
      {"/o/TallyGlow-Zidez send BUSY", false, false, false},
      {{{"command", {{"command", "/o/TallyGlow-Zidez send BUSY --source codex"}}}},
       true,
       false,
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(any_tallyglow_command(c.value), c.any) << c.value.dump();
    EXPECT_EQ(tallyglow_commands_missing_source(c.value, "codex"), c.missing_source)
        << c.value.dump();
    EXPECT_EQ(tallyglow_command_uses_source(c.value, "codex"), c.uses_codex) << c.value.dump();
  }
}

class HookFileRemoval : public HookFixture {
 protected:
  fs::path path() const { return home() / "tool" / "settings.json"; }
};

TEST_F(HookFileRemoval, NestedRemovalCleansOnlyTheNamedEvents) {
  write_json(path(),
             {{"model", "x"},
              {"hooks",
               {{"PreToolUse", {group({USERS, OURS_CODEX}, "Bash"), group({OURS_CODEX}, "*")}},
                {"Stop", {group({OURS_CODEX})}},
                {"Empty", Json::array()},
                {"Other", {group({OURS_CODEX})}}}},
              {"after", true}});
  const Json result =
      uninstall_nested_hook_events(path(), {"PreToolUse", "Stop", "Gone"}, environment.clock);
  EXPECT_EQ(result.dump(),
            Json({{"backup", backup_name(path())}, {"path", path().string()}}).dump());
  // "Empty" goes through pruning; "Other" is not named and keeps the program's entry.
  EXPECT_EQ(read_json_strict(path()).dump(),
            Json({{"model", "x"},
                  {"hooks",
                   {{"PreToolUse", {{{"hooks", {USERS}}, {"matcher", "Bash"}}}},
                    {"Other", {group({OURS_CODEX})}}}},
                  {"after", true}})
                .dump());
}

TEST_F(HookFileRemoval, SimpleRemovalAddsHooksLastWhenThereWasNone) {
  write_json(path(), {{"version", 1}});
  uninstall_simple_hook_events(path(), {"stop"}, environment.clock);
  // With no "hooks" key, the removal still writes an empty one, appended after the existing keys.
  EXPECT_EQ(read_text(path()), "{\n  \"version\": 1,\n  \"hooks\": {}\n}\n");

  write_json(path(),
             {{"hooks", {{"stop", {{{"command", "/o/TallyGlow-Zidez send SUCCESS"}}, USERS}}}},
              {"version", 1}});
  uninstall_simple_hook_events(path(), {"stop"}, environment.clock);
  // An existing "hooks" key keeps its first place, and only our entry leaves "stop".
  EXPECT_EQ(read_json_strict(path()).dump(),
            Json({{"hooks", {{"stop", {USERS}}}}, {"version", 1}}).dump());
}

TEST_F(HookFileRemoval, ANonObjectDocumentFailsBeforeAnyCopy) {
  write_text(path(), "[1, 2]");
  try {
    uninstall_nested_hook_events(path(), {"Stop"}, environment.clock);
    FAIL() << "no error";
  } catch (const HookError& error) {
    EXPECT_EQ(std::string(error.what()), path().string() + " must contain a JSON object");
  }
  EXPECT_EQ(read_text(path()), "[1, 2]");
  // The content is unchanged and the directory holds only the file, so the object check runs
  // before any backup is made.
  EXPECT_EQ(file_count(path().parent_path()), 1u);
}

}  // namespace
}  // namespace tallyglow::hooks::testing
