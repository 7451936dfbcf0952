#include "manager/service_control.hpp"

#include <chrono>
#include <mutex>
#include <thread>

#include "common/http_client.hpp"
#include "manager/fixed_install.hpp"
#include "manager/instance_locks.hpp"
#include "manager/manager_log.hpp"
#include "manager/processes.hpp"
#include "manager/start_lock.hpp"
#include "platform/paths.hpp"

namespace tallyglow::manager {
namespace fs = std::filesystem;
using common::Json;
using namespace std::chrono_literals;

namespace {

std::mutex g_error_mutex;
std::string g_last_start_error;

void set_last_start_error(const std::string& text) {
  std::lock_guard lock(g_error_mutex);
  g_last_start_error = text;
}

// Deletes the start lock when the synchronous starter leaves its locked section, however it
// leaves.
struct StartLockRelease {
  ~StartLockRelease() { release_start_lock(); }
};

// The record's service_command as texts; anything but a list counts as empty.
std::vector<std::string> service_command(const Json& config) {
  std::vector<std::string> parts;
  const auto found = config.find("service_command");
  if (found == config.end() || !found->is_array()) return parts;
  for (const Json& part : *found) {
    const auto* text = part.get_ptr<const std::string*>();
    parts.push_back(text != nullptr ? *text : common::to_line_json(part));
  }
  return parts;
}

// The record's install_dir, the service's working directory; nullopt when not set.
std::optional<std::string> install_dir(const Json& config) {
  const auto found = config.find("install_dir");
  if (found == config.end()) return std::nullopt;
  const auto* text = found->get_ptr<const std::string*>();
  if (text == nullptr || text->empty()) return std::nullopt;
  return *text;
}

std::optional<fs::path> as_path(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return fs::path(*text);
}

bool is_file(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The command when it can be launched; otherwise sets the start error, logs with `prefix` and
// gives nullopt.
std::optional<std::vector<std::string>> launchable_command(const Json& config,
                                                           const std::string& prefix) {
  std::vector<std::string> parts = service_command(config);
  if (parts.empty()) {
    set_last_start_error("配置中缺少 service_command。");
    log_event(prefix + "failed: missing service_command. config=%s",
              {common::to_line_json(config)});
    return std::nullopt;
  }
  if (!is_file(parts.front())) {
    set_last_start_error("服务程序不存在：" + parts.front());
    log_event(prefix + "failed: executable missing. exe=%s command=%s", {parts.front(), parts});
    return std::nullopt;
  }
  return parts;
}

// The steps of a synchronous start that run while this starter holds the start lock.
bool launch_and_wait(const Json& config) {
  if (service_is_running()) {
    log_event("Service start skipped after lock; service already healthy.");
    return true;
  }
  const auto parts = launchable_command(config, "Service start ");
  if (!parts) return false;
  const std::optional<std::string> cwd = install_dir(config);
  log_event("Starting service process. command=%s cwd=%s", {*parts, cwd});
  std::optional<HiddenChild> child =
      popen_hidden(*parts, "start_service_process", as_path(cwd), true);
  if (!child) {
    set_last_start_error("服务进程启动被阻止。");
    return false;
  }
  log_event("Service process spawned. child_pid=%s", {child->pid()});
  for (int attempt = 0; attempt < platform::START_WAIT_SECONDS; ++attempt) {
    std::this_thread::sleep_for(1s);
    if (service_is_running()) {
      log_event("Service process is healthy after start.");
      return true;
    }
    if (const std::optional<int> code = child->poll()) {
      set_last_start_error("服务进程提前退出，退出码 " + std::to_string(*code) + "。");
      log_event("Service process exited before healthy. child_pid=%s returncode=%s",
                {child->pid(), *code});
      return false;
    }
  }
  set_last_start_error("服务进程已启动但 " + std::to_string(platform::START_WAIT_SECONDS) +
                       " 秒内未开放本地端口 " + std::to_string(platform::HTTP_PORT) + "。");
  log_event("Service process did not become healthy before timeout. child_pid=%s", {child->pid()});
  return false;
}

}  // namespace

std::string last_start_error() {
  std::lock_guard lock(g_error_mutex);
  return g_last_start_error;
}

bool start_service_process(const std::optional<Json>& config) {
  set_last_start_error("");
  if (service_is_running()) {
    log_event("Service start skipped; service already healthy.");
    return true;
  }
  Json record;
  try {
    record = config ? *config : ensure_fixed_install();
  } catch (const std::exception& error) {
    set_last_start_error(error.what());
    log_event("Service start exception: %s", {error.what()});
    return false;
  }
  if (!acquire_start_lock()) {
    log_event("Service start lock is held; waiting for existing starter.");
    for (int attempt = 0; attempt < platform::START_WAIT_SECONDS; ++attempt) {
      std::this_thread::sleep_for(1s);
      if (service_is_running()) {
        log_event("Service became healthy while waiting for start lock.");
        return true;
      }
    }
    set_last_start_error("另一个启动过程正在运行，但服务在等待超时前没有变为可用。");
    log_event("Service start lock wait timed out.");
    return service_is_running();
  }
  const StartLockRelease release;
  try {
    return launch_and_wait(record);
  } catch (const std::exception& error) {
    set_last_start_error(error.what());
    log_event("Service start exception: %s", {error.what()});
    return false;
  }
}

bool trigger_service_start_process(const std::optional<Json>& config,
                                   double probe_timeout_seconds) {
  set_last_start_error("");
  if (service_is_running(probe_timeout_seconds)) {
    log_event("Async service start skipped; service already healthy.");
    return true;
  }
  if (!acquire_start_lock()) {
    log_event("Async service start skipped; another starter is active.");
    return false;
  }
  // A service releases the lock only once it answers, so a hook whose first probe came just
  // before that moment finds it healthy here and launches nothing: no second service, and no
  // lock left behind by one that would leave at once.
  if (service_is_running(probe_timeout_seconds)) {
    release_start_lock();
    log_event("Async service start skipped after lock; service already healthy.");
    return true;
  }
  try {
    const Json record = config ? *config : ensure_fixed_install(probe_timeout_seconds);
    const auto parts = launchable_command(record, "Async service start ");
    if (!parts) {
      release_start_lock();
      return false;
    }
    const std::optional<std::string> cwd = install_dir(record);
    log_event("Async starting service process. command=%s cwd=%s", {*parts, cwd});
    const std::optional<HiddenChild> child =
        popen_hidden(*parts, "trigger_service_start_process", as_path(cwd), true);
    if (!child) {
      set_last_start_error("服务进程启动被阻止。");
      release_start_lock();
      return false;
    }
    // The lock stays: the new service deletes it once its endpoint answers.
    log_event("Async service process spawned. child_pid=%s", {child->pid()});
    return true;
  } catch (const std::exception& error) {
    set_last_start_error(error.what());
    log_event("Async service start exception: %s", {error.what()});
    release_start_lock();
    return false;
  }
}

bool stop_service_process() {
  try {
    common::request_json(platform::SHUTDOWN_ENDPOINT, Json::object(), "POST", 2.0);
  } catch (const std::exception&) {
  }
  bool answering = true;
  for (int attempt = 0; attempt < 10 && answering; ++attempt) {
    std::this_thread::sleep_for(500ms);
    answering = service_is_running();
  }
  if (!answering) return true;
  const std::optional<long long> pid = read_pid_file(platform::paths().pid_path).pid;
  // Only a positive id names one process; zero or a negative id would signal whole groups.
  if (!pid || *pid <= 0) return !service_is_running();
  if (platform::paths().is_windows()) {
    try {
      run_hidden({"taskkill", "/PID", std::to_string(*pid), "/F"}, "stop_service_process.taskkill",
                 5.0);
    } catch (const std::exception&) {
    }
  } else {
    platform::terminate_process(*pid);
  }
  // A killed service may take a moment to close its endpoint (the light service finishes its
  // current pass on SIGTERM): give it the same 5 s before reporting that it still runs.
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (!service_is_running()) return true;
    std::this_thread::sleep_for(500ms);
  }
  return !service_is_running();
}

int start() {
  Json config;
  try {
    config = ensure_fixed_install();
  } catch (const std::exception& error) {
    set_last_start_error(error.what());
    log_event("Service start exception: %s", {error.what()});
    return 1;
  }
  return start_service_process(config) ? 0 : 1;
}

int stop() {
  return stop_service_process() ? 0 : 1;
}

int restart() {
  stop_service_process();
  std::this_thread::sleep_for(1s);
  return start();
}

}  // namespace tallyglow::manager
