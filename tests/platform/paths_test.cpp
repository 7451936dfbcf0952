/*
 * Checks how the platform layer turns an OS name into a platform string and derives every per-user
 * directory and file path from a platform, an environment map and a home directory. compute_paths
 * takes the environment as a map, so the tests build the Linux, macOS and Windows layouts on any
 * host. Linux follows the XDG variables, macOS uses Library folders and ignores XDG, and Windows
 * and unrecognised systems use APPDATA and LOCALAPPDATA with the home directory as the fallback.
 */
#include "platform/paths.hpp"

#include <gtest/gtest.h>

namespace tallyglow::platform {
namespace {

TEST(Paths, PlatformNames) {
  // Known names map to fixed lowercase strings, other names are lowercased, and an empty name
  // gives "unknown"; the last check assumes the tests run on Linux.
  EXPECT_EQ(platform_from_os_name("Darwin"), "macos");
  EXPECT_EQ(platform_from_os_name("Windows"), "windows");
  EXPECT_EQ(platform_from_os_name("Linux"), "linux");
  EXPECT_EQ(platform_from_os_name("FreeBSD"), "freebsd");
  EXPECT_EQ(platform_from_os_name(""), "unknown");
  EXPECT_EQ(current_platform(), "linux");
}

TEST(Paths, LinuxDefaultsAndXdgOverrides) {
  // An empty XDG_CONFIG_HOME counts as unset, so config falls back to ~/.config, state (logs and
  // run) to ~/.local/state and install to ~/.local/share.
  const Paths d = compute_paths("linux", {{"XDG_CONFIG_HOME", ""}}, "/home/u");
  EXPECT_EQ(d.config_dir, "/home/u/.config/TallyGlowZidez");
  EXPECT_EQ(d.config_path, "/home/u/.config/TallyGlowZidez/config.json");
  EXPECT_EQ(d.log_dir, "/home/u/.local/state/TallyGlowZidez/logs");
  EXPECT_EQ(d.run_dir, "/home/u/.local/state/TallyGlowZidez/run");
  EXPECT_EQ(d.install_dir, "/home/u/.local/share/TallyGlowZidez");
  EXPECT_EQ(d.systemd_user_dir, "/home/u/.config/systemd/user");
  EXPECT_EQ(d.unit_path, "/home/u/.config/systemd/user/tallyglow-zidez.service");
  // PID files and both locks live under run_dir and both logs under log_dir, each with a fixed
  // file name.
  EXPECT_EQ(d.pid_path, "/home/u/.local/state/TallyGlowZidez/run/serial_service.pid");
  EXPECT_EQ(d.ui_pid_path, "/home/u/.local/state/TallyGlowZidez/run/tallyglow_ui.pid");
  EXPECT_EQ(d.start_lock_path, "/home/u/.local/state/TallyGlowZidez/run/service_start.lock");
  EXPECT_EQ(d.runtime_lock_path, "/home/u/.local/state/TallyGlowZidez/run/service.lock");
  EXPECT_EQ(d.app_log_path, "/home/u/.local/state/TallyGlowZidez/logs/tallyglow.log");
  EXPECT_EQ(d.service_log_path, "/home/u/.local/state/TallyGlowZidez/logs/serial_service.log");
  EXPECT_EQ(d.task_name, "TallyGlow-Zidez");

  // Each variable moves only its own part: XDG_RUNTIME_DIR relocates run_dir alone, and the
  // systemd user directory follows XDG_CONFIG_HOME.
  const Paths x = compute_paths("linux",
                                {{"XDG_CONFIG_HOME", "/x"},
                                 {"XDG_STATE_HOME", "/s"},
                                 {"XDG_DATA_HOME", "/d"},
                                 {"XDG_RUNTIME_DIR", "/run/user/7"}},
                                "/home/u");
  EXPECT_EQ(x.config_dir, "/x/TallyGlowZidez");
  EXPECT_EQ(x.systemd_user_dir, "/x/systemd/user");
  EXPECT_EQ(x.log_dir, "/s/TallyGlowZidez/logs");
  EXPECT_EQ(x.run_dir, "/run/user/7/TallyGlowZidez/run");
  EXPECT_EQ(x.install_dir, "/d/TallyGlowZidez");
}

TEST(Paths, MacOS) {
  // XDG is ignored here; run_dir sits inside the Application Support config directory, and
  // install_dir is a fixed absolute path independent of home.
  const Paths m = compute_paths("macos", {{"XDG_CONFIG_HOME", "/ignored"}}, "/Users/u");
  EXPECT_EQ(m.config_dir, "/Users/u/Library/Application Support/TallyGlowZidez");
  EXPECT_EQ(m.log_dir, "/Users/u/Library/Logs/TallyGlowZidez");
  EXPECT_EQ(m.run_dir, "/Users/u/Library/Application Support/TallyGlowZidez/run");
  EXPECT_EQ(m.install_dir, "/Applications/TallyGlow-Zidez.app");
  EXPECT_EQ(m.launch_agent_path,
            "/Users/u/Library/LaunchAgents/com.quillmark.tallyglowlight.plist");
  EXPECT_EQ(m.launch_agent_out_path, "/Users/u/Library/Logs/TallyGlowZidez/launchagent.out.log");
  EXPECT_EQ(m.task_name, "TallyGlowZidezSerialService");
}

TEST(Paths, WindowsWithAndWithoutAppData) {
  // Parts are joined with backslashes; config goes under the roaming APPDATA, and logs, run files
  // and the install directory go under LOCALAPPDATA.
  const Paths w = compute_paths("windows",
                                {{"APPDATA", "C:\\Users\\u\\AppData\\Roaming"},
                                 {"LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local"}},
                                "C:\\Users\\u");
  EXPECT_EQ(w.config_path.string(), "C:\\Users\\u\\AppData\\Roaming\\TallyGlowZidez\\config.json");
  EXPECT_EQ(w.log_dir.string(), "C:\\Users\\u\\AppData\\Local\\TallyGlowZidez\\logs");
  EXPECT_EQ(w.run_dir.string(), "C:\\Users\\u\\AppData\\Local\\TallyGlowZidez\\run");
  EXPECT_EQ(w.install_dir.string(), "C:\\Users\\u\\AppData\\Local\\Programs\\TallyGlowZidezSerial");
  EXPECT_EQ(w.pid_path.string(),
            "C:\\Users\\u\\AppData\\Local\\TallyGlowZidez\\run\\serial_service.pid");
  EXPECT_EQ(w.task_name, "TallyGlowZidezSerialService");

  // Without either variable, both roots fall back to the home directory, and home itself comes
  // from USERPROFILE on Windows.
  const Paths bare = compute_paths("windows", {}, "C:\\Users\\u");
  EXPECT_EQ(bare.config_dir.string(), "C:\\Users\\u\\TallyGlowZidez");
  EXPECT_EQ(bare.log_dir.string(), "C:\\Users\\u\\TallyGlowZidez\\logs");
  EXPECT_EQ(bare.install_dir.string(), "C:\\Users\\u\\Programs\\TallyGlowZidezSerial");
  EXPECT_EQ(home_from_env("windows", {{"USERPROFILE", "C:\\Users\\u"}}), "C:\\Users\\u");
}

TEST(Paths, OtherSystemsGetTheWindowsLayout) {
  // A system that is neither linux nor macos gets the Windows variables, layout and task name.
  const Paths b = compute_paths("freebsd", {{"APPDATA", "/a"}, {"LOCALAPPDATA", "/l"}}, "/home/u");
  EXPECT_EQ(b.config_dir, "/a/TallyGlowZidez");
  EXPECT_EQ(b.install_dir, "/l/Programs/TallyGlowZidezSerial");
  EXPECT_EQ(b.task_name, "TallyGlowZidezSerialService");
}

TEST(Paths, ExecutableNames) {
  // Only the windows platform adds the .exe suffix.
  EXPECT_EQ(exe_name("linux"), "TallyGlow-Zidez");
  EXPECT_EQ(exe_name("windows"), "TallyGlow-Zidez.exe");
  EXPECT_EQ(ble_helper_exe_name("windows"), "TallyGlow-Zidez-BLE-Helper.exe");
  EXPECT_EQ(ble_helper_exe_name("macos"), "TallyGlow-Zidez-BLE-Helper");
  EXPECT_EQ(std::string(APP_VERSION), "v1.1.4");
  EXPECT_FALSE(app_executable().empty());
}

}  // namespace
}  // namespace tallyglow::platform
