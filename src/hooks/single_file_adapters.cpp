/*
 * Implements the adapters whose hooks live in one JSON file per tool, or in up to two candidate
 * files for TraeAdapter. Each install builds all its new entries first. It then hands
 * edit_hook_file a lambda that, for each event, strips the program's earlier entries and appends
 * the new one, so repeated installs leave one entry per event. Each uninstall returns an untouched
 * record without creating the file when the file is absent. The EventMap tables give each
 * adapter's events, with the state each reports and an optional matcher.
 */
#include "hooks/single_file_adapters.hpp"

#include <system_error>

#include "hooks/hook_command.hpp"
#include "hooks/hook_files.hpp"
#include "hooks/hook_lists.hpp"

namespace tallyglow::hooks {
namespace fs = std::filesystem;

namespace {

// Each row is event, state, matcher. A std::nullopt matcher means the group gets no "matcher" key
// at all.
const EventMap ZCODE_EVENTS = {
    {"SessionStart", "IDLE", "startup|clear|compact"},
    {"UserPromptSubmit", "THINKING", std::nullopt},
    {"PreToolUse", "BUSY", "*"},
    {"PermissionRequest", "WAIT_CONFIRM", "*"},
    {"PostToolUse", "BUSY", "*"},
    {"PostToolUseFailure", "ERROR", "*"},
    {"Stop", "SUCCESS", std::nullopt},
};

// The matchers here are ".*" where ZCODE_EVENTS uses "*". Every matcher string is written into the
// file verbatim.
const EventMap CODEX_EVENTS = {
    {"SessionStart", "IDLE", "startup|resume|clear|compact"},
    {"UserPromptSubmit", "THINKING", std::nullopt},
    {"PreToolUse", "BUSY", ".*"},
    {"PostToolUse", "BUSY", ".*"},
    {"PermissionRequest", "WAIT_CONFIRM", ".*"},
    {"PreCompact", "THINKING", "manual|auto"},
    {"PostCompact", "THINKING", "manual|auto"},
    {"SubagentStart", "THINKING", std::nullopt},
    {"SubagentStop", "THINKING", std::nullopt},
    {"Stop", "SUCCESS", std::nullopt},
    {"StopFailure", "ERROR", std::nullopt},
};

// SimpleHooksAdapter::install reads only each row's state, so the rows carry no matcher.
const EventMap CURSOR_EVENTS = {
    {"sessionStart", "IDLE", std::nullopt},
    {"beforeSubmitPrompt", "THINKING", std::nullopt},
    {"afterFileEdit", "BUSY", std::nullopt},
    {"postToolUse", "BUSY", std::nullopt},
    {"beforeShellExecution", "BUSY", std::nullopt},
    {"beforeMCPExecution", "BUSY", std::nullopt},
    {"stop", "SUCCESS", std::nullopt},
    {"sessionEnd", "IDLE", std::nullopt},
};

const EventMap COPILOT_EVENTS = {
    {"userPromptSubmitted", "THINKING", std::nullopt},
    {"postToolUse", "BUSY", std::nullopt},
    {"agentStop", "SUCCESS", std::nullopt},
    {"errorOccurred", "ERROR", std::nullopt},
};
// Events that earlier installs wrote and the current map no longer uses. Install and uninstall
// strip the program's entries from them and erase the event when nothing is left.
const std::vector<std::string> COPILOT_RETIRED_EVENTS = {"sessionStart", "sessionEnd"};

// Antigravity: an event with a matcher takes a group, the others a flat entry.
const EventMap ANTIGRAVITY_EVENTS = {
    {"SessionStart", "IDLE", std::nullopt},
    {"PostToolUse", "BUSY", ""},
    {"Stop", "SUCCESS", std::nullopt},
};
// Every event some version wrote into the bundle.
const std::vector<std::string> ANTIGRAVITY_CLEANED_EVENTS = {
    "SessionStart", "UserPromptSubmit", "PreToolUse", "PostToolUse", "Stop",
};
// The top-level key holding the program's whole bundle. In ANTIGRAVITY_EVENTS, PostToolUse's empty
// matcher is engaged rather than std::nullopt, so it is written as a group with "matcher": ""
// while the other events stay flat entries.
constexpr const char* ANTIGRAVITY_NAMESPACE = "tallyglow_zidez";

const EventMap TRAE_EVENTS = {
    {"SessionStart", "IDLE", std::nullopt},
    {"UserPromptSubmit", "THINKING", std::nullopt},
    {"PreToolUse", "BUSY", "*"},
    {"PostToolUse", "BUSY", "*"},
    {"Stop", "SUCCESS", std::nullopt},
    {"Notification", "WAIT_CONFIRM", "*"},
};
// These go into differently named fields: seconds in Trae's "timeout" and in command_hook's
// timeout option, milliseconds in "timeoutMs". 5000 ms and CODEX_TIMEOUT_SECONDS are the same five
// seconds.
constexpr int TRAE_TIMEOUT_SECONDS = 30;
constexpr int CODEX_TIMEOUT_SECONDS = 5;
constexpr int ZCODE_TIMEOUT_MS = 5000;
// Serves both as the adapter's id and as the --source argument that is_zcode_entry looks for.
constexpr const char* ZCODE_ID = "zcode";

// Event names in map order; uninstall uses them as the list of events to clean.
std::vector<std::string> names_of(const EventMap& events) {
  std::vector<std::string> names;
  for (const auto& event : events) names.push_back(event.event);
  return names;
}

// The member `name` when it holds an object, else a new empty object.
Json object_member(const Json& object, const char* name) {
  // Any other type under `name`, such as an array, string or null, is replaced, so the edit can
  // always index into the result. The old value is gone once the caller writes the result back.
  const auto it = object.find(name);
  return it != object.end() && it->is_object() ? *it : Json::object();
}

// A group of one entry: "hooks", then "matcher" when given.
Json group_of(const Json& entry, const std::optional<std::string>& matcher) {
  // A matcher of "" is still written, because only std::nullopt leaves the key out.
  Json group = {{"hooks", Json::array({entry})}};
  if (matcher) group["matcher"] = *matcher;
  return group;
}

// Returned when nothing changed: an empty backup, plus the path that would have been edited.
Json untouched(const fs::path& path) {
  return Json{{"backup", ""}, {"path", path.string()}};
}

bool file_exists(const fs::path& path) {
  // An error during the check counts as absent instead of throwing.
  std::error_code ec;
  return fs::exists(path, ec);
}

// Joins the members `key` of the results with "; ", leaving out empty ones.
std::string joined(const std::vector<Json>& results, const char* key) {
  // For example, backups "a" and "" give "a", and paths "p1" and "p2" give "p1; p2".
  std::string text;
  for (const auto& result : results) {
    const std::string part = result.value(key, "");
    if (part.empty()) continue;
    if (!text.empty()) text += "; ";
    text += part;
  }
  return text;
}

// --- ZCode ---------------------------------------------------------------------------------------

bool is_zcode_entry(const Json& entry) {
  // An entry is the program's when its args array holds both "--source" and "zcode", anywhere and
  // in any order. The command path plays no part, so entries that name an earlier executable
  // location still count.
  if (!entry.is_object()) return false;
  const auto args = entry.find("args");
  if (args == entry.end() || !args->is_array()) return false;
  bool source = false;
  bool zcode = false;
  for (const auto& arg : *args) {
    source = source || arg == "--source";
    zcode = zcode || arg == ZCODE_ID;
  }
  return source && zcode;
}

Json clean_zcode_groups(const Json& groups) {
  // Used both to strip the program's entries and, by comparing the result with its input, to
  // detect that any were there.
  return remove_entries_from_nested_groups(groups, is_zcode_entry);
}

// The executable ZCode runs: the fixed install's, absolute, with symbolic links resolved as far as
// the path exists. Each call ensures the fixed install again, so an install asks once for all its
// entries.
std::string zcode_executable(const HookEnvironment& environment) {
  const fs::path path = fixed_exe_path(environment);
  std::error_code ec;
  // If absolute() fails, the path is used as given; if weakly_canonical() fails, the absolute path
  // is used. weakly_canonical resolves the existing part of the path and appends the rest
  // unchanged.
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return path.string();
  const fs::path resolved = fs::weakly_canonical(absolute, ec);
  return ec ? absolute.string() : resolved.string();
}

Json zcode_entry(const std::string& executable, const std::string& state) {
  // The executable and its arguments are separate fields, so the path needs no quoting. For
  // example, state BUSY gives args ["send", "BUSY", "--source", "zcode"].
  return Json{{"type", "process"},
              {"command", executable},
              {"args", Json::array({"send", state, "--source", ZCODE_ID})},
              {"enabled", true},
              {"timeoutMs", ZCODE_TIMEOUT_MS}};
}

// --- Trae ----------------------------------------------------------------------------------------

// Trae's documented group: "matcher" when given, then one entry with type, command and time-out.
Json trae_group(const HookEnvironment& environment, const HookEvent& event, const std::string& id) {
  Json group = Json::object();
  // Rows whose matcher is std::nullopt, such as SessionStart, UserPromptSubmit and Stop, get no
  // matcher key.
  if (event.matcher) group["matcher"] = *event.matcher;
  group["hooks"] = Json::array({Json{{"type", "command"},
                                     {"command", command_for_state(environment, event.state, id)},
                                     {"timeout", TRAE_TIMEOUT_SECONDS}}});
  return group;
}

}  // namespace

// --- ZCode ---------------------------------------------------------------------------------------

ZCodeAdapter::ZCodeAdapter()
    : BaseAdapter({.id = ZCODE_ID,
                   .name = "ZCode",
                   .supported = true,
                   .visible = true,
                   .notes =
                       "ZCode user-level process hooks in ~/.zcode/cli/config.json. Restart or "
                       "start a new session after installation.",
                   .config_relpath = ".zcode/cli/config.json",
                   .icon_path = "/assets/icons/zcode.png"}) {}

bool ZCodeAdapter::detect(const HookEnvironment& environment) const {
  try {
    const Json document = read_json_strict(config_path(environment));
    if (!document.is_object()) return false;
    // value() gives an empty object for a missing member, so a file without hooks or events
    // reaches the loop with nothing in it and returns false. Any read or parse failure also
    // returns false.
    const Json hooks = document.value("hooks", Json::object());
    if (!hooks.is_object()) return false;
    const Json events = hooks.value("events", Json::object());
    if (!events.is_object()) return false;
    for (const auto& [event, groups] : events.items()) {
      // A list that loses something to the cleaning held an entry of the program.
      if (groups.is_array() && clean_zcode_groups(groups) != groups) return true;
    }
    return false;
  } catch (const std::exception&) {
    return false;
  }
}

Json ZCodeAdapter::install(const HookEnvironment& environment) const {
  // All entries are built before edit_hook_file is called, so a throw while the executable is
  // being ensured happens before this code reaches the file.
  const std::string executable = zcode_executable(environment);
  std::vector<Json> added;
  for (const auto& event : ZCODE_EVENTS) {
    added.push_back(group_of(zcode_entry(executable, event.state), event.matcher));
  }
  return edit_hook_file(config_path(environment), environment.clock, [&](Json& document) {
    Json hooks = object_member(document, "hooks");
    // Switches the hooks section on as a whole, even if the user had turned it off.
    hooks["enabled"] = true;
    Json events = object_member(hooks, "events");
    for (size_t i = 0; i < ZCODE_EVENTS.size(); ++i) {
      const std::string& name = ZCODE_EVENTS[i].event;
      // A missing event starts from an empty list. The program's old groups go and the new group
      // is appended after the user's groups, so reinstalling keeps exactly one.
      Json groups = clean_zcode_groups(events.value(name, Json::array()));
      groups.push_back(added[i]);
      events[name] = groups;
    }
    hooks["events"] = events;
    document["hooks"] = hooks;
    return true;
  });
}

Json ZCodeAdapter::uninstall(const HookEnvironment& environment) const {
  const fs::path path = config_path(environment);
  // An absent file stays absent instead of being created just to be emptied.
  if (!file_exists(path)) return untouched(path);
  return edit_hook_file(path, environment.clock, [](Json& document) {
    const auto hooks = document.find("hooks");
    if (hooks == document.end() || !hooks->is_object()) return false;
    const auto events = hooks->find("events");
    if (events == hooks->end() || !events->is_object()) return false;
    Json kept = Json::object();
    for (const auto& [event, groups] : events->items()) {
      Json cleaned = clean_zcode_groups(groups);
      // Events whose lists clean down to empty are dropped, so no empty arrays are left behind,
      // while the user's events keep their groups.
      if (!cleaned.empty()) kept[event] = std::move(cleaned);
    }
    *events = kept;
    // hooks.enabled, which install set, is left as it is.
    return true;
  });
}

// --- Codex ---------------------------------------------------------------------------------------

CodexAdapter::CodexAdapter()
    : NestedHooksAdapter({.id = "codex",
                          .name = "Codex（ChatGPT）",
                          .supported = true,
                          .visible = true,
                          .notes = "Codex global hooks.json.",
                          .config_relpath = ".codex/hooks.json",
                          .icon_path = "/assets/icons/codex.svg"},
                         CODEX_EVENTS) {}

Json CodexAdapter::build_groups(const HookEnvironment& environment, const std::string& state,
                                const std::optional<std::string>& matcher) const {
  // Builds a single entry with a Windows command variant and the five-second timeout. The result
  // is always a list holding one group, with the matcher when one is given.
  const Json entry = command_hook(
      environment, state,
      {.include_command_windows = true, .timeout = CODEX_TIMEOUT_SECONDS, .source = id()});
  return Json::array({group_of(entry, matcher)});
}

// --- Simple lists: Cursor and GitHub Copilot -----------------------------------------------------

SimpleHooksAdapter::SimpleHooksAdapter(AdapterInfo info, EventMap event_map,
                                       std::vector<std::string> retired)
    : BaseAdapter(std::move(info)),
      event_map_(std::move(event_map)),
      retired_(std::move(retired)) {}

Json SimpleHooksAdapter::install(const HookEnvironment& environment) const {
  std::vector<Json> added;
  // Only event.state is used. The rows' matchers play no part in these flat lists.
  for (const auto& event : event_map_) added.push_back(build_entry(environment, event.state));
  return edit_hook_file(config_path(environment), environment.clock, [&](Json& document) {
    Json hooks = object_member(document, "hooks");
    // Retired events are cleaned before the current ones. A list left empty is erased instead of
    // kept as [].
    for (const auto& name : retired_) {
      const auto current = hooks.find(name);
      if (current == hooks.end()) continue;
      Json cleaned = remove_ours_from_simple_hooks(*current);
      if (cleaned.empty()) {
        hooks.erase(name);
      } else {
        hooks[name] = std::move(cleaned);
      }
    }
    for (size_t i = 0; i < event_map_.size(); ++i) {
      const std::string& name = event_map_[i].event;
      // The same keep-once rule as the other adapters: the program's entries go, and the new entry
      // is appended last.
      Json entries = remove_ours_from_simple_hooks(hooks.value(name, Json::array()));
      entries.push_back(added[i]);
      hooks[name] = entries;
    }
    document["hooks"] = hooks;
    // A version the user set is kept; only a file without one gets 1.
    if (!document.contains("version")) document["version"] = 1;
    return true;
  });
}

Json SimpleHooksAdapter::uninstall(const HookEnvironment& environment) const {
  const fs::path path = config_path(environment);
  if (!file_exists(path)) return untouched(path);
  // Both retired and current event names are cleaned, so entries from either set are removed.
  std::vector<std::string> names = retired_;
  for (const auto& name : names_of(event_map_)) names.push_back(name);
  return uninstall_simple_hook_events(path, names, environment.clock);
}

CursorAdapter::CursorAdapter()
    : SimpleHooksAdapter({.id = "cursor",
                          .name = "Cursor",
                          .supported = true,
                          .visible = true,
                          .notes = "Cursor hooks.json with simple command arrays.",
                          .config_relpath = ".cursor/hooks.json",
                          .icon_path = "/assets/icons/cursor.ico"},
                         CURSOR_EVENTS) {}

Json CursorAdapter::build_entry(const HookEnvironment& environment,
                                const std::string& state) const {
  // Builds the entry with cursor_hook, tagged with this adapter's id as its source.
  return cursor_hook(environment, state, id());
}

GitHubCopilotAdapter::GitHubCopilotAdapter()
    : SimpleHooksAdapter({.id = "github_copilot",
                          .name = "GitHub Copilot",
                          .supported = true,
                          .visible = true,
                          .notes = "Copilot settings.json hooks; event set follows local sample.",
                          .config_relpath = ".copilot/settings.json",
                          .icon_path = "/assets/icons/copilot.svg"},
                         COPILOT_EVENTS, COPILOT_RETIRED_EVENTS) {}

Json GitHubCopilotAdapter::build_entry(const HookEnvironment& environment,
                                       const std::string& state) const {
  Json entry = command_hook(environment, state, {.source = id()});
  // Only the Windows entry gets the extra "powershell" field; its "command" stays as command_hook
  // made it.
  if (environment.platform == "windows") {
    // PowerShell runs a quoted program path only after its call operator.
    entry["powershell"] = "& " + entry["command"].get<std::string>();
  }
  return entry;
}

// --- Antigravity / Gemini ------------------------------------------------------------------------

GeminiAntigravityAdapter::GeminiAntigravityAdapter()
    : BaseAdapter({.id = "gemini_antigravity",
                   .name = "Antigravity / Gemini",
                   .supported = true,
                   .visible = true,
                   .notes = "Gemini/Antigravity hooks.json uses top-level namespaces. TallyGlow "
                            "writes tallyglow_zidez and preserves existing sparkhue hooks.",
                   .config_relpath = ".gemini/config/hooks.json",
                   .icon_path = "/assets/icons/gemini.svg"}) {}

bool GeminiAntigravityAdapter::detect(const HookEnvironment& environment) const {
  try {
    const Json document = read_json_strict(config_path(environment));
    // The namespace key's presence alone counts, whatever it holds, even a bundle left empty.
    return document.is_object() && document.contains(ANTIGRAVITY_NAMESPACE);
  } catch (const std::exception&) {
    return false;
  }
}

Json GeminiAntigravityAdapter::install(const HookEnvironment& environment) const {
  // The bundle is rebuilt in full on each install and replaces the namespace key outright. Every
  // other top-level key in the document is left untouched.
  Json bundle = {{"enabled", true}};
  for (const auto& event : ANTIGRAVITY_EVENTS) {
    const Json entry = command_hook(environment, event.state, {.source = id()});
    // Each event's value is an array of one item: a one-entry group when the row has a matcher,
    // otherwise the bare entry.
    bundle[event.event] = Json::array({event.matcher ? group_of(entry, event.matcher) : entry});
  }
  return edit_hook_file(config_path(environment), environment.clock, [&](Json& document) {
    document[ANTIGRAVITY_NAMESPACE] = bundle;
    return true;
  });
}

Json GeminiAntigravityAdapter::uninstall(const HookEnvironment& environment) const {
  const fs::path path = config_path(environment);
  if (!file_exists(path)) return untouched(path);
  return edit_hook_file(path, environment.clock, [](Json& document) {
    const auto bundle = document.find(ANTIGRAVITY_NAMESPACE);
    // A document without the namespace is reported as unchanged.
    if (bundle == document.end()) return false;
    if (bundle->is_object()) {
      // Cleans every event name any install has written, not only the three current ones, so
      // entries left by earlier layouts go too.
      for (const auto& name : ANTIGRAVITY_CLEANED_EVENTS) {
        const auto current = bundle->find(name);
        if (current == bundle->end()) continue;
        Json cleaned = remove_ours_from_hook_list(*current);
        if (cleaned.empty()) {
          bundle->erase(name);
        } else {
          (*bundle)[name] = std::move(cleaned);
        }
      }
      // The user's own handlers keep the bundle; "enabled" alone does not.
      const bool only_switch = bundle->size() == 1 && bundle->contains("enabled");
      // For example, a bundle left as {"enabled": true} is removed, while {"enabled": true,
      // "Stop": [a user handler]} stays.
      if (!bundle->empty() && !only_switch) return true;
    }
    // Reached for an emptied bundle, a bundle holding only "enabled", or a namespace value that is
    // not an object.
    document.erase(ANTIGRAVITY_NAMESPACE);
    return true;
  });
}

// --- Trae ----------------------------------------------------------------------------------------

TraeAdapter::TraeAdapter()
    : BaseAdapter({.id = "trae",
                   .name = "Trae",
                   .supported = true,
                   .visible = true,
                   .notes = "Trae hooks.json; installs to existing .trae-cn/.trae directories, or "
                            "creates .trae-cn by default.",
                   .config_relpath = ".trae-cn/hooks.json",
                   .icon_path = "/assets/icons/trae.svg"}) {}

std::vector<fs::path> TraeAdapter::candidate_paths(const HookEnvironment& environment) const {
  std::vector<fs::path> paths;
  // .trae-cn is checked before .trae, so config_path prefers it when both files exist.
  for (const char* directory : {".trae-cn", ".trae"}) {
    std::error_code ec;
    if (fs::is_directory(environment.home / directory, ec)) {
      paths.push_back(environment.home / directory / "hooks.json");
    }
  }
  // With neither directory present, the default .trae-cn/hooks.json is the only candidate, and
  // install targets it.
  if (paths.empty()) paths.push_back(environment.home / info().config_relpath);
  return paths;
}

fs::path TraeAdapter::config_path(const HookEnvironment& environment) const {
  const std::vector<fs::path> candidates = candidate_paths(environment);
  for (const auto& path : candidates) {
    // The first candidate whose file exists wins. For example, if both directories exist but only
    // .trae/hooks.json is written, that file is returned; if no file exists, the first candidate
    // is returned.
    if (file_exists(path)) return path;
  }
  return candidates.front();
}

bool TraeAdapter::detect(const HookEnvironment& environment) const {
  for (const auto& path : candidate_paths(environment)) {
    try {
      // The tool counts as installed when any candidate file holds a command of the program.
      if (any_tallyglow_command(read_json_strict(path))) return true;
    } catch (const std::exception&) {
      // A file that cannot be read does not hide the other one.
    }
  }
  return false;
}

Json TraeAdapter::install_hook_file(const HookEnvironment& environment,
                                    const fs::path& path) const {
  std::vector<Json> added;
  for (const auto& event : TRAE_EVENTS) added.push_back(trae_group(environment, event, id()));
  return edit_hook_file(path, environment.clock, [&](Json& document) {
    Json hooks = object_member(document, "hooks");
    for (size_t i = 0; i < TRAE_EVENTS.size(); ++i) {
      const std::string& name = TRAE_EVENTS[i].event;
      // Each event keeps the user's groups and ends with exactly one group of the program.
      Json groups = remove_ours_from_hook_list(hooks.value(name, Json::array()));
      groups.push_back(added[i]);
      hooks[name] = groups;
    }
    document["hooks"] = hooks;
    return true;
  });
}

Json TraeAdapter::uninstall_hook_file(const HookEnvironment& environment,
                                      const fs::path& path) const {
  if (!file_exists(path)) return untouched(path);
  // Only the events TRAE_EVENTS lists are cleaned; other events in the file are left as they are.
  return uninstall_hook_list_events(path, names_of(TRAE_EVENTS), environment.clock);
}

Json TraeAdapter::install(const HookEnvironment& environment) const {
  std::vector<Json> results;
  // Every candidate is installed, so both directories get hooks when both exist.
  for (const auto& path : candidate_paths(environment)) {
    results.push_back(install_hook_file(environment, path));
  }
  // For example, two files give a path of ".../.trae-cn/hooks.json; .../.trae/hooks.json".
  return Json{{"backup", joined(results, "backup")}, {"path", joined(results, "path")}};
}

Json TraeAdapter::uninstall(const HookEnvironment& environment) const {
  std::vector<Json> results;
  for (const auto& path : candidate_paths(environment)) {
    // Candidates without a file are skipped instead of being reported as untouched.
    if (file_exists(path)) results.push_back(uninstall_hook_file(environment, path));
  }
  // With no file at all, the result is one untouched record for config_path, which is then the
  // first candidate.
  if (results.empty()) return untouched(config_path(environment));
  return Json{{"backup", joined(results, "backup")}, {"path", joined(results, "path")}};
}

}  // namespace tallyglow::hooks
