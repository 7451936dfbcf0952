/*
 * Provides the single-instance primitives that each mode layers: a Windows named mutex, a lock
 * file held for the life of the process, PID files and a probe of a local TCP port. Both acquire
 * functions log every outcome to the app log with the caller's source label and this process id. A
 * PID file is written by the running instance and judged by readers through pid_is_running, so a
 * file left by a dead or garbled run reads as existing but not running, and cleanup_stale_pid_file
 * clears it.
 */
#include "manager/instance_locks.hpp"

#include <system_error>

#include "common/atomic_file.hpp"
#include "common/text.hpp"
#include "manager/manager_log.hpp"
#include "platform/paths.hpp"
#include "platform/process_locks.hpp"
#include "service/vocabulary.hpp"

namespace tallyglow::manager {
namespace fs = std::filesystem;

bool acquire_named_mutex(const std::string& name, const std::string& source) {
  const long long pid = platform::current_pid();
  // Only AlreadyExists refuses. An unsupported platform or a failed create lets the caller go on,
  // logged at INFO or WARN.
  switch (platform::create_named_mutex(name)) {
    case platform::MutexResult::NotSupported:
      log_event("[INFO] Mutex skipped on non-Windows. source=%s name=%s pid=%s",
                {source, name, pid});
      return true;
    case platform::MutexResult::CreateFailed:
      log_event("[WARN] Mutex create failed. source=%s name=%s pid=%s", {source, name, pid});
      return true;
    case platform::MutexResult::AlreadyExists:
      log_event("[WARN] Mutex already exists. source=%s name=%s pid=%s", {source, name, pid});
      return false;
    case platform::MutexResult::Acquired:
      break;
  }
  log_event("[INFO] Mutex acquired. source=%s name=%s pid=%s", {source, name, pid});
  return true;
}

bool acquire_runtime_lock(const fs::path& path, const std::string& source) {
  const long long pid = platform::current_pid();
  std::error_code ec;
  platform::ensure_dirs();
  // The lock file may sit outside the standard directories, so its own parent is created too. A
  // failure here is ignored and shows up below as a file that cannot be opened.
  fs::create_directories(path.parent_path(), ec);
  std::string error;
  const auto result = platform::lock_file_for_process(path, error);
  if (result == platform::LockResult::Acquired) {
    log_event("[INFO] Runtime lock acquired. source=%s path=%s pid=%s", {source, path, pid});
    return true;
  }
  if (result == platform::LockResult::HeldElsewhere) {
    log_event("[WARN] Runtime lock already held. source=%s path=%s pid=%s", {source, path, pid});
    return false;
  }
  // A lock file that cannot even be opened (an unwritable run directory) refuses like a lock held
  // elsewhere - the caller must not run without its single-instance guard - but says why.
  log_event("[WARN] Runtime lock file cannot be opened. source=%s path=%s pid=%s error=%s",
            {source, path, pid, error});
  return false;
}

bool pid_is_running(const common::Json& pid) {
  long long value = 0;
  try {
    // Booleans and null are refused before conversion, and a zero or negative id never reaches the
    // liveness check.
    if (pid.is_boolean() || pid.is_null()) return false;
    value = service::to_integer(pid);
  } catch (const service::ValidationError&) {
    return false;
  }
  return value > 0 && platform::process_is_alive(value);
}

common::Json PidFileRecord::to_json() const {
  return common::Json{
      {"pid", pid ? common::Json(*pid) : common::Json()}, {"exists", exists}, {"running", running}};
}

PidFileRecord read_pid_file(const fs::path& path) {
  PidFileRecord record;
  std::error_code ec;
  try {
    const std::string text = common::trim(common::read_file(path));
    size_t used = 0;
    const long long value = std::stoll(text, &used, 10);
    // Only text that is one whole decimal number counts. "123\n" trims to "123" and gives pid 123.
    // "12ab" stops after two characters and falls through, so pid stays empty, running stays false
    // and only existence is recorded.
    if (!text.empty() && used == text.size()) {
      record.pid = value;
      record.exists = true;
      record.running = pid_is_running(value);
      return record;
    }
  } catch (const std::exception&) {
  }
  record.exists = fs::exists(path, ec);
  return record;
}

void write_pid_file(const fs::path& path) {
  platform::ensure_dirs();
  common::write_file_atomically(path, std::to_string(platform::current_pid()));
}

void remove_pid_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

PidFileRecord cleanup_stale_pid_file(const fs::path& path) {
  const PidFileRecord record = read_pid_file(path);
  // A garbled file and a dead pid both give exists true and running false, so both are deleted.
  // The returned record still shows the state before deletion.
  if (record.exists && !record.running) remove_pid_file(path);
  return record;
}

bool port_is_listening(const std::string& host, int port, double timeout_seconds) {
  return platform::tcp_port_answers(host, port, timeout_seconds);
}

}  // namespace tallyglow::manager
