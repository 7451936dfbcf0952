#pragma once
// The program's entries inside the two common layouts of hook lists, and the read-only detectors.
//
// Nested form (Claude Code and its relatives):
//   {"hooks": {"PreToolUse": [{"hooks": [{"command": "...", "type": "command"}], "matcher": "*"}]}}
// Simple form (Cursor and its relatives):
//   {"hooks": {"beforeSubmitPrompt": [{"command": "..."}]}}
// The removal functions return new values and never change their input; the user's entries, and
// every member the program does not know, keep their values and their order.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"

namespace tallyglow::hooks {

using common::Json;

// Groups without the entries for which `drop` holds; groups left empty are dropped, elements that
// are not groups stay as they are; a value that is not a list gives [].
using EntryTest = std::function<bool(const Json& entry)>;
Json remove_entries_from_nested_groups(const Json& groups, const EntryTest& drop);
// Groups without the program's hook entries; groups left empty are dropped; a value that is not a
// list gives [].
Json remove_ours_from_nested_groups(const Json& groups);
// The same, dropping only the program's entries tagged with --source <source_id>.
Json remove_source_from_nested_groups(const Json& groups, std::string_view source_id);
// A simple list without the program's entries; a value that is not a list gives [].
Json remove_ours_from_simple_hooks(const Json& items);
// A list that may hold both layouts, groups and flat entries side by side (files that earlier
// versions wrote in the other layout): groups lose the program's entries and go when left empty,
// the program's flat entries go; a value that is not a list gives [].
Json remove_ours_from_hook_list(const Json& items);

// Whether a JSON value counts as empty: null, false, 0, "", [] or {}.
bool is_empty_value(const Json& value);
// A copy of the hooks object without empty events; a value that is not an object gives {}.
Json prune_empty_hook_events(const Json& hooks);

// The one order of every change to a tool file: read it (a missing file is an empty object), check
// it holds an object (else HookError "<path> must contain a JSON object"), back it up, let `edit`
// change the document and write it when `edit` returns true. Returns {"backup", "path"}.
using DocumentEdit = std::function<bool(Json& document)>;
Json edit_hook_file(const std::filesystem::path& path, const common::Clock& clock,
                    const DocumentEdit& edit);

// Remove the program's entries of the named events from a file: read, check it is an object
// (else HookError "<path> must contain a JSON object"), back up, clean the events (an event left
// empty goes), prune "hooks", write. Returns {"backup", "path"}.
Json uninstall_nested_hook_events(const std::filesystem::path& path,
                                  const std::vector<std::string>& event_names,
                                  const common::Clock& clock = common::system_clock());
Json uninstall_simple_hook_events(const std::filesystem::path& path,
                                  const std::vector<std::string>& event_names,
                                  const common::Clock& clock = common::system_clock());
// The same with the rule for lists of both layouts.
Json uninstall_hook_list_events(const std::filesystem::path& path,
                                const std::vector<std::string>& event_names,
                                const common::Clock& clock = common::system_clock());

// Whether any "command" member anywhere in the value passes the ownership test.
bool any_tallyglow_command(const Json& value);
// Whether any object anywhere holds a command of the program without "--source " or "--source="
// (case-sensitive). `source_id` is not looked at: an untagged command counts for every tool.
bool tallyglow_commands_missing_source(const Json& value, std::string_view source_id);
// Whether any object anywhere holds a command of the program tagged "--source <id>" or
// "--source=<id>" (plain, case-sensitive text search).
bool tallyglow_command_uses_source(const Json& value, std::string_view source_id);

}  // namespace tallyglow::hooks
