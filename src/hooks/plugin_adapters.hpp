#pragma once
// The tools that take extensions as program files: opencode loads a JavaScript plugin from its
// global plugin directory; Hermes Agent loads a Python plugin package and also runs shell hooks
// listed in its config.yaml, each approved in its shell-hook allowlist. For both the program
// generates small source files (plugin_sources.hpp) that run the executable's send mode.
#include <filesystem>
#include <string>
#include <vector>

#include "hooks/adapter.hpp"

namespace tallyglow::hooks {

// opencode: one generated plugin file, ~/.config/opencode/plugins/tallyglow-zidez.js.
class OpenCodeAdapter : public BaseAdapter {
 public:
  OpenCodeAdapter();

  // The plugin file's text, naming the fixed install's executable (the install is ensured).
  std::string plugin_source(const HookEnvironment& environment) const;
  // The plugin file exists and names the program and its send mode.
  bool detect(const HookEnvironment& environment) const override;
  // Backs up and replaces the plugin file; {"backup", "path"}.
  Json install(const HookEnvironment& environment) const override;
  // Backs up and deletes the plugin file (the backup stays beside it); {"backup", "path"}.
  Json uninstall(const HookEnvironment& environment) const override;
};

// Hermes Agent: a plugin package in <hermes home>/plugins/tallyglow-zidez, enabled in config.yaml,
// plus a shell hook script in <hermes home>/agent-hooks that config.yaml's "hooks" run for every
// event and the allowlist approves.
class HermesAdapter : public BaseAdapter {
 public:
  // The plugin's name: its directory and the entry in config.yaml's plugins.enabled.
  static constexpr const char* PLUGIN_NAME = "tallyglow-zidez";

  HermesAdapter();

  // HERMES_HOME (trimmed, "~" expanded) when set; else on Windows %LOCALAPPDATA%\hermes when
  // LOCALAPPDATA is set; else ~/.hermes.
  std::filesystem::path hermes_home(const HookEnvironment& environment) const;
  // config.yaml in the Hermes home.
  std::filesystem::path config_path(const HookEnvironment& environment) const override;
  std::filesystem::path plugin_dir(const HookEnvironment& environment) const;
  std::filesystem::path shell_hook_path(const HookEnvironment& environment) const;
  std::filesystem::path shell_allowlist_path(const HookEnvironment& environment) const;
  // The command config.yaml's hook entries and the allowlist's approvals carry: the script run by
  // "python3" on Linux and macOS (where "python" is often missing) and by "python" on Windows.
  // Hermes splits it into words itself and runs it without a shell.
  std::string shell_command(const HookEnvironment& environment) const;
  // Every form of that command this program has written for the script (either interpreter name,
  // either quoting); install and uninstall recognise them all as the program's own.
  std::vector<std::string> shell_command_forms(const HookEnvironment& environment) const;
  // The generated files' texts, naming the fixed install's executable by its absolute path with
  // symbolic links resolved (the install is ensured).
  std::string plugin_source(const HookEnvironment& environment) const;
  std::string shell_hook_source(const HookEnvironment& environment) const;

  // The plugin directory holds the plugin module; config.yaml and the allowlist play no part.
  bool detect(const HookEnvironment& environment) const override;
  // Writes the plugin package, enables it and adds one hook entry per event to config.yaml (kept
  // once over reinstalls), writes the shell hook script and approves it per event. Returns
  // {"backup" (plugin module's and config.yaml's, joined by "; "), "path" (the plugin directory)}
  // and "notice" when rewriting config.yaml dropped comments or anchor names.
  Json install(const HookEnvironment& environment) const override;
  // Takes the program's entries out of config.yaml and the allowlist (emptied containers go) and
  // deletes the plugin directory and the shell hook script.
  Json uninstall(const HookEnvironment& environment) const override;
};

}  // namespace tallyglow::hooks
