/*
 * Runs the service process: it parses the options, opens the service log, lets only one instance
 * go on, then brings up the HTTP thread and runs the transport loop on the main thread until a
 * stop. run_service keeps a fixed start-up order: log, instance checks and both locks, stale
 * temporary cleanup, signal watcher, PID file, HTTP thread, endpoint readiness, pending state,
 * then start-lock release. The one SharedState it builds is shared by the signal watcher, the HTTP
 * thread and transport_worker. Scoped objects undo log routing, the HTTP thread and the PID file
 * on every return.
 */
#include "service/service_main.hpp"

#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <thread>

#include "common/atomic_file.hpp"
#include "common/clock.hpp"
#include "common/http_client.hpp"
#include "common/rotating_log.hpp"
#include "manager/instance_locks.hpp"
#include "manager/manager_log.hpp"
#include "manager/start_lock.hpp"
#include "platform/paths.hpp"
#include "platform/process_locks.hpp"
#include "platform/stop_signals.hpp"
#include "service/ble_worker.hpp"
#include "service/config_file.hpp"
#include "service/http_api.hpp"
#include "service/pending_state.hpp"
#include "service/serial_worker.hpp"
#include "service/service_log.hpp"
#include "service/shared_state.hpp"

namespace tallyglow::service {
namespace {

constexpr double TRANSPORT_RESTART_PAUSE_SECONDS = 0.2;
// The readiness loop below waits up to 20 times 50 ms, about one second in all, for the HTTP
// server to bind.
constexpr int ENDPOINT_CHECKS = 20;
constexpr auto ENDPOINT_CHECK_INTERVAL = std::chrono::milliseconds(50);
constexpr auto STALE_TEMPORARY_AGE = std::chrono::minutes(1);

void print_help() {
  std::cout << SERVICE_USAGE << "\n\nTallyGlow serial service\n\noptions:\n"
            << "  -h, --help    show this help message and exit\n"
            << "  --background  Run without console logging\n";
}

// The PID file exists from registration until the process leaves service_main, on every path.
class PidFileGuard {
 public:
  // A PID file left by a dead process is removed first. A failed write is only logged, so the
  // service still starts without a PID file.
  PidFileGuard() {
    manager::cleanup_stale_pid_file(platform::paths().pid_path);
    try {
      manager::write_pid_file(platform::paths().pid_path);
    } catch (const std::exception& error) {
      log_warning("Cannot write PID file %s: %s", {platform::paths().pid_path, error.what()});
    }
  }
  ~PidFileGuard() { manager::remove_pid_file(platform::paths().pid_path); }
  PidFileGuard(const PidFileGuard&) = delete;
  PidFileGuard& operator=(const PidFileGuard&) = delete;
};

// Runs the HTTP server on its own thread and shuts it down when the service leaves.
class HttpThread {
 public:
  // The thread starts in the initializer list. holder_ is declared before thread_, so it is fully
  // built before the lambda can use it.
  explicit HttpThread(SharedState& state)
      : thread_([this, &state] { run_http_server(state, holder_); }) {}
  // The server is stopped before the join, because the join waits for run_http_server to return.
  ~HttpThread() {
    holder_.stop();
    thread_.join();
  }
  HttpThread(const HttpThread&) = delete;
  HttpThread& operator=(const HttpThread&) = delete;
  HttpServerHolder& holder() { return holder_; }

 private:
  HttpServerHolder holder_;
  std::thread thread_;
};

int run_service(bool background) {
  const auto& paths = platform::paths();
  const long long pid = platform::current_pid();
  platform::ensure_dirs();
  common::RotatingLog service_log(paths.service_log_path);
  // Console echo happens only in the foreground and only when stdout is a terminal. Background or
  // redirected runs write to the file alone.
  if (!background && ::isatty(STDOUT_FILENO)) service_log.set_echo(&std::cout);
  set_service_log(&service_log);
  // Declared after service_log, so it is destroyed first: routing is cleared before the
  // RotatingLog it points at goes away.
  struct LogReset {
    ~LogReset() { set_service_log(nullptr); }
  } log_reset;

  if (existing_service_is_running()) {
    log_info("TallyGlow Serial Service already running before lock. pid=%s exiting.", {pid});
    manager::log_event(
        "[WARN] Service port already healthy before lock, service process exits. pid=%s", {pid});
    return 0;
  }
  if (!manager::acquire_runtime_lock(paths.runtime_lock_path, "service")) {
    log_warning("Existing service runtime lock detected, exit current pid=%s", {pid});
    manager::log_event("[WARN] Existing service runtime lock detected, exit current pid=%s", {pid});
    return 0;
  }
  if (!manager::acquire_named_mutex(platform::SERVICE_MUTEX_NAME, "service")) {
    log_warning("Existing service instance detected, exit current pid=%s", {pid});
    manager::log_event("[WARN] Existing service instance detected, exit current pid=%s", {pid});
    return 0;
  }
  // Repeated now that both locks are held, so an instance that became healthy after the first
  // check still makes this process leave.
  if (existing_service_is_running()) {
    log_info("TallyGlow Serial Service already running. pid=%s exiting.", {pid});
    manager::log_event(
        "[WARN] Service port already healthy, service process exits before serial scan. pid=%s",
        {pid});
    return 0;
  }

  // A writer killed between creating its temporary file and renaming it leaves the file behind;
  // only one that has sat for a while can no longer belong to a write in progress.
  common::remove_stale_temporaries(paths.config_path, STALE_TEMPORARY_AGE);

  SharedState state;
  // Stop signals reach a watcher thread; it must exist before any other thread is started.
  platform::StopSignalWatcher signals([&state](int number) {
    log_info("Received stop signal: %s", {number});
    // Only logs and requests a stop, which wakes every SharedState wait so the transport loop can
    // see it.
    state.request_stop();
  });
  // Holds an exception from the transport loop until the block below has closed, so shutdown and
  // the "stopped" record come before it propagates.
  std::exception_ptr failure;
  {
    PidFileGuard pid_file;
    const common::Json config = read_config();
    log_info("TallyGlow Serial Service starting. pid=%s", {pid});
    log_info("BLE diagnostics build: %s timeout=%ss service_uuid=%s",
             {BLE_DIAGNOSTIC_BUILD, BLE_SCAN_TIMEOUT_SECONDS, BLE_SERVICE_UUID});
    if (!config.empty()) log_info("Loaded config from %s", {paths.config_path});

    // Destroyed before pid_file, whether the block ends or returns early, so the server is shut
    // down before the PID file is removed.
    HttpThread http(state);
    bool ready = false;
    // A stop during start-up ends the wait at the next 50 ms check rather than after the full
    // second.
    for (int check = 0; check < ENDPOINT_CHECKS && !ready; ++check) {
      if (http.holder().wait_until_bound(ENDPOINT_CHECK_INTERVAL)) {
        ready = true;
      } else if (state.is_stop_requested()) {
        log_warning("Local status endpoint unavailable, service exits before serial loop. pid=%s",
                    {pid});
        manager::log_event(
            "[WARN] Service endpoint unavailable, service exits before serial loop. pid=%s", {pid});
        return 0;
      }
    }
    if (!ready) {
      log_warning(
          "Local status endpoint did not become ready, service exits before serial loop. pid=%s",
          {pid});
      manager::log_event(
          "[WARN] Service endpoint not ready, service exits before serial loop. pid=%s", {pid});
      return 0;
    }
    // A hook that found the service down left its state behind: show it now.
    TallyGlowHandler handler(state);
    apply_pending_state(paths.run_dir / PENDING_STATE_FILE_NAME, handler, common::system_now());
    manager::release_start_lock();

    try {
      transport_worker(state);
    } catch (...) {
      failure = std::current_exception();
    }
    state.request_stop();
  }  // the HTTP server is shut down and the PID file removed here
  log_info("TallyGlow Serial Service stopped.");
  if (failure) std::rethrow_exception(failure);
  return 0;
}

}  // namespace

bool existing_service_is_running() {
  // Only a light service answers its health route with 200 and a JSON body; another program that
  // squats on the port (a redirect, an error page) does not count.
  try {
    // Uses a 0.5 s timeout. Any exception from the request counts as not running, and so does a
    // body that does not parse as JSON.
    const auto reply = common::http_request("GET", platform::SERVICE_ENDPOINT, {}, "", 0.5);
    return reply.status == 200 && common::parse_json(reply.body).has_value();
  } catch (const std::exception&) {
    return false;
  }
}

void transport_worker(SharedState& state) {
  // The mode is read afresh on each pass. After a transport change, the worker that returns is
  // replaced by the worker for the new mode.
  while (!state.is_stop_requested()) {
    const std::string mode = state.get_transport_mode();
    try {
      if (mode == "ble") {
        ble_worker(state);
      } else {
        serial_worker(state);
      }
    } catch (const std::exception& error) {
      const std::string message =
          "Transport worker exception in " + mode + " mode: " + error.what();
      state.mark_disconnected(message);
      log_error("%s", {message}, error);
      // A rescan or a transport change cuts the retry pause short; a plain wish does not.
      state.wait_for(mode == "ble" ? BLE_RETRY_SECONDS : SERIAL_RETRY_SECONDS,
                     SharedState::WAKE_ON_CONTROL | SharedState::WAKE_ON_STOP);
    }
    if (!state.is_stop_requested()) {
      state.wait_for(TRANSPORT_RESTART_PAUSE_SECONDS, SharedState::WAKE_ON_STOP);
    }
  }
}

// Arguments are checked in order. Help prints and exits 0 at once, the first unknown argument
// prints usage to stderr and exits 2, and --background may repeat.
int service_main(const std::vector<std::string>& args) {
  bool background = false;
  for (const auto& arg : args) {
    if (arg == "--background") {
      background = true;
    } else if (arg == "-h" || arg == "--help") {
      print_help();
      return 0;
    } else {
      std::cerr << SERVICE_USAGE
                << "\nTallyGlow-Zidez service: error: unrecognized arguments: " << arg << "\n";
      return 2;
    }
  }
  return run_service(background);
}

}  // namespace tallyglow::service
