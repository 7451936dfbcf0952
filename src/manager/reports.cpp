/*
 * Builds the manager's reports and the start result. status_snapshot combines config.json, the
 * service's health answer and the autostart state, and falls back on stored settings when the
 * service is down. doctor_snapshot starts from a common head of paths, ports and PID files. It
 * then adds the platform's autostart or Windows query members, the stored command templates, the
 * AI tool scan and recent [PROC] log lines, and on Linux it adds serial-port access with hints.
 * Failing external queries become report values rather than exceptions.
 */
#include "manager/reports.hpp"

#include <system_error>

#include "common/atomic_file.hpp"
#include "common/text.hpp"
#include "hooks/hook_environment.hpp"
#include "hooks/install_serial_hooks.hpp"
#include "manager/autostart.hpp"
#include "manager/fixed_install.hpp"
#include "manager/instance_locks.hpp"
#include "manager/manager_log.hpp"
#include "manager/preserved_settings.hpp"
#include "manager/processes.hpp"
#include "manager/service_control.hpp"
#include "manager/start_lock.hpp"
#include "platform/paths.hpp"
#include "platform/process_locks.hpp"
#include "platform/shell_open.hpp"
#include "platform/user_account.hpp"
#include "service/config_file.hpp"
#include "service/serial_discovery.hpp"
#include "service/serial_ports.hpp"

namespace tallyglow::manager {
namespace fs = std::filesystem;

namespace {

// Used when a start fails without an exception and last_start_error is empty.
constexpr const char* START_FAILED = "服务启动失败。";

// Every process of the program and of the tools that may run it, as JSON records.
constexpr const char* PROCESS_QUERY =
    "Get-CimInstance Win32_Process | Where-Object { ($_.Name -in @('TallyGlow-Zidez.exe', "
    "'python.exe', 'pythonw.exe', 'cmd.exe')) -and ($_.CommandLine -like '*TallyGlow-Zidez*') } | "
    "Select-Object ProcessId,Name,CommandLine | ConvertTo-Json -Compress";

// Returns the stored member as it is, null included; only an absent key gives the fallback.
Json member_or(const Json& config, const char* key, const Json& fallback) {
  const auto found = config.find(key);
  return found != config.end() ? *found : fallback;
}

Json pid_file_record(const fs::path& path) {
  // The path is set first, and the PID record's pid, exists and running are merged beside it.
  Json record = {{"path", path.string()}};
  const Json members = read_pid_file(path).to_json();
  for (const auto& [key, value] : members.items()) record[key] = value;
  return record;
}

Json tools_scan() {
  try {
    return hooks::install_serial_hooks::scan_ai_tools();
  } catch (const std::exception& error) {
    // Keeps the scan's shape of ok, error and tools, so the report always carries a tools list.
    return Json{{"ok", false}, {"error", error.what()}, {"tools", Json::array()}};
  }
}

// The members every platform's report starts with.
Json doctor_head(const Json& config, const std::optional<Json>& health) {
  const platform::Paths& p = platform::paths();
  Json report = Json::object();
  if (p.is_linux() || p.is_macos()) report["platform"] = p.platform;
  report["config_path"] = p.config_path.string();
  report["config"] = config;
  report["service_health"] = health ? *health : Json::object();
  report["ui_url"] = platform::UI_URL;
  report["service_url"] = platform::SERVICE_ENDPOINT;
  // Each probe targets the loopback address with port_is_listening's default timeout.
  report["ui_port_listening"] = port_is_listening("127.0.0.1", platform::UI_PORT);
  report["service_port_listening"] = port_is_listening("127.0.0.1", platform::HTTP_PORT);
  report["ui_pid_file"] = pid_file_record(p.ui_pid_path);
  report["service_pid_file"] = pid_file_record(p.pid_path);
  return report;
}

// The ports that look like the light, by the service's own rules.
Json serial_access_records() {
  Json records = Json::array();
  try {
    // Uses the same filters as the service, so only ports it would treat as the light are checked.
    // An exception keeps the records gathered so far.
    const service::SerialFilters filters = service::configured_serial_filters();
    for (const auto& port : service::list_serial_ports()) {
      if (service::port_is_allowed_tallyglow(port, filters)) {
        records.push_back(serial_access_record(port.device));
      }
    }
  } catch (const std::exception& error) {
    log_event("[WARN] Doctor serial port listing failed: %s", {error.what()});
  }
  return records;
}

void add_windows_members(Json& report) {
  std::string processes_text;
  try {
    processes_text = common::trim(run_hidden({"powershell", "-NoProfile", "-ExecutionPolicy",
                                              "Bypass", "-Command", PROCESS_QUERY},
                                             "doctor.processes", 10.0)
                                      .stdout_text);
  } catch (const std::exception& error) {
    // An error message is not JSON, so parse_process_query below gives an empty list and every
    // count is zero.
    processes_text = error.what();  // not JSON: no processes are counted
  }
  // A code of -1 marks a query that could not be launched. When standard output is empty, the
  // standard error text is reported instead.
  int task_code = -1;
  std::string task_text;
  try {
    const ProcessResult task =
        run_hidden({"schtasks", "/Query", "/TN", platform::paths().task_name, "/V", "/FO", "LIST"},
                   "doctor.task_query", 10.0);
    task_code = task.returncode;
    task_text = common::trim(task.stdout_text);
    if (task_text.empty()) task_text = common::trim(task.stderr_text);
  } catch (const std::exception& error) {
    task_text = error.what();
  }
  const std::optional<std::string> run_value = run_registry_value();
  const Json counts = count_processes(parse_process_query(processes_text));
  for (const auto& [key, value] : counts.items()) report[key] = value;
  report["processes"] = processes_text;
  report["task_query_returncode"] = task_code;
  report["task_query"] = task_text;
  // The code is 0 when the Run registry value was found and 1 when it was not.
  report["run_registry_returncode"] = run_value ? 0 : 1;
  report["run_registry"] = run_value.value_or("");
}

bool is_executable(const fs::path& path) {
  std::error_code ec;
  // Any execute bit counts, and a path that cannot be examined is not executable.
  return fs::is_regular_file(path, ec) &&
         (fs::status(path, ec).permissions() & (fs::perms::owner_exec | fs::perms::group_exec |
                                                fs::perms::others_exec)) != fs::perms::none;
}

}  // namespace

Json status_snapshot() {
  const platform::Paths& p = platform::paths();
  const Json config = service::load_config();
  const std::optional<Json> health = service_health();
  const Json autostart = autostart_status();
  Json summary = Json::object();
  summary["task_name"] = p.is_macos() ? std::string(platform::LAUNCH_AGENT_LABEL) : p.task_name;
  summary["install_dir"] = member_or(config, "install_dir", p.install_dir.string());
  summary["log_file"] = member_or(config, "log_path", p.service_log_path.string());
  summary["autostart"] = autostart;
  summary["service_running"] = health.has_value();
  // With the service down, the stored settings stand in, read leniently. A stored brightness of
  // 150 shows as 100, and a missing buzzer flag shows as true.
  summary["service_health"] =
      health ? *health
             : Json{{"brightness_percent", preserved_brightness(config)},
                    {"buzzer_enabled", preserved_bool(config, "buzzer_enabled", true)},
                    {"buzzer_volume_percent",
                     preserved_percent(config, "buzzer_volume_percent", 100)}};
  return summary;
}

Json start_result() {
  // The default start refreshes the fixed install first, then starts the service with the
  // configuration that pass stored.
  return start_result([] { return start_service_process(ensure_fixed_install()); });
}

Json start_result(const std::function<bool()>& start) {
  bool ok = false;
  std::string error;
  try {
    ok = start();
    if (!ok) error = last_start_error();
  } catch (const std::exception& failure) {
    error = failure.what();
  }
  // The error prefers an exception message, then last_start_error, then START_FAILED. It is empty
  // only on success.
  if (!ok && error.empty()) error = START_FAILED;
  // The snapshot is taken after the attempt, so it shows the state the start left behind.
  return Json{{"ok", ok}, {"error", ok ? "" : error}, {"snapshot", status_snapshot()}};
}

bool open_log_dir() {
  platform::ensure_dirs();
  const platform::Paths& p = platform::paths();
  if (p.is_windows()) {
    // shell_open does not go through run_hidden, so the [PROC] line is written here.
    log_event("[PROC] source=open_log_dir path=%s pid=%s", {p.log_dir, platform::current_pid()});
    platform::shell_open(p.log_dir);
    return true;
  }
  if (p.is_macos()) {
    // Returns true once the opener has run, whatever its exit code. A launch failure, or a run
    // longer than 5 seconds, throws from run_hidden.
    run_hidden({"open", p.log_dir.string()}, "open_log_dir.open", 5.0);
    return true;
  }
  if (p.is_linux()) {
    run_hidden({"xdg-open", p.log_dir.string()}, "open_log_dir.xdg_open", 5.0);
    return true;
  }
  return false;
}

std::vector<std::string> recent_proc_logs(size_t lines) {
  const fs::path& path = platform::paths().app_log_path;
  const std::string text = common::read_text_lenient(path);
  std::vector<std::string> kept;
  for (std::string& line : common::split(text, '\n')) {
    // Drops the carriage return of CRLF lines, so kept lines end cleanly.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (common::contains(line, "[PROC]") || common::contains(line, "Blocked cmd/bat")) {
      kept.push_back(std::move(line));
    }
  }
  // Keeps the newest lines: with 30 matching lines and lines = 20, the first 10 are erased.
  if (kept.size() > lines) kept.erase(kept.begin(), kept.end() - static_cast<long>(lines));
  return kept;
}

Json doctor_snapshot() {
  const platform::Paths& p = platform::paths();
  const Json config = service::load_config();
  const Json scan = tools_scan();
  Json report = doctor_head(config, service_health());
  if (p.is_linux() || p.is_macos()) {
    // The autostart state goes under launch_agent on macOS and systemd_user on Linux; every other
    // platform gets the Windows members.
    report[p.is_macos() ? "launch_agent" : "systemd_user"] = autostart_status();
  } else {
    add_windows_members(report);
  }
  report["hook_send_prefix"] = member_or(config, "send_command_prefix", Json::array());
  report["service_command"] = member_or(config, "service_command", Json::array());
  report["ui_command"] = member_or(config, "ui_command", Json::array());
  report["ai_tools_scan"] = scan;
  report["recent_process_logs"] = recent_proc_logs();
  if (p.is_linux()) {
    const Json access = serial_access_records();
    // brltty is checked whether or not any port lacks access, because its hint stands on its own.
    const bool brltty = brltty_installed(common::current_env());
    report["serial_access"] = access;
    report["brltty_installed"] = brltty;
    report["hints"] = serial_access_hints(access, brltty);
  }
  return report;
}

Json parse_process_query(const std::string& output) {
  const std::optional<Json> parsed = common::parse_json(common::trim(output));
  if (!parsed) return Json::array();
  // ConvertTo-Json gives a bare object for a single process and an array for several, so both
  // become a list. Invalid or scalar output gives an empty list.
  if (parsed->is_array()) return *parsed;
  if (parsed->is_object()) return Json::array({*parsed});
  return Json::array();
}

Json count_processes(const Json& processes) {
  int ui = 0;
  int service = 0;
  // tallyglow_process_count counts every record. The role counts look for " ui" or " service" in
  // the lowercased command line, so "…TallyGlow-Zidez.exe ui" counts as one UI process. A record
  // without a string CommandLine counts for neither role.
  for (const Json& process : processes) {
    std::string command;
    if (process.is_object()) {
      const auto found = process.find("CommandLine");
      if (found != process.end() && found->is_string()) command = found->get<std::string>();
    }
    command = common::to_lower(command);
    if (common::contains(command, " ui")) ++ui;
    if (common::contains(command, " service")) ++service;
  }
  return Json{{"tallyglow_process_count", processes.size()},
              {"ui_process_count", ui},
              {"service_process_count", service},
              {"duplicate_ui_detected", ui > 1},
              {"duplicate_service_detected", service > 1}};
}

Json serial_access_record(const std::string& device) {
  const platform::DeviceAccess access = platform::device_access(device);
  return Json{{"device", device},
              {"exists", access.exists},
              {"group", access.group},
              {"can_read_write", access.can_read_write},
              {"user_in_group", access.user_in_group}};
}

bool brltty_installed(const common::Env& env) {
  std::vector<fs::path> directories;
  // Empty PATH entries are skipped, and /usr/sbin and /sbin are checked even when PATH leaves them
  // out.
  for (const auto& entry : common::split(common::env_get(env, "PATH"), ':')) {
    if (!entry.empty()) directories.emplace_back(entry);
  }
  directories.emplace_back("/usr/sbin");
  directories.emplace_back("/sbin");
  for (const auto& directory : directories) {
    if (is_executable(directory / "brltty")) return true;
  }
  return false;
}

Json serial_access_hints(const Json& access, bool brltty) {
  Json hints = Json::array();
  for (const Json& port : access) {
    // Only ports that exist but cannot be read and written get a hint.
    if (!port.value("exists", false) || port.value("can_read_write", false)) continue;
    const std::string device = port.value("device", "");
    const std::string group = port.value("group", "");
    // A root-owned device gets the udev rule hint. A user already in the group is told to log in
    // again; anyone else is told to join the group first.
    if (group == "root") {
      hints.push_back("串口 " + device +
                      " 只允许 root 读写：请为它添加 udev 规则，把设备组设为 dialout 并允许组读写"
                      "（MODE=\"0660\", GROUP=\"dialout\"），再把当前用户加入 dialout 组。");
    } else if (port.value("user_in_group", false)) {
      hints.push_back("当前用户已在 " + group + " 组中，但本次登录尚未生效，所以还不能读写串口 " +
                      device + "：请注销并重新登录（或重启电脑）。");
    } else {
      hints.push_back("当前用户不在 " + group + " 组中，不能读写串口 " + device +
                      "。请在终端执行：sudo usermod -aG " + group +
                      " $USER；然后注销并重新登录（或重启电脑）。");
    }
  }
  // The brltty hint is added once, after the per-port hints, whenever brltty is found.
  if (brltty) {
    hints.push_back(
        "检测到 brltty（盲文显示服务），它会占用 CH340/CP210x 等 USB "
        "串口芯片。如果不使用盲文显示器，"
        "请在终端执行：sudo apt remove brltty；然后重新插拔灯。");
  }
  return hints;
}

}  // namespace tallyglow::manager
