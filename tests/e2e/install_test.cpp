// The management commands as a user runs them, in a temporary home with a recording systemctl:
// install, status, doctor and uninstall, and the status and doctor records of a machine where
// nothing runs.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/json.hpp"
#include "manager/reports.hpp"
#include "manager/start_lock.hpp"
#include "platform/paths.hpp"
#include "platform/spawn.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "support/tool_standins.hpp"

namespace tallyglow::testing {
namespace {
namespace fs = std::filesystem;
using common::Json;
using Calls = std::vector<std::string>;

// Returns the member names in the order `items()` yields them. The expected lists below are in
// output order, not sorted, so comparing against them checks order as well as names.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> names;
  for (const auto& [key, value] : object.items()) names.push_back(key);
  return names;
}

// Fixture for the management commands run as child processes. `process_env` only affects manager
// calls made inside this test process.
class ManagementCommandsTest : public ::testing::Test {
 protected:
  // PATH changes for this test only.
  ScopedEnv process_env;
  // An empty ports list means the service and doctor see no serial device unless a test writes
  // one.
  ManagementCommandsTest() { write_text(ports, "[]"); }

  // Environment for child processes: the temporary home's variables, PATH pointing at the recorded
  // tools, and the ports file. Tests call `env()` for each process.
  common::Env env() const {
    common::Env e = home.env();
    e["PATH"] = tools.path_env();
    e["TALLYGLOW_SERIAL_PORTS_FILE"] = ports.string();
    return e;
  }
  // Runs one command and expects exit 0 and a single JSON record ending "}\n"; the parsed record
  // is returned even when those checks fail.
  Json run_json(const std::string& command) const {
    const ProcessResult result = run_app({command}, env());
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_TRUE(result.out.ends_with("}\n")) << result.out;
    return Json::parse(result.out);
  }

  TempHome home;
  ToolStandIns tools{home.root() / "bin"};
  fs::path ports = home.root() / "ports.json";
  fs::path settings = home.root() / "home" / ".claude" / "settings.json";
};

TEST_F(ManagementCommandsTest, InstallStatusDoctorUninstall) {
  const std::string original = read_text(test_data("hooks/claude_user_settings.json"));
  write_text(settings, original);
  // The hook is installed first so that uninstall later has hooks to remove and backups to make.
  ASSERT_EQ(run_app({"hook", "install", "claude"}, env()).exit_code, 0);
  // The hook install asked the installed Claude Code (the stand-in) for its version.
  EXPECT_EQ(tools.calls(), Calls{"claude --version"});
  // Cleared so the next check sees only the install's systemctl calls.
  tools.clear_calls();

  const ProcessResult installed = run_app({"install"}, env());
  ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
  const std::string install_dir = home.paths().install_dir.string();
  EXPECT_EQ(installed.out,
            "正在安装依赖...\n"
            "正在配置开机自启...\n"
            "正在启动 TallyGlow 串口后台服务...\n"
            "安装完成。\n"
            "固定安装目录: " +
                install_dir +
                "\n"
                "任务名称: TallyGlow-Zidez\n"
                "自启动方式: systemd_user\n"
                "后台服务已启动，后续登录系统后会自动启动。\n"
                "如需在开机后、尚未登录桌面前也启动，请执行：sudo loginctl enable-linger $USER\n");
  const std::string unit = read_text(home.paths().unit_path);
  // The unit runs the copy in the fixed install directory and uses that directory as its working
  // directory.
  EXPECT_NE(unit.find("\nWorkingDirectory=" + install_dir + "\nExecStart=" + install_dir +
                      "/TallyGlow-Zidez service --background\n"),
            std::string::npos)
      << unit;
  EXPECT_EQ(tools.calls(), (Calls{"systemctl --user daemon-reload",
                                  "systemctl --user enable --now tallyglow-zidez.service"}));
  // Checked from the test process against the service that install started.
  EXPECT_TRUE(manager::service_is_running());
  // The build puts the BLE helper beside the executable; the install takes it along.
  EXPECT_TRUE(fs::exists(home.paths().install_dir / platform::ble_helper_exe_name()));

  // Makes the is-enabled query inside `status` report enabled.
  tools.answer("systemctl", "is-enabled", 0, "enabled\n");
  const Json status = run_json("status");
  EXPECT_EQ(keys(status), (std::vector<std::string>{"ok", "app_version", "service", "hooks",
                                                    "recent_logs", "sound_settings"}));
  EXPECT_EQ(status["app_version"], "v1.1.4");
  EXPECT_EQ(keys(status["service"]),
            (std::vector<std::string>{"task_name", "install_dir", "log_file", "autostart",
                                      "service_running", "service_health"}));
  EXPECT_EQ(status["service"]["task_name"], "TallyGlow-Zidez");
  EXPECT_EQ(status["service"]["install_dir"], install_dir);
  EXPECT_EQ(status["service"]["autostart"], (Json{{"enabled", true},
                                                  {"mode", "systemd_user"},
                                                  {"unit", home.paths().unit_path.string()}}));
  EXPECT_TRUE(status["service"]["service_running"]);
  EXPECT_TRUE(status["service"]["service_health"]["ok"]);
  // An empty object: the hooks installed earlier do not show up under this key.
  EXPECT_EQ(status["hooks"], Json::object());
  EXPECT_TRUE(status["sound_settings"]["ok"]);

  const Json doctor = run_json("doctor");
  EXPECT_EQ(
      keys(doctor),
      (std::vector<std::string>{
          "platform", "config_path", "config", "service_health", "ui_url", "service_url",
          "ui_port_listening", "service_port_listening", "ui_pid_file", "service_pid_file",
          "systemd_user", "hook_send_prefix", "service_command", "ui_command", "ai_tools_scan",
          "recent_process_logs", "serial_access", "brltty_installed", "hints"}));
  EXPECT_EQ(doctor["platform"], "linux");
  EXPECT_TRUE(doctor["service_port_listening"]);
  EXPECT_TRUE(doctor["service_pid_file"]["running"]);
  EXPECT_TRUE(doctor["systemd_user"]["enabled"]);
  EXPECT_EQ(doctor["service_command"],
            Json::array({install_dir + "/TallyGlow-Zidez", "service", "--background"}));
  // Index 1 of the scan is Claude Code, installed by the hook install above.
  EXPECT_TRUE(doctor["ai_tools_scan"]["tools"][1]["installed"]);  // Claude Code
  // The systemctl calls made by install were logged with source autostart.systemctl, and doctor
  // reports them.
  EXPECT_NE(doctor["recent_process_logs"].dump().find("source=autostart.systemctl"),
            std::string::npos);
  EXPECT_NE(read_text(home.paths().app_log_path).find("[INFO] Doctor mode invoked. pid="),
            std::string::npos);

  tools.clear_calls();
  const ProcessResult removed = run_app({"uninstall"}, env());
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  // Uninstall reports the hook removal first, then autostart removal, and finally names the log
  // directory it keeps.
  EXPECT_EQ(removed.out,
            "已移除 Claude Code 的钩子\n"
            "已删除自启动配置并停止后台服务。\n"
            "日志目录保留不删除：\n" +
                home.paths().log_dir.string() + "\n");
  // Only the disable and reload calls run; the answer for is-enabled set earlier does not add a
  // status query here.
  EXPECT_EQ(tools.calls(), (Calls{"systemctl --user disable --now tallyglow-zidez.service",
                                  "systemctl --user daemon-reload"}));
  EXPECT_FALSE(manager::service_is_running());
  EXPECT_FALSE(fs::exists(home.paths().unit_path));
  // The install directory and config go, but both logs stay.
  EXPECT_FALSE(fs::exists(home.paths().install_dir));
  EXPECT_FALSE(fs::exists(home.paths().config_path));
  EXPECT_TRUE(fs::exists(home.paths().app_log_path));
  EXPECT_TRUE(fs::exists(home.paths().service_log_path));
  EXPECT_EQ(read_text(settings), original);
  int backups = 0;
  for (const auto& entry : fs::directory_iterator(settings.parent_path())) {
    backups += entry.path().filename().string().starts_with("settings.json.tallyglow-backup-");
  }
  // Settings files are backed up with the prefix "settings.json.tallyglow-backup-", one per
  // change.
  EXPECT_EQ(backups, 2);  // one from the install, one from the removal
}

// A tool file that cannot be changed (here: it is immutable) is reported and skipped;
// the rest of the uninstall goes on and it still ends 0.
TEST_F(ManagementCommandsTest, UninstallSkipsAToolItCannotChange) {
  write_text(settings, read_text(test_data("hooks/claude_user_settings.json")));
  ASSERT_EQ(run_app({"hook", "install", "claude"}, env()).exit_code, 0);
  const std::string installed = read_text(settings);
  // Returns true only when chattr exits 0, so a file system without the immutable flag skips the
  // test instead of failing it.
  const auto chattr = [&](const char* flag) {
    return run_process({"/usr/bin/chattr", flag, settings.string()}, env()).exit_code == 0;
  };
  if (!chattr("+i")) GTEST_SKIP() << "the file system cannot make a file immutable";
  const ProcessResult removed = run_app({"uninstall"}, env());
  // The flag is cleared right after the uninstall, before any check, so the temporary home can
  // still be removed when a later check fails.
  ASSERT_TRUE(chattr("-i"));
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_TRUE(removed.out.starts_with("未能移除 Claude Code 的钩子：")) << removed.out;
  EXPECT_NE(removed.out.find(settings.string()), std::string::npos) << removed.out;
  EXPECT_NE(removed.out.find("\n已删除自启动配置并停止后台服务。\n"), std::string::npos);
  // The immutable file keeps the installed hooks, while the install directory and config are still
  // removed.
  EXPECT_EQ(read_text(settings), installed);
  EXPECT_FALSE(fs::exists(home.paths().install_dir));
  EXPECT_FALSE(fs::exists(home.paths().config_path));
}

// config.json names the install folder, and anyone can edit it: a folder that is not the
// program's own is never deleted. Nothing installed at all is fine too.
TEST_F(ManagementCommandsTest, UninstallDeletesOnlyTheProgramsOwnFolder) {
  // Uninstall with nothing installed still exits 0 and prints only the autostart and log lines.
  const ProcessResult bare = run_app({"uninstall"}, env());
  EXPECT_EQ(bare.exit_code, 0);
  EXPECT_EQ(bare.out, "已删除自启动配置并停止后台服务。\n日志目录保留不删除：\n" +
                          home.paths().log_dir.string() + "\n");
  EXPECT_FALSE(fs::exists(home.paths().config_path));

  const fs::path precious = home.root() / "home" / "Documents";
  write_text(precious / "thesis.txt", "years of work");
  // config.json names a user folder as install_dir. The file must survive the uninstall, while
  // config.json itself is removed.
  write_text(home.paths().config_path, Json{{"install_dir", precious.string()}}.dump());
  EXPECT_EQ(run_app({"uninstall"}, env()).exit_code, 0);
  EXPECT_EQ(read_text(precious / "thesis.txt"), "years of work");
  EXPECT_FALSE(fs::exists(home.paths().config_path));
}

TEST_F(ManagementCommandsTest, StatusWithoutConfigOrService) {
  // Values reported as service_health when no service answers and config.json gives nothing
  // usable.
  const Json fallback = {
      {"brightness_percent", 100}, {"buzzer_enabled", true}, {"buzzer_volume_percent", 100}};
  Json status = run_json("status");
  EXPECT_EQ(
      status["service"],
      (Json{{"task_name", "TallyGlow-Zidez"},
            {"install_dir", home.paths().install_dir.string()},
            {"log_file", home.paths().service_log_path.string()},
            {"autostart",
             {{"enabled", false}, {"mode", "disabled"}, {"unit", home.paths().unit_path.string()}}},
            {"service_running", false},
            {"service_health", fallback}}));
  EXPECT_EQ(status["recent_logs"], "");
  // There is no unit file, so status makes no systemctl call.
  EXPECT_TRUE(tools.calls().empty());  // no unit: systemctl is not asked

  // Each key falls back on its own: "abc" is not a usable brightness, so it reads as 100, while
  // the valid buzzer values 30 and false are kept.
  write_text(
      home.paths().config_path,
      R"({"brightness_percent": "abc", "buzzer_enabled": false, "buzzer_volume_percent": 30})");
  status = run_json("status");
  EXPECT_EQ(status["service"]["service_health"], (Json{{"brightness_percent", 100},
                                                       {"buzzer_enabled", false},
                                                       {"buzzer_volume_percent", 30}}));
}

TEST_F(ManagementCommandsTest, DoctorKeepsADeadControlPanelsPidFile) {
  // The child exits at once and is reaped by waitpid, so its pid names a process that is no longer
  // running.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  write_text(home.paths().ui_pid_path, std::to_string(child));
  const fs::path device = home.root() / "ttyACM7";
  write_text(device, "");
  // Lists one serial device, an empty regular file that the test can read and write, with a vid
  // and pid.
  write_text(ports,
             R"([{"device": ")" + device.string() +
                 R"(", "description": "USB JTAG/serial debug unit", "vid": 12346, "pid": 4097}])");

  const Json doctor = run_json("doctor");
  EXPECT_EQ(doctor["ui_pid_file"], (Json{{"path", home.paths().ui_pid_path.string()},
                                         {"pid", child},
                                         {"exists", true},
                                         {"running", false}}));
  EXPECT_TRUE(fs::exists(home.paths().ui_pid_path));
  // With no service pid file, pid is null and both flags are false.
  EXPECT_EQ(doctor["service_pid_file"], (Json{{"path", home.paths().pid_path.string()},
                                              {"pid", nullptr},
                                              {"exists", false},
                                              {"running", false}}));
  EXPECT_EQ(doctor["config"], Json::object());
  EXPECT_EQ(doctor["service_health"], Json::object());
  EXPECT_FALSE(doctor["service_port_listening"]);
  EXPECT_EQ(doctor["hook_send_prefix"], Json::array());
  // The device from the ports file is reported as readable and writable, since the test owns it.
  ASSERT_EQ(doctor["serial_access"].size(), 1u);
  EXPECT_EQ(doctor["serial_access"][0]["device"], device.string());
  EXPECT_TRUE(doctor["serial_access"][0]["can_read_write"]);
  EXPECT_FALSE(doctor["brltty_installed"]);
  EXPECT_EQ(doctor["hints"], Json::array());
}

// The start button's record: the start's own reason, or a fixed text when it gave none, and the
// summary taken after the attempt.
TEST_F(ManagementCommandsTest, StartResultReasons) {
  // The in-process start report checks the service through the recorded tools.
  process_env.set("PATH", tools.path_env());
  // A start that returns false without a reason gets the fixed error text.
  Json result = manager::start_result([] { return false; });
  EXPECT_EQ(result["ok"], false);
  EXPECT_EQ(result["error"], "服务启动失败。");
  EXPECT_EQ(result["snapshot"]["service_running"], false);

  // An exception's message becomes the error.
  result = manager::start_result([]() -> bool { throw std::runtime_error("disk full"); });
  EXPECT_EQ(result["error"], "disk full");

  // A successful start reports an empty error string.
  result = manager::start_result([] { return true; });
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["error"], "");
}

TEST_F(ManagementCommandsTest, OpenLogDirRunsTheDesktopsOpener) {
  process_env.set("PATH", tools.path_env());
  // Opening the log directory creates it first, then hands it to xdg-open.
  EXPECT_TRUE(manager::open_log_dir());
  EXPECT_TRUE(fs::is_directory(home.paths().log_dir));
  EXPECT_EQ(tools.calls(), (Calls{"xdg-open " + home.paths().log_dir.string()}));

  const platform::Paths mac = platform::compute_paths("macos", home.env(), home.root() / "home");
  // With macOS paths the opener is `open`, given the macOS log directory.
  platform::set_paths(mac);
  tools.clear_calls();
  EXPECT_TRUE(manager::open_log_dir());
  EXPECT_EQ(tools.calls(), (Calls{"open " + mac.log_dir.string()}));

  process_env.set("PATH", (home.root() / "empty").string());  // no opener at all: the caller hears
  // With no opener on PATH the spawn error reaches the caller instead of returning false.
  EXPECT_THROW(manager::open_log_dir(), platform::SpawnError);
}

}  // namespace
}  // namespace tallyglow::testing
