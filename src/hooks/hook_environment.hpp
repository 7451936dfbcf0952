#pragma once
// What the hook subsystem needs to know about the machine it edits, as one value: the platform,
// the user's home, the environment, where the fixed install's executable lives and how to create
// the fixed install. The running program uses `process_hook_environment()`; tests build their own
// so nothing they do reaches the real home.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/json.hpp"

namespace tallyglow::hooks {

struct HookEnvironment {
  // "linux", "macos" or "windows": picks the quoting of hook command lines and the macOS check.
  std::string platform;
  // The directory every tool's configuration path is relative to.
  std::filesystem::path home;
  // Variables that move a tool's configuration (CODEBUDDY_CONFIG_DIR, WORKBUDDY_HOME ...).
  common::Env env;
  // The executable's path inside the fixed install directory (it may not exist yet).
  std::function<std::filesystem::path()> fixed_exe;
  // Whether the application bundle is in /Applications (asked on macOS only).
  std::function<bool()> installed_in_applications;
  // Puts the executable into the fixed install and returns the stored configuration record.
  std::function<common::Json()> ensure_fixed_install;
  // The time used to name backup copies.
  common::Clock clock;
  // The installed Claude Code's version ("2.1.87"), nullopt when it cannot be found; asked once
  // per Claude Code install. Unset counts as not found.
  std::function<std::optional<std::string>()> claude_code_version;
};

// The user's home for tool files: USERPROFILE, else HOME, else `account_home` when it is given,
// else "~" (empty values count as unset), with a leading "~" expanded.
std::filesystem::path user_home(const common::Env& env,
                                const std::filesystem::path& account_home = {});

// `text` with a leading "~" replaced by `home` ("~" alone is `home`, "~/x" is home/x); other
// texts, "~name" included, are returned as they are.
std::filesystem::path expand_home(std::string_view text, const std::filesystem::path& home);

// The directory named by environment variable `name` (trimmed, "~" expanded), or an empty path
// when the variable is unset or blank.
std::filesystem::path env_directory(const HookEnvironment& environment, const std::string& name);

// This process's environment, fixed on first use: the real environment and home, the fixed
// install of the platform paths and the service manager's fixed install.
const HookEnvironment& process_hook_environment();

}  // namespace tallyglow::hooks
