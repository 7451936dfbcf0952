#pragma once
// The tools that keep their hooks in a settings.json laid out in the nested form: Claude Code,
// CodeBuddy, WorkBuddy and Qoder. NestedHooksAdapter does the writing and removing for all four;
// each tool sets its description and its event map.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hooks/adapter.hpp"

namespace tallyglow::hooks {

// One event the program hooks: the tool's event name, the light state it reports and the
// group's matcher (absent for events without tool names).
struct HookEvent {
  std::string event;
  std::string state;
  std::optional<std::string> matcher;
};

using EventMap = std::vector<HookEvent>;

class NestedHooksAdapter : public BaseAdapter {
 public:
  NestedHooksAdapter(AdapterInfo info, EventMap event_map)
      : BaseAdapter(std::move(info)), event_map_(std::move(event_map)) {}

  // The events in the order they are written.
  const EventMap& event_map() const { return event_map_; }
  std::vector<std::string> event_names() const;

  // For every event of the map: the program's earlier entries are removed (groups left empty go,
  // the user's groups and entries stay in order) and the groups of build_groups are appended. A
  // new event comes after the existing ones; events outside the map are not touched. An event
  // that skipped_events names only loses the program's entries, and goes when nothing else is
  // left in it; the result then lists those events in "skipped_events" and says why in
  // "message_detail".
  Json install(const HookEnvironment& environment) const override;
  // Removes the program's entries from the map's events; a missing file is left alone.
  Json uninstall(const HookEnvironment& environment) const override;
  // The groups added for one event: one group with this tool's id as the source.
  virtual Json build_groups(const HookEnvironment& environment, const std::string& state,
                            const std::optional<std::string>& matcher) const;

 protected:
  // The events of the map an install leaves out, and why, for the user.
  struct SkippedEvents {
    std::vector<std::string> names;
    std::string reason;
  };
  // Nothing by default.
  virtual SkippedEvents skipped_events(const HookEnvironment& environment) const;

 private:
  EventMap event_map_;
};

// Claude Code before 2.1.88 ignores the user's whole settings file - their env, their permission
// deny rules, every hook - when it holds an event name it does not know. So an event newer than
// the installed Claude Code is not written; when the version cannot be found, every event is,
// since current versions only skip an unknown one.
class ClaudeCodeAdapter : public NestedHooksAdapter {
 public:
  ClaudeCodeAdapter();

 protected:
  SkippedEvents skipped_events(const HookEnvironment& environment) const override;
};

// CodeBuddy: settings.json in CODEBUDDY_CONFIG_DIR when set, else ~/.codebuddy. Counts as
// installed only when its file holds a command of the program tagged with its own id.
class CodeBuddyAdapter : public NestedHooksAdapter {
 public:
  CodeBuddyAdapter();
  std::filesystem::path config_path(const HookEnvironment& environment) const override;
  bool detect(const HookEnvironment& environment) const override;

 protected:
  CodeBuddyAdapter(AdapterInfo info, const char* home_variable);

 private:
  const char* home_variable_;
};

// WorkBuddy: the CodeBuddy runtime with its settings in WORKBUDDY_HOME or ~/.workbuddy. Its
// install also takes entries tagged --source workbuddy out of the CodeBuddy file, where earlier
// versions wrote them ("legacy_backup" and "legacy_path" in the result).
class WorkBuddyAdapter : public CodeBuddyAdapter {
 public:
  WorkBuddyAdapter();
  Json install(const HookEnvironment& environment) const override;
};

class QoderAdapter : public NestedHooksAdapter {
 public:
  QoderAdapter();
};

}  // namespace tallyglow::hooks
