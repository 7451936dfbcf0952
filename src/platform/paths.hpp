#pragma once
// Where every per-user file of the program lives, and the fixed names it registers with the
// operating system. All values are pure functions of (platform, environment, home directory), so
// the Windows, macOS and Linux columns are all checked on any machine; the running process
// computes them once at start (`paths()`).
#include <filesystem>
#include <string>

#include "common/env.hpp"

namespace tallyglow::platform {

inline constexpr const char* APP_VERSION = "v1.1.4";

inline constexpr int HTTP_PORT = 18792;
inline constexpr int UI_PORT = 18793;
inline constexpr const char* SERVICE_ENDPOINT = "http://127.0.0.1:18792/health";
inline constexpr const char* SHUTDOWN_ENDPOINT = "http://127.0.0.1:18792/shutdown";
inline constexpr const char* UI_URL = "http://127.0.0.1:18793";

inline constexpr int START_LOCK_STALE_SECONDS = 90;
inline constexpr int START_WAIT_SECONDS = 30;
inline constexpr unsigned CREATE_NO_WINDOW = 0x08000000;
inline constexpr unsigned DETACHED_PROCESS = 0x00000008;
inline constexpr unsigned ERROR_ALREADY_EXISTS = 183;

inline constexpr const char* SERVICE_LABEL = "TallyGlow-Zidez";
inline constexpr const char* SERVICE_NAME = "tallyglow-zidez.service";
inline constexpr const char* LAUNCH_AGENT_LABEL = "com.quillmark.tallyglowlight";
inline constexpr const char* APP_BUNDLE_NAME = "TallyGlow-Zidez.app";
inline constexpr const char* UI_MUTEX_NAME = "Local\\TallyGlowZidezSerial_UI";
inline constexpr const char* SERVICE_MUTEX_NAME = "Local\\TallyGlowZidezSerial_Service";
inline constexpr const char* RUN_REG_PATH =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* RUN_REG_SUBKEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* APPLICATIONS_EXECUTABLE =
    "/Applications/TallyGlow-Zidez.app/Contents/MacOS/TallyGlow-Zidez";

// Maps an operating-system name: "darwin" -> "macos", "windows" -> "windows", "" -> "unknown",
// anything else lower-cased as it is ("linux").
std::string platform_from_os_name(const std::string& os_name);
// The platform this program was built for.
std::string current_platform();

// Every per-user directory and file. Windows paths use backslashes even when computed elsewhere.
struct Paths {
  std::string platform;  // "linux", "macos", "windows" or another system's name
  std::filesystem::path home;
  std::filesystem::path config_dir;
  std::filesystem::path log_dir;
  std::filesystem::path run_dir;
  std::filesystem::path install_dir;
  std::filesystem::path config_path;
  std::filesystem::path pid_path;
  std::filesystem::path ui_pid_path;
  std::filesystem::path start_lock_path;
  std::filesystem::path runtime_lock_path;
  std::filesystem::path app_log_path;
  std::filesystem::path service_log_path;
  std::filesystem::path launch_agent_out_path;
  std::filesystem::path launch_agent_err_path;
  std::filesystem::path systemd_user_dir;
  std::filesystem::path unit_path;
  std::filesystem::path launch_agent_path;
  std::string task_name;

  bool is_macos() const { return platform == "macos"; }
  bool is_linux() const { return platform == "linux"; }
  bool is_windows() const { return platform == "windows"; }
  // Joins path pieces with the platform's separator.
  std::filesystem::path join(const std::filesystem::path& base, const std::string& name) const;
};

// The home directory as the platform's conventions give it (HOME; USERPROFILE on Windows); empty
// when the environment names none.
std::filesystem::path home_from_env(const std::string& platform, const common::Env& env);

// The home directory that the system's account database records for this process's user
// (getpwuid_r), or empty when there is none.
std::filesystem::path account_home();

// The paths table for one platform, environment and home directory.
Paths compute_paths(const std::string& platform, const common::Env& env,
                    const std::filesystem::path& home);

// This process's paths, computed on first use from the real environment; the home is the
// environment's, else the account database's. When neither names one, `home` is empty and every
// other path is relative: callers must check `has_home()` and refuse to run.
const Paths& paths();
// Whether this process has a home directory to keep its files under.
bool has_home();
// Replaces this process's paths (tests point the program at a temporary home).
void set_paths(const Paths& replacement);

// Creates the configuration, log and run directories with their parents.
void ensure_dirs();

// Executable and helper names.
std::string exe_name(const std::string& platform);
std::string ble_helper_exe_name(const std::string& platform);
std::string ble_helper_exe_name();
// The app executable inside install root `root` (macOS: the bundle's executable when present,
// otherwise the running executable).
std::filesystem::path exe_path(const std::filesystem::path& root);
// The running executable's resolved path.
std::filesystem::path app_executable();
// The directory the running program counts as its own tree (macOS: the app bundle).
std::filesystem::path program_root();
bool is_installed_in_applications();

}  // namespace tallyglow::platform
