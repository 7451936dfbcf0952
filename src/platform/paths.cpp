/*
 * Computes where the program keeps its per-user files for a given platform, environment and home,
 * and caches one such table for this process. compute_paths picks the base directories by
 * platform: macOS Library folders, Linux XDG variables, or a Windows layout for any other name. It
 * then derives every file path from them with Paths::join. paths() builds the cached table on its
 * first call under a mutex, asking the account database only when the environment gives no home.
 * set_paths replaces the table, and the remaining helpers read it to name executables and install
 * locations.
 */
#include "platform/paths.hpp"

#include <mutex>
#include <optional>

#include "common/text.hpp"
#include "platform/self_exe.hpp"

namespace tallyglow::platform {
namespace fs = std::filesystem;
using common::env_get;
using common::env_get_nonempty;

std::string platform_from_os_name(const std::string& os_name) {
  const std::string lowered = common::to_lower(os_name);
  // The comparison is on the lower-cased name, so "Darwin" and "DARWIN" both give "macos"; for
  // example, "Linux" gives "linux".
  if (lowered == "darwin") return "macos";
  if (lowered == "windows") return "windows";
  if (lowered.empty()) return "unknown";
  return lowered;
}

std::string current_platform() {
#if defined(_WIN32)
  return platform_from_os_name("Windows");
#elif defined(__APPLE__)
  return platform_from_os_name("Darwin");
#elif defined(__linux__)
  return platform_from_os_name("Linux");
#else
  return platform_from_os_name("unknown-unix");
#endif
}

fs::path Paths::join(const fs::path& base, const std::string& name) const {
  if (platform != "windows") return base / name;
  std::string text = base.string();
  if (!text.empty() && text.back() != '\\') text += '\\';
  return fs::path(text + name);
}

fs::path home_from_env(const std::string& platform, const common::Env& env) {
  // macOS and Linux use HOME only. Any other platform tries USERPROFILE, then HOMEDRIVE followed
  // by HOMEPATH (the drive may be empty), then HOME.
  if (platform == "macos" || platform == "linux") return env_get(env, "HOME");
  const std::string profile = env_get(env, "USERPROFILE");
  if (!profile.empty()) return profile;
  const std::string drive = env_get(env, "HOMEDRIVE");
  const std::string home_path = env_get(env, "HOMEPATH");
  if (!home_path.empty()) return drive + home_path;
  return env_get(env, "HOME");
}

Paths compute_paths(const std::string& platform, const common::Env& env, const fs::path& home) {
  Paths p;
  p.platform = platform;
  p.home = home;
  // Joins by p's own platform rule, so the Windows branch and the shared file names below get
  // backslashes.
  const auto j = [&](const fs::path& base, const std::string& name) { return p.join(base, name); };
  if (p.is_macos()) {
    const fs::path support = home / "Library" / "Application Support";
    p.config_dir = support / "TallyGlowZidez";
    p.log_dir = home / "Library" / "Logs" / "TallyGlowZidez";
    p.run_dir = p.config_dir / "run";
    p.install_dir = fs::path("/Applications") / APP_BUNDLE_NAME;
    p.task_name = "TallyGlowZidezSerialService";
  } else if (p.is_linux()) {
    // Each XDG variable is read with a default under the home; for example, home /home/u and no
    // XDG_CONFIG_HOME give config_dir /home/u/.config/TallyGlowZidez.
    const fs::path config_home =
        env_get_nonempty(env, "XDG_CONFIG_HOME", (home / ".config").string());
    const fs::path state_home =
        env_get_nonempty(env, "XDG_STATE_HOME", (home / ".local" / "state").string());
    const fs::path data_home =
        env_get_nonempty(env, "XDG_DATA_HOME", (home / ".local" / "share").string());
    const std::string runtime = env_get(env, "XDG_RUNTIME_DIR");
    p.config_dir = config_home / "TallyGlowZidez";
    p.log_dir = state_home / "TallyGlowZidez" / "logs";
    // The run directory uses XDG_RUNTIME_DIR when it is set; otherwise it sits under the state
    // directory, beside the logs.
    p.run_dir = runtime.empty() ? state_home / "TallyGlowZidez" / "run"
                                : fs::path(runtime) / "TallyGlowZidez" / "run";
    p.install_dir = data_home / "TallyGlowZidez";
    p.systemd_user_dir = config_home / "systemd" / "user";
    p.unit_path = p.systemd_user_dir / SERVICE_NAME;
    p.task_name = SERVICE_LABEL;
  } else {
    // Any platform other than macOS and Linux takes this layout; the home directory is the default
    // for APPDATA and LOCALAPPDATA.
    const fs::path appdata = env_get_nonempty(env, "APPDATA", home.string());
    const fs::path local = env_get_nonempty(env, "LOCALAPPDATA", home.string());
    p.config_dir = j(appdata, "TallyGlowZidez");
    p.log_dir = j(j(local, "TallyGlowZidez"), "logs");
    p.run_dir = j(j(local, "TallyGlowZidez"), "run");
    p.install_dir = j(j(local, "Programs"), "TallyGlowZidezSerial");
    p.task_name = "TallyGlowZidezSerialService";
  }
  // The file names are the same on every platform; only their directories differ.
  p.config_path = j(p.config_dir, "config.json");
  p.pid_path = j(p.run_dir, "serial_service.pid");
  p.ui_pid_path = j(p.run_dir, "tallyglow_ui.pid");
  p.start_lock_path = j(p.run_dir, "service_start.lock");
  p.runtime_lock_path = j(p.run_dir, "service.lock");
  p.app_log_path = j(p.log_dir, "tallyglow.log");
  p.service_log_path = j(p.log_dir, "serial_service.log");
  p.launch_agent_out_path = j(p.log_dir, "launchagent.out.log");
  p.launch_agent_err_path = j(p.log_dir, "launchagent.err.log");
  // Only macOS gets a launch agent file and only Linux gets the systemd paths; both stay empty
  // elsewhere.
  if (p.is_macos()) {
    p.launch_agent_path =
        home / "Library" / "LaunchAgents" / (std::string(LAUNCH_AGENT_LABEL) + ".plist");
  }
  return p;
}

namespace {
std::mutex g_paths_mutex;
std::optional<Paths> g_paths;
}  // namespace

const Paths& paths() {
  std::lock_guard lock(g_paths_mutex);
  // Computed once; later calls return the cached table until set_paths replaces it.
  if (!g_paths) {
    const auto env = common::current_env();
    const std::string platform = current_platform();
    fs::path home = home_from_env(platform, env);
    // Asked only when needed: a hook's start pays for no account lookup.
    if (home.empty()) home = account_home();
    g_paths = compute_paths(platform, env, home);
  }
  return *g_paths;
}

bool has_home() {
  return !paths().home.empty();
}

void set_paths(const Paths& replacement) {
  std::lock_guard lock(g_paths_mutex);
  // Assigns in place, so references from earlier paths() calls now see the new table.
  g_paths = replacement;
}

void ensure_dirs() {
  const Paths& p = paths();
  // This overload of create_directories throws std::filesystem::filesystem_error when a directory
  // cannot be made.
  for (const auto& dir : {p.config_dir, p.log_dir, p.run_dir}) {
    std::filesystem::create_directories(dir);
  }
}

std::string exe_name(const std::string& platform) {
  return (platform == "linux" || platform == "macos") ? "TallyGlow-Zidez" : "TallyGlow-Zidez.exe";
}

std::string ble_helper_exe_name(const std::string& platform) {
  return (platform == "linux" || platform == "macos") ? "TallyGlow-Zidez-BLE-Helper"
                                                      : "TallyGlow-Zidez-BLE-Helper.exe";
}

std::string ble_helper_exe_name() {
  return ble_helper_exe_name(paths().platform);
}

fs::path exe_path(const fs::path& root) {
  const Paths& p = paths();
  if (p.is_macos()) {
    const fs::path inside = root / "Contents" / "MacOS" / "TallyGlow-Zidez";
    std::error_code ec;
    // With the error_code overload, a failed check counts as absent, and the running executable is
    // used instead.
    return fs::exists(inside, ec) ? inside : app_executable();
  }
  return p.join(root, exe_name(p.platform));
}

fs::path app_executable() {
  return running_executable_path();
}

fs::path program_root() {
  const fs::path exe = app_executable();
  // On macOS the executable sits at Bundle.app/Contents/MacOS/name, so three parents up is the
  // bundle.
  if (paths().is_macos()) return exe.parent_path().parent_path().parent_path();
  return exe.parent_path();
}

bool is_installed_in_applications() {
  std::error_code ec;
  // Any error while checking counts as not installed.
  return fs::exists(APPLICATIONS_EXECUTABLE, ec);
}

}  // namespace tallyglow::platform
