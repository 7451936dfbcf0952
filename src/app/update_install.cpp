/*
 * Runs an online update as four replaceable steps held in UpdateSteps: fetch the check record,
 * download the package, launch a platform updater script, then exit. install_update drives them in
 * that order and stops early when the check failed or nothing newer exists.
 * install_update_reporting feeds the same steps through an UpdateProgress. Each launcher writes
 * its script beside the package in the private update directory and starts it detached, after
 * which exit_for_update ends this process.
 */
#include "app/update_install.hpp"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include "app/app_log.hpp"
#include "app/update_check.hpp"
#include "app/update_download.hpp"
#include "app/update_progress.hpp"
#include "app/update_scripts.hpp"
#include "common/atomic_file.hpp"
#include "common/text.hpp"
#include "manager/fixed_install.hpp"
#include "manager/processes.hpp"
#include "manager/service_control.hpp"
#include "platform/paths.hpp"
#include "platform/private_dir.hpp"
#include "platform/process_locks.hpp"
#include "platform/shell_open.hpp"
#include "service/config_file.hpp"

namespace tallyglow::app {

namespace fs = std::filesystem;
using common::Json;

namespace {

constexpr const char* LAUNCH_SOURCE = "update";

// The update directory (where the download lives), checked to be this user's own.
fs::path script_directory(const fs::path& file) {
  // This is the package's own directory, so scripts and logs live beside the download; a failing
  // privacy check becomes UpdateLaunchError.
  const fs::path dir = fs::absolute(file).parent_path();
  try {
    platform::ensure_private_directory(dir);
  } catch (const std::exception& failure) {
    throw UpdateLaunchError("更新目录不安全或无法创建：" + std::string(failure.what()));
  }
  return dir;
}

void write_script(const fs::path& path, const std::string& text, bool executable) {
  try {
    common::write_file_atomically(path, text);
    // owner_all with replace leaves only the owner's read, write and execute bits, mode 0700; the
    // Windows scripts pass false and keep their default permissions.
    if (executable) fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
  } catch (const std::exception& failure) {
    throw UpdateLaunchError("无法写入更新脚本：" + std::string(failure.what()));
  }
}

// Starts "/bin/sh <script>" in a session of its own, streams on the null device.
void start_shell_script(const fs::path& script) {
  try {
    manager::popen_hidden({"/bin/sh", script.string()}, LAUNCH_SOURCE, std::nullopt, true);
  } catch (const std::exception& failure) {
    throw UpdateLaunchError("无法启动更新脚本：" + std::string(failure.what()));
  }
}

// The fixed install's directory as its configuration records it.
fs::path configured_install_dir(const Json& config) {
  const auto found = config.find("install_dir");
  const auto* text = found == config.end() ? nullptr : found->get_ptr<const std::string*>();
  // A missing, non-string or empty "install_dir" falls back to the platform's default directory.
  if (text != nullptr && !text->empty()) return *text;
  return platform::paths().install_dir;
}

// `path` made absolute with links resolved (as far as it exists).
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  const fs::path canonical = fs::weakly_canonical(fs::absolute(path), ec);
  // If resolving fails, the plain absolute path is used; the Windows target comparison puts both
  // of its sides through this.
  return ec ? fs::absolute(path) : canonical;
}

long long own_pid() {
  return platform::current_pid();
}

void start_exit_for_update() {
  // Detached, so install_update can return its record while this thread sleeps and then ends the
  // process.
  std::thread([] { exit_for_update(); }).detach();
}

void launch_platform_update_script(const fs::path& file, const std::string& version,
                                   const std::string& digest) {
  const platform::Paths& p = platform::paths();
  if (p.is_linux()) return launch_linux_update_script(file, version, digest);
  if (p.is_macos()) return launch_macos_update_script(file, version, digest);
  launch_update_script(file, version, digest);
}

}  // namespace

UpdateSteps platform_update_steps(std::function<Json()> fetch_manifest,
                                  std::function<DownloadedPackage(const Json& package)> download) {
  return UpdateSteps{std::move(fetch_manifest), std::move(download), launch_platform_update_script,
                     start_exit_for_update};
}

Json install_update(const UpdateSteps& steps) {
  const Json check = steps.fetch_manifest();
  // A failed or not-configured check is returned unchanged, and nothing is downloaded.
  if (check.value("ok", false) != true) return check;
  if (check.value("update_available", false) != true) {
    Json record{{"ok", true}, {"update_available", false}, {"message", "当前已是最新版本。"}};
    // Check members are copied only under keys the record lacks, so its own ok, update_available
    // and message win, while version, URL and package details are kept.
    for (const auto& [key, value] : check.items()) {
      if (!record.contains(key)) record[key] = value;
    }
    return record;
  }
  const std::string version = check.value("latest_version", "");
  // package defaults to {}, which download_update_package refuses for lacking a url.
  const auto [file, digest] = steps.download(check.value("package", Json::object()));
  // Launch comes first, so a launch failure throws before any exit is scheduled and the program
  // keeps running.
  steps.launch(file, version, digest);
  steps.exit_later();
  return Json{{"ok", true},         {"update_available", true},
              {"restarting", true}, {"latest_version", version},
              {"sha256", digest},   {"message", "更新包已下载，程序即将重启并完成替换。"}};
}

Json install_update_reporting(UpdateProgress& progress) {
  UpdateSteps steps = platform_update_steps(
      [] { return fetch_update_manifest(); },
      [&progress](const Json& package) {
        DownloadObserver observer;
        observer.bytes = [&progress](std::uint64_t received, std::uint64_t total) {
          progress.downloading(received, total);
        };
        observer.verifying = [&progress] { progress.verifying(); };
        return download_update_package(package, 60.0, observer);
      });
  // The launch step is wrapped so progress shows the install phase just before the script starts;
  // the original launcher is moved into the closure.
  steps.launch = [&progress, launch = std::move(steps.launch)](
                     const fs::path& file, const std::string& version, const std::string& digest) {
    progress.installing();
    launch(file, version, digest);
  };
  try {
    Json record = install_update(steps);
    // Only the up-to-date outcome finishes the progress; after a launch it stays at installing
    // until the process exits.
    if (record.value("restarting", false) != true) progress.finish();
    return record;
  } catch (const std::exception& failure) {
    progress.fail(update_error_message(failure));
    throw;
  } catch (...) {
    progress.fail("在线更新失败。");
    throw;
  }
}

void launch_linux_update_script(const fs::path& file, const std::string& version,
                                const std::string& digest) {
  // The digest check comes before any file or script is written.
  if (common::trim(digest).empty()) throw UpdateLaunchError("Linux 更新包缺少 sha256 校验值。");
  const fs::path dir = script_directory(file);
  // ensure_fixed_install supplies the config naming the install directory, whose executable path
  // becomes the script's target.
  const Json config = manager::ensure_fixed_install();
  const fs::path install_dir = configured_install_dir(config);
  const fs::path target = platform::exe_path(install_dir);
  const fs::path script = dir / LINUX_UPDATE_SCRIPT;
  const fs::path log = dir / LINUX_UPDATE_LOG;
  LinuxUpdateValues values;
  values.current_pid = own_pid();
  values.source = fs::absolute(file).string();
  values.target = target.string();
  values.install_dir = install_dir.string();
  values.expected_hash = common::to_lower(common::trim(digest));
  values.version = version;
  values.log_path = log.string();
  values.service_name = platform::SERVICE_NAME;
  // The script is written atomically and made executable before /bin/sh starts it; the event is
  // logged only after a successful start.
  write_script(script, linux_update_script(values), true);
  start_shell_script(script);
  log_event("Linux updater launched. target=%s version=%s script=%s log=%s",
            {target.string(), version, script.string(), log.string()});
}

void launch_macos_update_script(const fs::path& file, const std::string& version,
                                const std::string& digest) {
  if (common::trim(digest).empty()) throw UpdateLaunchError("macOS 更新包缺少 sha256 校验值。");
  const fs::path dir = script_directory(file);
  const Json config = manager::ensure_fixed_install();
  fs::path target = configured_install_dir(config);
  // When the configured directory is not an app bundle, the bundle is found by climbing three
  // levels from the standard executable path: X.app/Contents/MacOS/exe gives X.app.
  if (!common::ends_with(target.filename().string(), ".app")) {
    target = fs::path(platform::APPLICATIONS_EXECUTABLE).parent_path().parent_path().parent_path();
  }
  const fs::path script = dir / MACOS_UPDATE_SCRIPT;
  const fs::path log = dir / MACOS_UPDATE_LOG;
  MacosUpdateValues values;
  values.current_pid = own_pid();
  values.source = fs::absolute(file).string();
  values.target = target.string();
  values.expected_hash = common::to_lower(common::trim(digest));
  values.version = version;
  values.log_path = log.string();
  write_script(script, macos_update_script(values), true);
  start_shell_script(script);
  log_event("macOS updater launched. target=%s version=%s script=%s log=%s",
            {target.string(), version, script.string(), log.string()});
}

void launch_update_script(const fs::path& file, const std::string& version,
                          const std::string& digest) {
  // Downloaded code runs only after its digest matched: the script checks the download and every
  // installed copy against it, so a package without one is refused here as on the other systems.
  if (common::trim(digest).empty()) throw UpdateLaunchError("Windows 更新包缺少 sha256 校验值。");
  const fs::path dir = script_directory(file);
  // Unlike on Linux and macOS, the configuration is only loaded here, not passed through
  // ensure_fixed_install.
  const fs::path install_dir = configured_install_dir(service::load_config());
  const fs::path configured_target = resolved(platform::exe_path(install_dir));
  const fs::path current_target = resolved(manager::running_executable());
  WindowsUpdateValues values;
  // The running executable is always a target; the configured one is added only when its resolved
  // path differs, so one file is never listed twice.
  values.targets.push_back(current_target.string());
  if (configured_target != current_target) values.targets.push_back(configured_target.string());
  const fs::path script = dir / WINDOWS_UPDATE_SCRIPT;
  const fs::path launcher = dir / WINDOWS_UPDATE_LAUNCHER;
  const fs::path log = dir / WINDOWS_UPDATE_LOG;
  values.current_pid = own_pid();
  values.source = fs::absolute(file).string();
  values.install_dir = install_dir.string();
  values.version = version;
  values.expected_hash = common::to_lower(common::trim(digest));
  values.log_path = log.string();
  write_script(script, windows_update_script(values), false);
  write_script(launcher, windows_update_launcher(script.string()), false);
  // The launcher is opened through the shell first. Only if that throws is PowerShell started
  // directly on the script, and only a second failure is reported.
  try {
    platform::shell_open(launcher);
  } catch (const std::exception&) {
    try {
      manager::popen_hidden(
          {"powershell", "-NoProfile", "-ExecutionPolicy", "Bypass", "-File", script.string()},
          LAUNCH_SOURCE, std::nullopt, true);
    } catch (const std::exception& failure) {
      throw UpdateLaunchError("无法启动更新脚本：" + std::string(failure.what()));
    }
  }
  log_event("Updater launched. target=%s version=%s script=%s launcher=%s log=%s",
            {values.targets.front(), version, script.string(), launcher.string(), log.string()});
}

[[noreturn]] void exit_for_update() {
  // The pause gives the returned record time to be delivered before the service and this process
  // stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  try {
    manager::stop_service_process();
  } catch (...) {
    // The control panel ends in any case; the updater no longer needs it.
  }
  // std::_Exit ends the process at once, without destructors, atexit handlers or stream flushing.
  std::_Exit(0);
}

}  // namespace tallyglow::app
