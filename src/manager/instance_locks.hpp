#pragma once
// Single-instance primitives: the Windows named mutex, the runtime lock file, PID files and the
// local port probe. Each mode layers several of them; none is enough alone.
#include <filesystem>
#include <optional>
#include <string>

#include "common/json.hpp"

namespace tallyglow::manager {

// True: go on. False: another instance holds the mutex. Other systems always go on.
bool acquire_named_mutex(const std::string& name, const std::string& source);
// True: this process holds the lock on `path` until it ends. False: another process holds it.
bool acquire_runtime_lock(const std::filesystem::path& path, const std::string& source);

// Only a positive integer can be running; processes of other users count as not running.
bool pid_is_running(const common::Json& pid);

struct PidFileRecord {
  std::optional<long long> pid;
  bool exists = false;
  bool running = false;
  common::Json to_json() const;  // {"pid": n or null, "exists": ..., "running": ...}
};

PidFileRecord read_pid_file(const std::filesystem::path& path);
// Writes this process's id (decimal digits, no line end).
void write_pid_file(const std::filesystem::path& path);
// Deletes the file; never fails.
void remove_pid_file(const std::filesystem::path& path);
// Removes a PID file whose process is gone (or whose content is garbled); returns the record read.
PidFileRecord cleanup_stale_pid_file(const std::filesystem::path& path);

bool port_is_listening(const std::string& host, int port, double timeout_seconds = 0.3);

}  // namespace tallyglow::manager
