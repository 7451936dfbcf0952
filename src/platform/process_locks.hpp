#pragma once
// Operating-system primitives behind the single-instance rules: advisory file locks, named
// mutexes (Windows), process liveness and a TCP connect probe.
#include <filesystem>
#include <string>

namespace tallyglow::platform {

enum class LockResult { Acquired, HeldElsewhere, Failed };

// Opens `path` (created when missing, never truncated) and takes an exclusive, non-blocking lock
// on it, kept until this process ends. `error` receives the system's text on failure.
LockResult lock_file_for_process(const std::filesystem::path& path, std::string& error);

enum class MutexResult { Acquired, AlreadyExists, CreateFailed, NotSupported };
// Creates the named mutex (Windows) and keeps it until this process ends.
MutexResult create_named_mutex(const std::string& name);

// True when a process with this id exists and may be signalled by this user.
bool process_is_alive(long long pid);

// True when a TCP connection to host:port opens within `timeout_seconds`.
bool tcp_port_answers(const std::string& host, int port, double timeout_seconds);

enum class CreateResult { Created, Exists, Failed };
// Creates `path` only when it does not exist yet, with `content`; `error` gets the reason of a
// failure.
CreateResult create_file_exclusively(const std::filesystem::path& path, const std::string& content,
                                     std::string& error);

// This process's id.
long long current_pid();

}  // namespace tallyglow::platform
