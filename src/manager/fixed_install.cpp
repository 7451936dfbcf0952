#include "manager/fixed_install.hpp"

#include <atomic>
#include <mutex>
#include <system_error>

#include "common/text.hpp"
#include "manager/manager_log.hpp"
#include "manager/preserved_settings.hpp"
#include "manager/start_lock.hpp"
#include "platform/paths.hpp"
#include "platform/process_locks.hpp"
#include "service/config_file.hpp"

namespace tallyglow::manager {
namespace fs = std::filesystem;
using common::Json;

namespace {

std::mutex g_running_mutex;
std::optional<fs::path> g_running_replacement;
std::atomic<bool> g_exe_update_skipped{false};
std::function<bool()> g_service_probe;  // guarded by g_running_mutex

bool service_answers(double probe_timeout_seconds) {
  std::function<bool()> probe;
  {
    std::lock_guard lock(g_running_mutex);
    probe = g_service_probe;
  }
  return probe ? probe() : service_is_running(probe_timeout_seconds);
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

// A permission error or a file held open by another process (Windows sharing violations).
bool is_permission_or_lock(const std::error_code& ec) {
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
      ec == std::errc::text_file_busy || ec == std::errc::device_or_resource_busy) {
    return true;
  }
#if defined(_WIN32)
  // ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION
  if (ec.category() == std::system_category()) {
    return ec.value() == 5 || ec.value() == 32 || ec.value() == 33;
  }
#endif
  return false;
}

// Copies `source` over `target` with its permission bits and modification time. The copy is made
// in a temporary file beside the target and renamed over it, so a reader (or a running copy of
// the target) never sees a half-written file.
void copy_replacing(const fs::path& source, const fs::path& target) {
  static std::atomic<unsigned> serial{0};
  const fs::path temp = target.parent_path() /
                        ("." + target.filename().string() + ".tmp-" +
                         std::to_string(platform::current_pid()) + "-" + std::to_string(++serial));
  try {
    fs::copy_file(source, temp, fs::copy_options::overwrite_existing);
    fs::permissions(temp, fs::status(source).permissions(), fs::perm_options::replace);
    fs::last_write_time(temp, fs::last_write_time(source));
    fs::rename(temp, target);
  } catch (...) {
    std::error_code ec;
    fs::remove(temp, ec);
    throw;
  }
}

// Copies the running executable into the install directory, unless the service runs from it.
void update_installed_exe(const fs::path& current, const fs::path& target,
                          double probe_timeout_seconds) {
  if (service_answers(probe_timeout_seconds)) {
    log_event("Fixed install copy skipped because service is running. current=%s target=%s",
              {current, target});
    return;
  }
  try {
    copy_replacing(current, target);
    log_event("Fixed install EXE updated. current=%s target=%s", {current, target});
  } catch (const fs::filesystem_error& error) {
    g_exe_update_skipped = true;
    const char* format =
        is_permission_or_lock(error.code())
            ? "Fixed install EXE update skipped due to permission/lock. current=%s target=%s "
              "exists=%s error=%s"
            : "Fixed install EXE update skipped due to OS error. current=%s target=%s exists=%s "
              "error=%s";
    log_event(format, {current, target, path_exists(target), error.what()});
  }
}

std::vector<std::string> command(const std::string& exe, std::initializer_list<const char*> rest) {
  std::vector<std::string> parts{exe};
  parts.insert(parts.end(), rest.begin(), rest.end());
  return parts;
}

std::string templates_text(const Json& config, const char* key) {
  const auto found = config.find(key);
  const auto* text = found != config.end() ? found->get_ptr<const std::string*>() : nullptr;
  return text != nullptr ? *text : std::string();
}

}  // namespace

bool same_directory(const fs::path& a, const fs::path& b) {
  std::error_code ec_a;
  std::error_code ec_b;
  const fs::path resolved_a = fs::weakly_canonical(a, ec_a);
  const fs::path resolved_b = fs::weakly_canonical(b, ec_b);
  return !ec_a && !ec_b && resolved_a == resolved_b;
}

fs::path running_executable() {
  {
    std::lock_guard lock(g_running_mutex);
    if (g_running_replacement) return *g_running_replacement;
  }
  return platform::app_executable();
}

fs::path running_program_root() {
  const fs::path exe = running_executable();
  if (platform::paths().is_macos()) return exe.parent_path().parent_path().parent_path();
  return exe.parent_path();
}

void set_running_executable(const std::optional<fs::path>& replacement) {
  std::lock_guard lock(g_running_mutex);
  g_running_replacement = replacement;
}

void set_service_running_probe(std::function<bool()> probe) {
  std::lock_guard lock(g_running_mutex);
  g_service_probe = std::move(probe);
}

bool install_exe_update_skipped() {
  return g_exe_update_skipped;
}

fs::path installed_root() {
  const Json config = service::load_config();
  const auto stored = config.find("install_dir");
  const auto* text = stored != config.end() ? stored->get_ptr<const std::string*>() : nullptr;
  if (text != nullptr && !text->empty() && path_exists(*text)) return *text;
  const fs::path& install_dir = platform::paths().install_dir;
  if (path_exists(install_dir)) return install_dir;
  return running_program_root();
}

Json create_command_templates(const fs::path& target_root) {
  const platform::Paths& p = platform::paths();
  fs::path exe;
  std::string entry_mode;
  if (p.is_macos()) {
    exe = platform::is_installed_in_applications() ? fs::path(platform::APPLICATIONS_EXECUTABLE)
                                                   : running_executable();
    // A bare executable outside an app bundle is started the same way, as a binary.
    entry_mode = common::contains(exe.string(), ".app/Contents/MacOS/") ? "app" : "binary";
  } else if (p.is_linux()) {
    const fs::path installed = platform::exe_path(target_root);
    exe = path_exists(installed) ? installed : running_executable();
    entry_mode = "binary";
  } else {
    const fs::path installed = platform::exe_path(target_root);
    exe = (!g_exe_update_skipped && path_exists(installed)) ? installed : running_executable();
    entry_mode = "exe";
  }
  const std::string text = exe.string();
  Json templates = Json::object();
  templates["entry_mode"] = entry_mode;
  templates["app_executable"] = text;
  templates["ui_command"] = command(text, {"ui"});
  templates["service_command"] = command(text, {"service", "--background"});
  templates["send_command_prefix"] = command(text, {"send"});
  return templates;
}

Json write_install_config(const fs::path& target_root) {
  const platform::Paths& p = platform::paths();
  const Json templates = create_command_templates(target_root);
  Json stored;
  service::update_config([&](Json& config) {
    const Json existing = config;
    const auto kept = [&](const char* key, const Json& fallback) {
      return existing.contains(key) ? existing.at(key) : fallback;
    };
    config["task_name"] = p.task_name;
    config["install_dir"] = target_root.string();
    config["log_dir"] = p.log_dir.string();
    config["log_path"] = p.service_log_path.string();
    config["pid_path"] = p.pid_path.string();
    config["autostart_mode"] = kept("autostart_mode", "unknown");
    config["ui_port"] = platform::UI_PORT;
    config["service_port"] = platform::HTTP_PORT;
    config["brightness_percent"] = preserved_brightness(existing);
    config["buzzer_enabled"] = preserved_bool(existing, "buzzer_enabled", true);
    config["buzzer_volume_percent"] = preserved_percent(existing, "buzzer_volume_percent", 100);
    config["transport_mode"] = preserved_transport(existing);
    config["ble_device_name_prefix"] = kept("ble_device_name_prefix", "TallyGlow-Zidez");
    config["ble_device_address"] = kept("ble_device_address", "");
    for (const auto& [key, value] : templates.items()) config[key] = value;
    stored = config;
  });
  return stored;
}

fs::path copy_install_tree(double probe_timeout_seconds) {
  g_exe_update_skipped = false;
  platform::ensure_dirs();
  const platform::Paths& p = platform::paths();
  const fs::path root = running_program_root();
  if (p.is_macos()) return root;  // the app bundle stays where the user put it
  if (same_directory(root, p.install_dir)) return root;
  fs::create_directories(p.install_dir);
  const fs::path current = running_executable();
  const fs::path target = platform::exe_path(p.install_dir);
  if (!same_file(current, target)) update_installed_exe(current, target, probe_timeout_seconds);
  ensure_ble_helper_exe(p.install_dir);
  ensure_ble_helper_exe(current.parent_path());
  return p.install_dir;
}

Json ensure_fixed_install(double probe_timeout_seconds) {
  const fs::path root = copy_install_tree(probe_timeout_seconds);
  Json config = write_install_config(root);
  log_event("Fixed install ensured. install_dir=%s app_executable=%s",
            {root, templates_text(config, "app_executable")});
  return config;
}

std::optional<fs::path> find_ble_helper() {
  const platform::Paths& p = platform::paths();
  const std::string name = platform::ble_helper_exe_name();
  const fs::path root = running_program_root();
  for (const fs::path& candidate :
       {p.join(running_executable().parent_path(), name), p.join(p.install_dir, name),
        p.join(p.join(root, "dist"), name), p.join(root, name)}) {
    if (path_exists(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> ensure_ble_helper_exe(const std::optional<fs::path>& target_dir) {
  const std::optional<fs::path> source = find_ble_helper();
  if (!source) return std::nullopt;
  const platform::Paths& p = platform::paths();
  const std::string name = platform::ble_helper_exe_name();
  std::vector<fs::path> targets;
  if (target_dir) targets.push_back(p.join(*target_dir, name));
  targets.push_back(p.join(running_executable().parent_path(), name));
  targets.push_back(p.join(p.install_dir, name));

  std::optional<std::string> last_error;
  for (const fs::path& target : targets) {
    try {
      if (same_file(*source, target)) return target;
      if (path_exists(target) && fs::file_size(*source) == fs::file_size(target)) return target;
      fs::create_directories(target.parent_path());
      copy_replacing(*source, target);
      if (path_exists(target)) {
        log_event("BLE helper ready at %s (from %s)", {target, *source});
        return target;
      }
    } catch (const std::exception& error) {
      last_error = error.what();
      log_event("BLE helper copy failed. target=%s error=%s", {target, error.what()});
    }
  }
  if (!path_exists(*source)) return std::nullopt;
  if (last_error) log_event("BLE helper using bundled source directly: %s", {*source});
  return source;
}

}  // namespace tallyglow::manager
