/*
 * Defines the adapters for tools whose settings.json uses the nested hook layout.
 * NestedHooksAdapter holds an ordered event map and does both install and uninstall. The
 * subclasses change only the configuration path, the events to skip, detection, or an extra
 * cleanup step. Install reads and checks the file, builds every new group, backs up, replaces the
 * program's groups in each event while keeping the user's, and writes. Uninstall hands off to the
 * shared nested uninstall. WorkBuddyAdapter also removes its own tagged entries from the file that
 * CodeBuddyAdapter uses.
 */
#include "hooks/nested_adapters.hpp"

#include <algorithm>
#include <map>

#include "hooks/hook_command.hpp"
#include "hooks/hook_files.hpp"
#include "hooks/hook_lists.hpp"
#include "hooks/tool_versions.hpp"

namespace tallyglow::hooks {
namespace fs = std::filesystem;

namespace {

// Each event has its name, the state passed to build_groups and an optional matcher: tool-level
// events use "*", session-level events have none.
const HookEvent SESSION_START{"SessionStart", "IDLE", std::nullopt};
const HookEvent SESSION_END{"SessionEnd", "IDLE", std::nullopt};
const HookEvent USER_PROMPT_SUBMIT{"UserPromptSubmit", "THINKING", std::nullopt};
const HookEvent PRE_TOOL_USE{"PreToolUse", "BUSY", "*"};
const HookEvent POST_TOOL_USE{"PostToolUse", "BUSY", "*"};
const HookEvent POST_TOOL_USE_FAILURE{"PostToolUseFailure", "ERROR", "*"};
const HookEvent PERMISSION_REQUEST{"PermissionRequest", "WAIT_CONFIRM", "*"};
const HookEvent PERMISSION_DENIED{"PermissionDenied", "ERROR", "*"};
const HookEvent ELICITATION{"Elicitation", "WAIT_CONFIRM", "*"};
const HookEvent STOP_FAILURE{"StopFailure", "ERROR", std::nullopt};
const HookEvent STOP{"Stop", "SUCCESS", std::nullopt};

// Install walks events in this order and keeps its new groups index-aligned with it; uninstall
// removes exactly these names.
const EventMap CLAUDE_CODE_EVENTS = {
    SESSION_START,
    SESSION_END,
    USER_PROMPT_SUBMIT,
    PRE_TOOL_USE,
    POST_TOOL_USE,
    POST_TOOL_USE_FAILURE,
    PERMISSION_REQUEST,
    PERMISSION_DENIED,
    ELICITATION,
    STOP_FAILURE,
    STOP,
};
// CodeBuddy, WorkBuddy and Qoder run the same events; Qoder skips event names it does not know
// without rejecting the file.
const EventMap CODEBUDDY_EVENTS = {
    SESSION_START,         SESSION_END,        USER_PROMPT_SUBMIT, PRE_TOOL_USE, POST_TOOL_USE,
    POST_TOOL_USE_FAILURE, PERMISSION_REQUEST, STOP_FAILURE,       STOP,
};
// A separate copy, so changing one list never changes the other.
const EventMap QODER_EVENTS = CODEBUDDY_EVENTS;

// The first Claude Code version that knows each event newer than the oldest supported one. An
// event added to Claude Code's map later needs its row here too.
const std::map<std::string, ToolVersion> CLAUDE_CODE_EVENT_SINCE = {
    {"Elicitation", {2, 1, 76}},
    {"StopFailure", {2, 1, 78}},
    {"PermissionDenied", {2, 1, 88}},
};

// A non-blank value of either variable replaces the home-relative directory of that settings file.
constexpr const char* CODEBUDDY_HOME_VARIABLE = "CODEBUDDY_CONFIG_DIR";
constexpr const char* WORKBUDDY_HOME_VARIABLE = "WORKBUDDY_HOME";

// settings.json in the directory named by `variable`, else the home-relative default.
fs::path settings_path(const HookEnvironment& environment, const char* variable,
                       const std::string& relpath) {
  // Example: CODEBUDDY_CONFIG_DIR=/opt/cb gives /opt/cb/settings.json; when it is unset or blank,
  // the path is home/.codebuddy/settings.json.
  const fs::path directory = env_directory(environment, variable);
  return directory.empty() ? environment.home / relpath : directory / "settings.json";
}

const std::string CODEBUDDY_RELPATH = ".codebuddy/settings.json";

// Whether two paths name the same file (links and "." or ".." resolved where possible).
bool same_file_path(const fs::path& a, const fs::path& b) {
  std::error_code ec_a;
  std::error_code ec_b;
  const fs::path canonical_a = fs::weakly_canonical(a, ec_a);
  const fs::path canonical_b = fs::weakly_canonical(b, ec_b);
  // When either path cannot be resolved, the comparison is purely lexical, so a link to the same
  // file then counts as a different file.
  if (ec_a || ec_b) return a.lexically_normal() == b.lexically_normal();
  return canonical_a == canonical_b;
}

Json read_object(const fs::path& path) {
  // Throws for a malformed file and for a non-object; a missing file gives {}. Both throws happen
  // before any backup is taken.
  Json document = read_json_strict(path);
  if (!document.is_object()) throw HookError(path.string() + " must contain a JSON object");
  return document;
}

}  // namespace

// Names come in event-map order. Uninstall uses all of them, skipped events included, so entries
// an earlier install wrote are removed too.
std::vector<std::string> NestedHooksAdapter::event_names() const {
  std::vector<std::string> names;
  for (const auto& event : event_map_) names.push_back(event.event);
  return names;
}

Json NestedHooksAdapter::build_groups(const HookEnvironment& environment, const std::string& state,
                                      const std::optional<std::string>& matcher) const {
  // One group per event, built by nested_group from the event's state and matcher and this
  // adapter's id.
  return Json::array({nested_group(environment, state, matcher, id())});
}

// The base rule skips nothing; an override can skip events by the installed tool's version.
NestedHooksAdapter::SkippedEvents NestedHooksAdapter::skipped_events(
    const HookEnvironment& /*environment*/) const {
  return {};
}

Json NestedHooksAdapter::install(const HookEnvironment& environment) const {
  const fs::path path = config_path(environment);
  Json document = read_object(path);
  // Computed once so the skip test, the built groups and the reported names all agree.
  const SkippedEvents skipped = skipped_events(environment);
  const auto is_skipped = [&](const std::string& name) {
    return std::find(skipped.names.begin(), skipped.names.end(), name) != skipped.names.end();
  };
  // Build every entry before anything is copied or written: a command line that cannot be built
  // leaves the file alone.
  std::vector<Json> added;
  // `added` stays index-aligned with event_map_; a skipped event gets [] so the second loop can
  // still clean it.
  for (const auto& event : event_map_) {
    added.push_back(is_skipped(event.event)
                        ? Json::array()
                        : build_groups(environment, event.state, event.matcher));
  }
  // The backup is taken only after the read and every build have succeeded; a missing file gives
  // "" and no copy.
  const std::string backup = backup_file(path, environment.clock);
  const auto existing = document.find("hooks");
  Json hooks = (existing != document.end() && existing->is_object()) ? *existing : Json::object();
  for (size_t i = 0; i < event_map_.size(); ++i) {
    const std::string& name = event_map_[i].event;
    const auto current = hooks.find(name);
    // A skipped event the file never had stays absent instead of being written as [].
    if (is_skipped(name) && current == hooks.end()) continue;
    // Removing the program's groups first lets a reinstall replace them instead of adding
    // duplicates. The user's groups keep their order and the new groups follow: [user, oldOurs]
    // becomes [user, newOurs].
    Json groups = remove_ours_from_nested_groups(current == hooks.end() ? Json::array() : *current);
    for (const auto& group : added[i]) groups.push_back(group);
    // A skipped event that an earlier install wrote goes with the program's entries: the tool
    // would reject the whole file for its name.
    if (is_skipped(name) && groups.empty()) {
      hooks.erase(name);
    } else {
      hooks[name] = groups;
    }
  }
  // Events outside the map and all other top-level members are kept as read; unlike uninstall,
  // install does no pruning.
  document["hooks"] = hooks;
  // The file is always written, even when the hooks come out unchanged.
  write_json(path, document);
  Json result = {{"backup", backup}, {"path", path.string()}};
  // The skip keys appear only when something was skipped, so callers can test for their presence.
  if (!skipped.names.empty()) {
    result["skipped_events"] = skipped.names;
    result["message_detail"] = skipped.reason;
  }
  return result;
}

Json NestedHooksAdapter::uninstall(const HookEnvironment& environment) const {
  const fs::path path = config_path(environment);
  std::error_code ec;
  // Returning early avoids creating a file: the shared uninstall would read a missing file as {}
  // and write {"hooks":{}}.
  if (!fs::exists(path, ec)) return Json{{"backup", ""}, {"path", path.string()}};
  return uninstall_nested_hook_events(path, event_names(), environment.clock);
}

ClaudeCodeAdapter::ClaudeCodeAdapter()
    : NestedHooksAdapter({.id = "claude_code",
                          .name = "Claude Code",
                          .supported = true,
                          .visible = true,
                          .notes = "Claude Code settings.json hooks.",
                          .config_relpath = ".claude/settings.json",
                          .icon_path = "/assets/icons/claude-code.svg"},
                         CLAUDE_CODE_EVENTS) {}

NestedHooksAdapter::SkippedEvents ClaudeCodeAdapter::skipped_events(
    const HookEnvironment& environment) const {
  std::optional<std::string> text;
  // An unset function is treated like an unknown version.
  if (environment.claude_code_version) text = environment.claude_code_version();
  const auto version = text ? parse_tool_version(*text) : std::nullopt;
  // Without a version that parses, nothing is skipped and every event is written.
  if (!version) return {};
  SkippedEvents skipped;
  for (const auto& event : event_map()) {
    const auto since = CLAUDE_CODE_EVENT_SINCE.find(event.event);
    // Example: a version parsed as 2.1.80 skips only PermissionDenied (2.1.88); Elicitation
    // (2.1.76) and StopFailure (2.1.78) are written. An event without a row is never skipped.
    if (since != CLAUDE_CODE_EVENT_SINCE.end() && *version < since->second) {
      skipped.names.push_back(event.event);
    }
  }
  if (!skipped.names.empty()) {
    // The reason quotes the version text as it was found and the skipped names joined by ", ".
    std::string names;
    for (const auto& name : skipped.names) names += (names.empty() ? "" : ", ") + name;
    skipped.reason = "已安装的 Claude Code " + *text + " 还不认识这些事件，未写入：" + names +
                     "；升级 Claude Code 后重新安装即可";
  }
  return skipped;
}

CodeBuddyAdapter::CodeBuddyAdapter()
    : CodeBuddyAdapter({.id = "codebuddy",
                        .name = "CodeBuddy",
                        .supported = true,
                        .visible = true,
                        .notes = "CodeBuddy settings.json uses Claude-style hooks.",
                        .config_relpath = CODEBUDDY_RELPATH,
                        .icon_path = "/assets/icons/codebuddy.svg"},
                       CODEBUDDY_HOME_VARIABLE) {}

// home_variable_ keeps only the pointer, so the text must outlive the adapter, as the two named
// constants do.
CodeBuddyAdapter::CodeBuddyAdapter(AdapterInfo info, const char* home_variable)
    : NestedHooksAdapter(std::move(info), CODEBUDDY_EVENTS), home_variable_(home_variable) {}

fs::path CodeBuddyAdapter::config_path(const HookEnvironment& environment) const {
  // Both adapters share this rule; only the variable and the default relative path differ.
  return settings_path(environment, home_variable_, info().config_relpath);
}

bool CodeBuddyAdapter::detect(const HookEnvironment& environment) const {
  try {
    // Detection needs an entry tagged with this adapter's own id. An unreadable, malformed or
    // non-regular file counts as not detected instead of failing, and WorkBuddyAdapter inherits
    // the rule with its own id.
    return tallyglow_command_uses_source(read_json_strict(config_path(environment)), id());
  } catch (const std::exception&) {
    return false;
  }
}

WorkBuddyAdapter::WorkBuddyAdapter()
    : CodeBuddyAdapter({.id = "workbuddy",
                        .name = "WorkBuddy",
                        .supported = true,
                        .visible = true,
                        .notes = "WorkBuddy desktop uses the CodeBuddy hook runtime with its user "
                                 "settings redirected to ~/.workbuddy/settings.json.",
                        .config_relpath = ".workbuddy/settings.json",
                        .icon_path = "/assets/icons/workbuddy.svg"},
                       WORKBUDDY_HOME_VARIABLE) {}

Json WorkBuddyAdapter::install(const HookEnvironment& environment) const {
  // The tool's own file is installed first; everything below touches only the file
  // CodeBuddyAdapter uses.
  Json result = NestedHooksAdapter::install(environment);
  const fs::path legacy = settings_path(environment, CODEBUDDY_HOME_VARIABLE, CODEBUDDY_RELPATH);
  std::error_code ec;
  // Stops when both settings paths resolve to one file, since cleaning there would undo the
  // install just written, and when that file does not exist.
  if (same_file_path(legacy, config_path(environment)) || !fs::exists(legacy, ec)) return result;
  Json document = read_json_strict(legacy);
  if (!document.is_object()) return result;
  const auto hooks_member = document.find("hooks");
  // A file with no object under "hooks" holds nothing to clean and is left untouched.
  if (hooks_member == document.end() || !hooks_member->is_object()) return result;
  Json hooks = *hooks_member;
  bool changed = false;
  for (const auto& name : event_names()) {
    const auto current = hooks.find(name);
    if (current == hooks.end() || !current->is_array()) continue;  // nothing of ours in it
    const Json before = *current;
    // Only entries tagged with this adapter's id are removed; entries tagged for CodeBuddyAdapter
    // and the user's entries stay.
    const Json after = remove_source_from_nested_groups(before, id());
    if (after == before) continue;
    changed = true;
    if (after.empty()) {
      hooks.erase(name);
    } else {
      hooks[name] = after;
    }
  }
  // When nothing was removed, there is no backup and no write.
  if (!changed) return result;
  // The backup follows the in-memory cleanup but comes before the write, so the copy holds the
  // file as it was.
  const std::string legacy_backup = backup_file(legacy, environment.clock);
  // Pruning also drops other events of that file whose values are empty.
  document["hooks"] = prune_empty_hook_events(hooks);
  write_json(legacy, document);
  result["legacy_backup"] = legacy_backup;
  result["legacy_path"] = legacy.string();
  return result;
}

// Shares the event list of CodeBuddyAdapter but always uses the home-relative path; no variable
// moves it.
QoderAdapter::QoderAdapter()
    : NestedHooksAdapter({.id = "qoder",
                          .name = "Qoder",
                          .supported = true,
                          .visible = true,
                          .notes = "Qoder settings.json uses Claude-style hooks; event set follows "
                                   "local sample.",
                          .config_relpath = ".qoder/settings.json",
                          .icon_path = "/assets/icons/qoder.svg"},
                         QODER_EVENTS) {}

}  // namespace tallyglow::hooks
