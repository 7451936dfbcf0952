#include "manager/autostart.hpp"

#include <system_error>
#include <vector>

#include "common/atomic_file.hpp"
#include "common/text.hpp"
#include "manager/autostart_text.hpp"
#include "manager/fixed_install.hpp"
#include "manager/manager_log.hpp"
#include "manager/processes.hpp"
#include "platform/paths.hpp"
#include "platform/process_locks.hpp"
#include "platform/run_registry.hpp"
#include "platform/user_account.hpp"
#include "service/config_file.hpp"

namespace tallyglow::manager {
namespace fs = std::filesystem;

namespace {

constexpr const char* REFUSED_OUTSIDE_APPLICATIONS =
    "请先将 TallyGlow-Zidez.app 拖入 /Applications 后再开启登录自启动。";

bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

void remove_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// A systemctl or launchctl call: one that cannot be started or that runs over its time counts as
// failed, with the reason as its error output.
ProcessResult run_tool(const std::vector<std::string>& args, const std::string& source,
                       double timeout_seconds) {
  try {
    ProcessResult result = run_hidden(args, source, timeout_seconds);
    result.stdout_text = common::trim(result.stdout_text);
    result.stderr_text = common::trim(result.stderr_text);
    return result;
  } catch (const std::exception& error) {
    return {1, "", error.what()};
  }
}

ProcessResult systemctl(const std::vector<std::string>& args, double timeout_seconds = 10.0) {
  std::vector<std::string> command = {"systemctl", "--user"};
  command.insert(command.end(), args.begin(), args.end());
  return run_tool(command, "autostart.systemctl", timeout_seconds);
}

ProcessResult launchctl(const std::vector<std::string>& args, double timeout_seconds) {
  std::vector<std::string> command = {"launchctl"};
  command.insert(command.end(), args.begin(), args.end());
  return run_tool(command, "autostart.launchctl", timeout_seconds);
}

std::string gui_domain() {
  return "gui/" + std::to_string(platform::current_uid());
}

// Stores the mode in config.json; the enabling step already wrote the rest of the record.
void store_mode(const std::string& mode) {
  service::update_config([&](Json& config) { config["autostart_mode"] = mode; });
}

// After a disable: a config file that holds anything says "disabled"; a missing or empty one
// stays as it is.
void store_disabled() {
  if (service::load_config().empty()) return;
  store_mode("disabled");
}

std::string stored_mode() {
  const Json config = service::load_config();
  const auto found = config.find("autostart_mode");
  const auto* text = found != config.end() ? found->get_ptr<const std::string*>() : nullptr;
  return text != nullptr ? *text : "disabled";
}

Json enable_linux(const Json& config) {
  const fs::path unit = write_user_unit(config);
  ProcessResult result = systemctl({"daemon-reload"});
  if (result.returncode == 0) result = systemctl({"enable", "--now", platform::SERVICE_NAME});
  const bool ok = result.returncode == 0;
  return Json{{"ok", ok},
              {"mode", ok ? "systemd_user" : "disabled"},
              {"unit", unit.string()},
              {"stdout", result.stdout_text},
              {"stderr", result.stderr_text}};
}

Json enable_macos(const Json& config) {
  const fs::path plist = platform::paths().launch_agent_path;
  if (!platform::is_installed_in_applications()) {
    return Json{{"ok", false},
                {"mode", "disabled"},
                {"plist", plist.string()},
                {"stderr", REFUSED_OUTSIDE_APPLICATIONS}};
  }
  write_launch_agent(config);
  launchctl({"bootout", gui_domain(), plist.string()}, 5.0);
  ProcessResult result = launchctl({"bootstrap", gui_domain(), plist.string()}, 10.0);
  if (result.returncode != 0) result = launchctl({"load", "-w", plist.string()}, 10.0);
  const bool ok = result.returncode == 0;
  return Json{{"ok", ok},
              {"mode", ok ? "launch_agent" : "disabled"},
              {"plist", plist.string()},
              {"stdout", result.stdout_text},
              {"stderr", result.stderr_text}};
}

Json enable_windows(const Json& config) {
  if (create_task(config) == 0) {
    store_mode("task_scheduler");
    return Json{{"ok", true}, {"mode", "task_scheduler"}};
  }
  if (create_run_registry(config) == 0) {
    store_mode("hkcu_run");
    return Json{{"ok", true}, {"mode", "hkcu_run"}};
  }
  return Json{{"ok", false}, {"mode", "disabled"}};
}

}  // namespace

fs::path write_user_unit(const Json& config) {
  const platform::Paths& p = platform::paths();
  fs::create_directories(p.unit_path.parent_path());
  fs::create_directories(p.log_dir);
  common::write_file_atomically(p.unit_path,
                                user_unit_text(command_parts(config, "service_command"),
                                               autostart_working_directory(config)));
  return p.unit_path;
}

fs::path write_launch_agent(const Json& config) {
  const platform::Paths& p = platform::paths();
  fs::create_directories(p.launch_agent_path.parent_path());
  fs::create_directories(p.log_dir);
  common::write_file_atomically(p.launch_agent_path,
                                launch_agent_payload(command_parts(config, "service_command"),
                                                     autostart_working_directory(config), p));
  return p.launch_agent_path;
}

int create_task(const Json& config) {
  const platform::Paths& p = platform::paths();
  const std::string text = command_to_windows_string(command_parts(config, "service_command"));
  log_event("Creating scheduled task %s command=%s", {p.task_name, text});
  try {
    return run_hidden(create_task_args(p.task_name, text), "create_task").returncode == 0 ? 0 : 1;
  } catch (const std::exception&) {
    return 1;  // schtasks could not be started: the Run value takes over
  }
}

int create_run_registry(const Json& config) {
  const std::string text = command_to_windows_string(command_parts(config, "service_command"));
  log_event("[PROC] source=create_run_registry value=%s pid=%s", {text, platform::current_pid()});
  std::string error;
  if (platform::set_user_registry_value(platform::RUN_REG_SUBKEY, platform::paths().task_name, text,
                                        error)) {
    return 0;
  }
  log_event("[WARN] Run registry value not written: %s", {error});
  return 1;
}

void delete_task() {
  try {
    run_hidden({"schtasks", "/Delete", "/TN", platform::paths().task_name, "/F"}, "delete_task");
  } catch (const std::exception&) {
  }
}

void delete_run_registry() {
  log_event("[PROC] source=delete_run_registry pid=%s", {platform::current_pid()});
  platform::delete_user_registry_value(platform::RUN_REG_SUBKEY, platform::paths().task_name);
}

std::optional<std::string> run_registry_value() {
  return platform::user_registry_value(platform::RUN_REG_SUBKEY, platform::paths().task_name);
}

Json enable_autostart() {
  const Json config = write_install_config(installed_root());
  const platform::Paths& p = platform::paths();
  if (!p.is_linux() && !p.is_macos()) return enable_windows(config);
  Json result;
  try {
    result = p.is_linux() ? enable_linux(config) : enable_macos(config);
  } catch (const std::exception& error) {
    // The unit or the agent could not be written.
    result = Json{{"ok", false}, {"mode", "disabled"}};
    result[p.is_linux() ? "unit" : "plist"] =
        (p.is_linux() ? p.unit_path : p.launch_agent_path).string();
    result["stdout"] = "";
    result["stderr"] = error.what();
  }
  const auto* mode = result["mode"].get_ptr<const std::string*>();
  store_mode(mode != nullptr ? *mode : "disabled");
  return result;
}

Json disable_autostart() {
  const platform::Paths& p = platform::paths();
  Json result = {{"ok", true}, {"mode", "disabled"}};
  if (p.is_linux()) {
    const bool present = file_exists(p.unit_path);
    if (present) systemctl({"disable", "--now", platform::SERVICE_NAME});
    remove_file(p.unit_path);
    if (present) systemctl({"daemon-reload"});
    result["unit"] = p.unit_path.string();
  } else if (p.is_macos()) {
    if (file_exists(p.launch_agent_path)) {
      launchctl({"bootout", gui_domain(), p.launch_agent_path.string()}, 5.0);
      launchctl({"unload", "-w", p.launch_agent_path.string()}, 5.0);
      remove_file(p.launch_agent_path);
    }
    result["plist"] = p.launch_agent_path.string();
  } else {
    delete_task();
    delete_run_registry();
  }
  store_disabled();
  return result;
}

Json autostart_status() {
  const platform::Paths& p = platform::paths();
  if (p.is_linux()) {
    const bool enabled = file_exists(p.unit_path) &&
                         systemctl({"is-enabled", platform::SERVICE_NAME}, 5.0).returncode == 0;
    return Json{{"enabled", enabled},
                {"mode", enabled ? "systemd_user" : "disabled"},
                {"unit", p.unit_path.string()}};
  }
  if (p.is_macos()) {
    const bool enabled = file_exists(p.launch_agent_path);
    return Json{{"enabled", enabled},
                {"mode", enabled ? "launch_agent" : "disabled"},
                {"plist", p.launch_agent_path.string()}};
  }
  const std::string stored = stored_mode();
  const bool task_present = stored == "task_scheduler";
  const bool run_value = run_registry_value().has_value();
  const bool enabled = task_present || run_value;
  const std::string mode = task_present ? "task_scheduler" : run_value ? "hkcu_run" : "disabled";
  if (enabled && mode != stored) {
    try {
      store_mode(mode);
    } catch (const std::exception& error) {  // the report stands; the record follows next time
      log_event("[WARN] Autostart mode not recorded: %s", {error.what()});
    }
  }
  return Json{{"enabled", enabled}, {"mode", mode}};
}

}  // namespace tallyglow::manager
