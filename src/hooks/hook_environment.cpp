/*
 * Resolves the home directory and builds the hook environment the hook code works with. user_home
 * prefers USERPROFILE over HOME and expands a leading "~" against the other variable. expand_home
 * and env_directory apply the same "~" rule to paths read from variables. process_hook_environment
 * builds one HookEnvironment per process on first use. Its callables look up the install, the
 * /Applications check and the Claude Code version only when called.
 */
#include "hooks/hook_environment.hpp"

#include "common/text.hpp"
#include "hooks/tool_versions.hpp"
#include "manager/fixed_install.hpp"
#include "platform/paths.hpp"

namespace tallyglow::hooks {
namespace fs = std::filesystem;

fs::path user_home(const common::Env& env, const fs::path& account_home) {
  const std::string profile = common::env_get(env, "USERPROFILE");
  const std::string home = common::env_get(env, "HOME");
  const std::string& chosen = !profile.empty() ? profile : home;
  // With neither variable set, the account home is used, or the literal "~" when that is empty
  // too.
  if (chosen.empty()) return account_home.empty() ? fs::path("~") : account_home;
  if (chosen.front() != '~') return fs::path(chosen);
  // "~" names the login home; HOME (else USERPROFILE) is where it points.
  const std::string& login = !home.empty() ? home : profile;
  // Example: USERPROFILE "~/work" and HOME "/home/u" give /home/u/work; when the login value
  // starts with "~" as well, the chosen value is returned unexpanded.
  return login.front() == '~' ? fs::path(chosen) : expand_home(chosen, fs::path(login));
}

fs::path expand_home(std::string_view text, const fs::path& home) {
  // Only "~" alone or followed by a slash or backslash expands, so "~user" stays a plain path;
  // repeated separators are dropped, so "~//a" gives home/a.
  const bool tilde = text == "~" || text.starts_with("~/") || text.starts_with("~\\");
  if (!tilde) return fs::path(text);
  std::string_view rest = text.substr(1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  return rest.empty() ? home : home / fs::path(rest);
}

fs::path env_directory(const HookEnvironment& environment, const std::string& name) {
  const std::string value = common::trim(common::env_get(environment.env, name));
  // A value of only white space counts as unset and gives an empty path.
  if (value.empty()) return {};
  return expand_home(value, environment.home);
}

const HookEnvironment& process_hook_environment() {
  // A function-local static, built once (thread-safely, by the language's rule) on the first call;
  // every later call returns the same object.
  static const HookEnvironment environment = [] {
    HookEnvironment e;
    e.platform = platform::current_platform();
    e.env = common::current_env();
    // The process's own home (the account database's when the environment names none).
    e.home = user_home(e.env, platform::paths().home);
    e.fixed_exe = [] { return platform::exe_path(platform::paths().install_dir); };
    e.installed_in_applications = platform::is_installed_in_applications;
    e.ensure_fixed_install = [] { return manager::ensure_fixed_install(); };
    e.clock = common::system_clock();
    // The lambda holds its own copies of env and platform, so it depends on nothing in e and finds
    // the version only when called.
    e.claude_code_version = [env = e.env, platform = e.platform] {
      return find_claude_code_version(env, platform);
    };
    return e;
  }();
  return environment;
}

}  // namespace tallyglow::hooks
