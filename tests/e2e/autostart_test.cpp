// Autostart against recording stand-ins for systemctl, launchctl and schtasks: what is run, in
// which order, what is reported and what config.json says afterwards - for the Linux unit, and
// for the macOS and Windows flows, which run their platform-neutral steps here too.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "manager/autostart.hpp"
#include "manager/autostart_text.hpp"
#include "platform/user_account.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "support/tool_standins.hpp"

namespace tallyglow::testing {
namespace {
namespace fs = std::filesystem;
using common::Json;
using Calls = std::vector<std::string>;

// Fixture for the autostart tests. Members are built before the constructor body runs, so `tools`
// already exists when PATH is pointed at its directory. Every systemctl, launchctl or schtasks
// call made by the manager functions in this process then resolves there and is recorded in
// `tools.calls()`.
class AutostartTest : public ::testing::Test {
 protected:
  // PATH changes for this test only.
  ScopedEnv process_env;
  AutostartTest() { process_env.set("PATH", tools.path_env()); }

  // Reads through `platform::paths()`, not `home.paths()`, so after a test calls
  // `platform::set_paths` for macOS or Windows it reads the config.json at the switched location.
  Json stored() const { return Json::parse(read_text(platform::paths().config_path)); }
  // Always the Linux unit path from the temporary home, whatever `set_paths` later switches to.
  std::string unit() const { return home.paths().unit_path.string(); }

  TempHome home;
  ToolStandIns tools{home.root() / "bin"};
};

TEST_F(AutostartTest, LinuxEnableStatusDisable) {
  // A clean enable reports ok with the mode and unit path, plus the last call's output, which is
  // empty here because the recorded tools were given no answer.
  const Json enabled = manager::enable_autostart();
  EXPECT_EQ(enabled, (Json{{"ok", true},
                           {"mode", "systemd_user"},
                           {"unit", unit()},
                           {"stdout", ""},
                           {"stderr", ""}}));
  // The order matters: the reload must come before `enable --now` so that systemd sees the unit
  // just written.
  EXPECT_EQ(tools.calls(), (Calls{"systemctl --user daemon-reload",
                                  "systemctl --user enable --now tallyglow-zidez.service"}));
  const Json config = stored();
  EXPECT_EQ(config["autostart_mode"], "systemd_user");
  // The unit file must match `user_unit_text` byte for byte when that is built from the stored
  // config, so the file and config.json's service_command and working directory cannot drift
  // apart.
  EXPECT_EQ(read_text(unit()),
            manager::user_unit_text(manager::command_parts(config, "service_command"),
                                    manager::autostart_working_directory(config)));
  // The ExecStart line is the first word of the stored service_command followed by `service
  // --background`.
  EXPECT_NE(
      read_text(unit()).find("\nExecStart=" + config["service_command"][0].get<std::string>() +
                             " service --background\n"),
      std::string::npos);

  tools.clear_calls();
  // `answer` sets the exit code and stdout for calls that match the tool and subcommand. Exit 0
  // with "enabled" reads as enabled.
  tools.answer("systemctl", "is-enabled", 0, "enabled\n");
  EXPECT_EQ(manager::autostart_status(),
            (Json{{"enabled", true}, {"mode", "systemd_user"}, {"unit", unit()}}));
  EXPECT_EQ(tools.calls(), (Calls{"systemctl --user is-enabled tallyglow-zidez.service"}));
  // Exit 1 reads as not enabled and mode "disabled", even though config.json still says
  // systemd_user.
  tools.answer("systemctl", "is-enabled", 1, "disabled\n");
  EXPECT_EQ(manager::autostart_status(),
            (Json{{"enabled", false}, {"mode", "disabled"}, {"unit", unit()}}));

  tools.clear_calls();
  EXPECT_EQ(manager::disable_autostart(),
            (Json{{"ok", true}, {"mode", "disabled"}, {"unit", unit()}}));
  // Disable runs the enable steps in reverse: stop and disable the service, then reload once the
  // unit is removed.
  EXPECT_EQ(tools.calls(), (Calls{"systemctl --user disable --now tallyglow-zidez.service",
                                  "systemctl --user daemon-reload"}));
  EXPECT_FALSE(fs::exists(unit()));
  EXPECT_EQ(stored()["autostart_mode"], "disabled");

  tools.clear_calls();
  EXPECT_FALSE(manager::autostart_status()["enabled"]);
  // `tools.calls()` was cleared just before, so it only stays empty if this status call ran no
  // tool.
  EXPECT_TRUE(tools.calls().empty());  // no unit, nothing to ask
}

// Each case makes one systemctl subcommand fail. The calls must stop at the failing one, and the
// report carries that call's stdout and stderr with the surrounding space and newline trimmed ("
// out of enable\n" becomes "out of enable").
TEST_F(AutostartTest, LinuxFailedCallsReportTheLastOne) {
  const struct {
    std::string failing;
    Calls calls;
  } cases[] = {
      {"daemon-reload", {"systemctl --user daemon-reload"}},
      {"enable",
       {"systemctl --user daemon-reload", "systemctl --user enable --now tallyglow-zidez.service"}},
  };
  for (const auto& c : cases) {
    tools.clear_calls();
    tools.answer("systemctl", c.failing, 1, " out of " + c.failing + "\n",
                 "Failed to connect to bus\n");
    const Json result = manager::enable_autostart();
    EXPECT_EQ(result, (Json{{"ok", false},
                            {"mode", "disabled"},
                            {"unit", unit()},
                            {"stdout", "out of " + c.failing},
                            {"stderr", "Failed to connect to bus"}}));
    EXPECT_EQ(tools.calls(), c.calls);
    EXPECT_EQ(stored()["autostart_mode"], "disabled");
    EXPECT_TRUE(fs::exists(unit()));  // a failed enable leaves the unit it wrote
    // Resets the failing subcommand to exit 0; without this, the next case's daemon-reload would
    // still fail and `enable` would never be reached.
    tools.answer("systemctl", c.failing, 0);
  }
}

TEST_F(AutostartTest, LinuxWithoutSystemctl) {
  // PATH names a directory that is never created, so no systemctl can be found at all.
  process_env.set("PATH", (home.root() / "empty").string());
  const Json result = manager::enable_autostart();
  EXPECT_FALSE(result["ok"]);
  EXPECT_EQ(result["mode"], "disabled");
  // The report still has to explain itself through a non-empty stderr, even though no process ran.
  EXPECT_FALSE(result["stderr"].get<std::string>().empty());
  EXPECT_FALSE(manager::autostart_status()["enabled"]);
  // Disable still succeeds without systemctl and leaves no unit behind.
  EXPECT_TRUE(manager::disable_autostart()["ok"]);
  EXPECT_FALSE(fs::exists(unit()));
}

TEST_F(AutostartTest, DisableWhenNothingWasEnabled) {
  // With nothing enabled, disable runs no tool and creates no config file.
  EXPECT_EQ(manager::disable_autostart(),
            (Json{{"ok", true}, {"mode", "disabled"}, {"unit", unit()}}));
  EXPECT_TRUE(tools.calls().empty());
  EXPECT_FALSE(fs::exists(home.paths().config_path));  // no config file is made

  write_text(home.paths().config_path, "{\n  \"brightness_percent\": 40\n}\n");
  EXPECT_TRUE(manager::disable_autostart()["ok"]);
  // With a config file present, disable adds autostart_mode and keeps every key already there.
  EXPECT_EQ(stored(), (Json{{"brightness_percent", 40}, {"autostart_mode", "disabled"}}));
}

TEST_F(AutostartTest, MacOSRefusesOutsideApplicationsAndDisablesTheAgent) {
  // The refusal checked below depends on the /Applications executable being absent on this
  // machine, so the test stops early if it exists.
  ASSERT_FALSE(fs::exists(platform::APPLICATIONS_EXECUTABLE));
  const platform::Paths mac = platform::compute_paths("macos", home.env(), home.root() / "home");
  // Switches the process-wide paths to the macOS layout inside the temporary home. `stored()` and
  // the manager functions follow this switch, but `unit()` does not.
  platform::set_paths(mac);
  const std::string plist = mac.launch_agent_path.string();
  EXPECT_EQ(
      manager::enable_autostart(),
      (Json{{"ok", false},
            {"mode", "disabled"},
            {"plist", plist},
            {"stderr", "请先将 TallyGlow-Zidez.app 拖入 /Applications 后再开启登录自启动。"}}));
  EXPECT_FALSE(fs::exists(plist));
  EXPECT_EQ(stored()["autostart_mode"], "disabled");
  EXPECT_EQ(manager::autostart_status(),
            (Json{{"enabled", false}, {"mode", "disabled"}, {"plist", plist}}));

  // Writes the plist directly, skipping the /Applications check; status then reports enabled from
  // the plist alone.
  manager::write_launch_agent(stored());
  EXPECT_EQ(manager::autostart_status(),
            (Json{{"enabled", true}, {"mode", "launch_agent"}, {"plist", plist}}));
  EXPECT_EQ(manager::disable_autostart(),
            (Json{{"ok", true}, {"mode", "disabled"}, {"plist", plist}}));
  const std::string domain = "gui/" + std::to_string(platform::current_uid());
  // The call list was never cleared in this test, so enable and both status calls ran no tool.
  // Disable runs bootout in the user's gui domain, then unload -w, on the plist path.
  EXPECT_EQ(tools.calls(),
            (Calls{"launchctl bootout " + domain + " " + plist, "launchctl unload -w " + plist}));
  EXPECT_FALSE(fs::exists(plist));
}

TEST_F(AutostartTest, WindowsTaskThenRunValueFallback) {
  const fs::path root = home.root();
  // Only APPDATA and LOCALAPPDATA are given; the Windows paths are computed from them and the home
  // folder.
  const platform::Paths windows = platform::compute_paths(
      "windows",
      {{"APPDATA", (root / "roaming").string()}, {"LOCALAPPDATA", (root / "local").string()}},
      root / "home");
  platform::set_paths(windows);

  EXPECT_EQ(manager::enable_autostart(), (Json{{"ok", true}, {"mode", "task_scheduler"}}));
  const Json config = stored();
  EXPECT_EQ(config["autostart_mode"], "task_scheduler");
  // Enable is a single schtasks call. Its /TR argument is the stored service_command rendered as
  // one Windows command string.
  EXPECT_EQ(
      tools.calls(),
      (Calls{"schtasks /Create /TN TallyGlowZidezSerialService /SC ONLOGON /TR " +
             manager::command_to_windows_string(manager::command_parts(config, "service_command")) +
             " /RL LIMITED /F"}));
  EXPECT_EQ(manager::autostart_status(), (Json{{"enabled", true}, {"mode", "task_scheduler"}}));

  // schtasks refused, and no Run value can be written here either: nothing is enabled and the
  // stored mode stays that of the earlier task.
  tools.answer("schtasks", "/Create", 1, "", "ERROR: Access is denied.");
  EXPECT_EQ(manager::enable_autostart(), (Json{{"ok", false}, {"mode", "disabled"}}));
  EXPECT_EQ(stored()["autostart_mode"], "task_scheduler");

  // A stored Run value mode whose value is gone reads as disabled and is not rewritten.
  write_text(windows.config_path, "{\"autostart_mode\": \"hkcu_run\"}");
  // The stored mode is hkcu_run, but status reports disabled and leaves config.json as it was.
  EXPECT_EQ(manager::autostart_status(), (Json{{"enabled", false}, {"mode", "disabled"}}));
  EXPECT_EQ(stored()["autostart_mode"], "hkcu_run");

  tools.clear_calls();
  EXPECT_EQ(manager::disable_autostart(), (Json{{"ok", true}, {"mode", "disabled"}}));
  // Disable deletes the scheduled task by name with /F.
  EXPECT_EQ(tools.calls(), (Calls{"schtasks /Delete /TN TallyGlowZidezSerialService /F"}));
  EXPECT_EQ(stored()["autostart_mode"], "disabled");
}

}  // namespace
}  // namespace tallyglow::testing
