#include "manager/install_commands.hpp"

#include <system_error>

#include "common/text.hpp"
#include "hooks/install_serial_hooks.hpp"
#include "hooks/registry.hpp"
#include "manager/autostart.hpp"
#include "manager/fixed_install.hpp"
#include "manager/manager_log.hpp"
#include "manager/service_control.hpp"
#include "platform/paths.hpp"

namespace tallyglow::manager {
namespace fs = std::filesystem;

namespace {

// Only a folder the program made for itself is deleted whole: the platform's install directory,
// or on macOS an application bundle. config.json's install_dir is a file anyone can edit, and a
// home or documents folder named there must never be wiped.
bool is_own_install_folder(const fs::path& root) {
  const platform::Paths& p = platform::paths();
  if (same_directory(root, p.install_dir)) return true;
  return p.is_macos() && root.extension() == ".app";
}

void remove_install_folder() {
  fs::path root;
  try {
    root = installed_root();
  } catch (const std::exception& error) {
    log_event("[WARN] Uninstall could not find the install directory: %s", {error.what()});
    return;
  }
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return;
  if (same_directory(root, running_program_root())) {
    log_event("Uninstall keeps the install directory of the running program. path=%s", {root});
    return;
  }
  if (!is_own_install_folder(root)) {
    log_event("[WARN] Uninstall keeps a directory that is not the program's own. path=%s", {root});
    return;
  }
  fs::remove_all(root, ec);
  log_event("Uninstall removed the install directory. path=%s error=%s",
            {root, ec ? ec.message() : std::string("None")});
}

// Takes the program's hook entries out of every tool that has them, with the usual backups; a
// tool whose file cannot be changed is reported and skipped.
void remove_tool_hooks(const hooks::HookEnvironment& environment, std::ostream& out) {
  for (const auto& adapter : hooks::adapters()) {
    if (!adapter->supported() || !adapter->detect(environment)) continue;
    const Json result = hooks::install_serial_hooks::uninstall_ai_tool(adapter->id(), environment);
    if (result.value("ok", false)) {
      out << "已移除 " << adapter->name() << " 的钩子" << std::endl;
    } else {
      out << "未能移除 " << adapter->name() << " 的钩子：" << result.value("error", "")
          << std::endl;
    }
  }
}

}  // namespace

int install(std::ostream& out) {
  const platform::Paths& p = platform::paths();
  fs::path root;
  Json config;
  try {
    root = copy_install_tree();
    config = write_install_config(root);
  } catch (const std::exception& error) {
    log_event("[ERROR] Install failed: %s", {error.what()});
    out << "固定安装失败：" << error.what() << std::endl;
    return 1;
  }
  out << "正在安装依赖..." << std::endl;  // the built executable has no dependencies to install

  out << "正在配置开机自启..." << std::endl;
  Json autostart;
  try {
    autostart = enable_autostart();
  } catch (const std::exception& error) {  // config.json could not be written
    log_event("[ERROR] Autostart could not be enabled: %s", {error.what()});
    autostart = Json{{"ok", false}, {"mode", "disabled"}, {"stderr", error.what()}};
  }
  if (!autostart.value("ok", false)) {
    out << "创建自启动配置失败。" << std::endl;
    const std::string reason = common::trim(autostart.value("stderr", ""));
    if (!reason.empty()) out << reason << std::endl;
    return 1;
  }

  out << "正在启动 TallyGlow 串口后台服务..." << std::endl;
  if (!start_service_process(config)) {
    out << "后台服务启动失败，请运行 TallyGlow-Zidez start 重试。" << std::endl;
    const std::string reason = last_start_error();
    if (!reason.empty()) out << reason << std::endl;
    return 1;
  }

  out << "安装完成。" << std::endl;
  out << "固定安装目录: " << root.string() << std::endl;
  out << "任务名称: " << (p.is_macos() ? std::string(platform::LAUNCH_AGENT_LABEL) : p.task_name)
      << std::endl;
  out << "自启动方式: " << autostart.value("mode", "") << std::endl;
  out << "后台服务已启动，后续登录系统后会自动启动。" << std::endl;
  if (p.is_linux()) {
    out << "如需在开机后、尚未登录桌面前也启动，请执行：sudo loginctl enable-linger $USER"
        << std::endl;
  }
  return 0;
}

int uninstall(const hooks::HookEnvironment& environment, std::ostream& out) {
  const platform::Paths& p = platform::paths();
  stop_service_process();
  try {
    disable_autostart();
  } catch (const std::exception& error) {
    log_event("[WARN] Uninstall could not record the disabled autostart: %s", {error.what()});
  }
  remove_tool_hooks(environment, out);
  remove_install_folder();
  std::error_code ec;
  fs::remove(p.config_path, ec);
  out << "已删除自启动配置并停止后台服务。" << std::endl;
  out << "日志目录保留不删除：" << std::endl;
  out << p.log_dir.string() << std::endl;
  return 0;
}

}  // namespace tallyglow::manager
