#pragma once
// The tools that keep their hooks in one JSON file each (Trae in up to two), each in a layout of
// its own: ZCode (process hooks with an argument list), Codex (the nested form with Windows and
// time-out members), Cursor and GitHub Copilot (simple lists), Antigravity (a namespace of its own
// beside other programs' bundles) and Trae (groups, in one or both of its directories).
#include <filesystem>
#include <string>
#include <vector>

#include "hooks/adapter.hpp"
#include "hooks/nested_adapters.hpp"

namespace tallyglow::hooks {

// ZCode: ~/.zcode/cli/config.json holds {"hooks": {"enabled": true, "events": {event: [groups]}}}.
// Its entries run the executable itself, with "send", the state, "--source" and "zcode" in
// "args"; an entry is the program's when its "args" hold both "--source" and "zcode".
class ZCodeAdapter : public BaseAdapter {
 public:
  ZCodeAdapter();
  bool detect(const HookEnvironment& environment) const override;
  // Sets "enabled" and, for every event of the map, replaces the program's entries by one group.
  Json install(const HookEnvironment& environment) const override;
  // Takes the program's entries out of every event, mapped or not; events left empty, and those
  // that are not lists, go; "enabled" stays. A file without "hooks.events" is left unwritten.
  Json uninstall(const HookEnvironment& environment) const override;
};

// Codex: ~/.codex/hooks.json in the nested form; every entry also carries "commandWindows" (the
// same line) and a time-out of 5 seconds.
class CodexAdapter : public NestedHooksAdapter {
 public:
  CodexAdapter();
  Json build_groups(const HookEnvironment& environment, const std::string& state,
                    const std::optional<std::string>& matcher) const override;
};

// The simple form: each event a list of flat entries. Install drops the program's entries from
// the retired events (writing nothing new there) and from the map's events, appends one new entry
// to each mapped event and adds "version": 1 last when the file has no "version".
class SimpleHooksAdapter : public BaseAdapter {
 public:
  SimpleHooksAdapter(AdapterInfo info, EventMap event_map, std::vector<std::string> retired = {});
  Json install(const HookEnvironment& environment) const override;
  // Removes the program's entries from the retired events and then the map's events.
  Json uninstall(const HookEnvironment& environment) const override;
  // The entry added to one event.
  virtual Json build_entry(const HookEnvironment& environment, const std::string& state) const = 0;

 private:
  EventMap event_map_;
  std::vector<std::string> retired_;
};

// Cursor: ~/.cursor/hooks.json, entries {"command"}.
class CursorAdapter : public SimpleHooksAdapter {
 public:
  CursorAdapter();
  Json build_entry(const HookEnvironment& environment, const std::string& state) const override;
};

// GitHub Copilot: ~/.copilot/settings.json, entries {"command", "type"}. Copilot on Windows also
// hands "command" to PowerShell, which cannot run a quoted path followed by arguments, so there the
// entry adds "powershell": "& " and the line. Older versions wrote sessionStart and sessionEnd,
// which are only cleaned.
class GitHubCopilotAdapter : public SimpleHooksAdapter {
 public:
  GitHubCopilotAdapter();
  Json build_entry(const HookEnvironment& environment, const std::string& state) const override;
};

// Antigravity / Gemini: ~/.gemini/config/hooks.json holds one bundle per program at its top level;
// ours is "tallyglow_zidez", and the other programs' bundles are never touched. Antigravity rejects
// the whole file, every bundle included, when a lifecycle event (SessionStart, Stop) holds a group,
// and it denies a tool call whose PreToolUse reply carries no decision; it does not know
// UserPromptSubmit. So the bundle holds "enabled", flat entries for SessionStart and Stop and one
// group with the matcher "" for PostToolUse.
class GeminiAntigravityAdapter : public BaseAdapter {
 public:
  GeminiAntigravityAdapter();
  // Installed while the bundle exists, whatever it holds.
  bool detect(const HookEnvironment& environment) const override;
  // Writes the bundle afresh, replacing whatever it held (it keeps its place in the file).
  Json install(const HookEnvironment& environment) const override;
  // Removes the program's entries, flat or in groups, from the five events that any version
  // wrote; the bundle goes when nothing but "enabled" is left in it.
  Json uninstall(const HookEnvironment& environment) const override;
};

// Trae: hooks.json in ~/.trae-cn (Trae CN) and ~/.trae; each event a list of groups
// {"matcher" when given, "hooks": [{"type", "command", "timeout": 30}]}. Earlier versions wrote
// flat entries, which Trae never ran; removal takes out both.
class TraeAdapter : public BaseAdapter {
 public:
  TraeAdapter();
  // The hooks.json of .trae-cn and of .trae, those whose directory exists; the .trae-cn file when
  // neither does.
  std::vector<std::filesystem::path> candidate_paths(const HookEnvironment& environment) const;
  // The first candidate that exists, else the first candidate.
  std::filesystem::path config_path(const HookEnvironment& environment) const override;
  bool detect(const HookEnvironment& environment) const override;
  // Installs into every candidate in turn; "backup" and "path" join theirs with "; ". A failure
  // stops there, leaving the files already written.
  Json install(const HookEnvironment& environment) const override;
  // Uninstalls from every candidate that exists.
  Json uninstall(const HookEnvironment& environment) const override;
  Json install_hook_file(const HookEnvironment& environment,
                         const std::filesystem::path& path) const;
  Json uninstall_hook_file(const HookEnvironment& environment,
                           const std::filesystem::path& path) const;
};

}  // namespace tallyglow::hooks
