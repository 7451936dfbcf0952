#include "ui/run_ui.hpp"

#include <chrono>
#include <exception>
#include <iostream>
#include <system_error>
#include <thread>

#include "app/app_log.hpp"
#include "hooks/registry.hpp"
#include "manager/instance_locks.hpp"
#include "platform/paths.hpp"
#include "platform/process_locks.hpp"
#include "platform/stop_signals.hpp"
#include "ui/browser.hpp"
#include "ui/control_panel.hpp"

namespace tallyglow::ui {
namespace {

using app::log_event;

constexpr int MUTEX_WAIT_TRIES = 20;
constexpr auto MUTEX_WAIT_STEP = std::chrono::milliseconds(100);
constexpr auto BROWSER_DELAY = std::chrono::milliseconds(500);
// Time for a request to read everything: slow clients are cut off after it.
constexpr auto READ_TIMEOUT = std::chrono::milliseconds(5000);

// Removes the PID file when the panel ends normally.
class PidFileGuard {
 public:
  explicit PidFileGuard(std::filesystem::path path) : path_(std::move(path)) {}
  ~PidFileGuard() { manager::remove_pid_file(path_); }
  PidFileGuard(const PidFileGuard&) = delete;
  PidFileGuard& operator=(const PidFileGuard&) = delete;

 private:
  std::filesystem::path path_;
};

void repair_hook_sources() {
  try {
    const auto repaired = hooks::repair_missing_hook_sources(hooks::process_hook_environment());
    std::string ids;
    for (const std::string& id : repaired) ids += (ids.empty() ? "" : ",") + id;
    if (!ids.empty()) log_event("Repaired AI hook --source tags: %s", {ids});
  } catch (const std::exception& error) {
    log_event("AI hook source repair skipped: %s", {error.what()});
  }
}

}  // namespace

bool ui_is_listening() {
  return manager::port_is_listening(UI_HOST, UI_PORT, 0.3);
}

int run_ui(bool open_browser) {
  const long long pid = platform::current_pid();
  // Before any thread starts: the signal watcher's mask is inherited by every later thread.
  common::HttpServerHolder holder;
  platform::StopSignalWatcher stop_watcher([&holder](int) { holder.stop(); });

  if (ui_is_listening()) {
    log_event("[INFO] Existing UI detected, opening existing control panel. pid=%s open_browser=%s",
              {pid, open_browser});
    if (open_browser) ui::open_browser(UI_URL, "run_ui.existing");
    return 0;
  }
  if (!manager::acquire_named_mutex(platform::UI_MUTEX_NAME, "ui")) {
    log_event("[WARN] Existing UI mutex detected, current UI process exits. pid=%s", {pid});
    for (int attempt = 0; attempt < MUTEX_WAIT_TRIES; ++attempt) {
      if (ui_is_listening()) {
        if (open_browser) ui::open_browser(UI_URL, "run_ui.mutex_existing");
        return 0;
      }
      std::this_thread::sleep_for(MUTEX_WAIT_STEP);
    }
    return 0;
  }

  const platform::Paths& paths = platform::paths();
  std::optional<PidFileGuard> pid_guard;
  try {
    platform::ensure_dirs();
    manager::cleanup_stale_pid_file(paths.ui_pid_path);
    manager::write_pid_file(paths.ui_pid_path);
    pid_guard.emplace(paths.ui_pid_path);
  } catch (const std::exception& error) {
    // The PID file only helps the doctor report; the panel serves without it.
    log_event("[WARN] UI PID file not written: %s", {error.what()});
  }

  if (ui_is_listening()) {
    log_event("[INFO] UI port already listening after mutex acquisition at %s. pid=%s",
              {UI_URL, pid});
    if (open_browser) ui::open_browser(UI_URL, "run_ui.after_mutex_existing");
    return 0;
  }

  common::HttpServerOptions options;
  options.host = UI_HOST;
  options.port = UI_PORT;
  options.server_name = UI_SERVER_NAME;
  options.body_limit = UI_BODY_LIMIT;
  options.read_timeout = READ_TIMEOUT;
  std::shared_ptr<common::HttpServer> server;
  try {
    server = common::HttpServer::bind(options, [](int port) {
      return std::make_shared<ControlPanelHandler>(
          panel_operations(), ServiceClient::light_service(),
          static_files_for(common::current_env()), port);
    });
  } catch (const std::system_error& error) {
    log_event("UI bind failed on %s:%s: %s",
              {UI_HOST, UI_PORT, common::bind_error_text(error.code().value())});
    if (open_browser && ui_is_listening()) {
      ui::open_browser(UI_URL, "run_ui.bind_failed");
      return 0;
    }
    return 1;
  }

  log_event("UI server started. pid=%s url=%s open_browser=%s", {pid, UI_URL, open_browser});
  repair_hook_sources();
  std::cout << "TallyGlow Zidez control panel listening at " << UI_URL << std::endl;
  if (open_browser) {
    std::thread([] {
      std::this_thread::sleep_for(BROWSER_DELAY);
      ui::open_browser(UI_URL, "run_ui.open_once");
    }).detach();
  }
  holder.store(server);
  server->serve();
  pid_guard.reset();
  log_event("UI server stopped. pid=%s", {pid});
  return 0;
}

}  // namespace tallyglow::ui
