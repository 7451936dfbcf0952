#pragma once
// Starting child processes without a shell and without a console window. This is the thin OS
// layer under manager/processes.hpp, which adds the script guard and the app log; nothing else
// calls it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tallyglow::platform {

// A child could not be started or waited for; the text is the system's reason.
class SpawnError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Windows creation flags of a hidden child: CREATE_NO_WINDOW, plus DETACHED_PROCESS when
// detached. 0 on every other platform.
unsigned hidden_creation_flags(const std::string& platform, bool detached);

// The Windows command line for `args`, each part quoted so that the C runtime's parser gives the
// same parts back (blanks, tabs and quotes quoted; backslashes doubled only before a quote).
std::string windows_command_line(const std::vector<std::string>& args);

// What a finished child printed and how it ended.
struct CapturedRun {
  int returncode = 0;  // the exit status, or 128 + the signal number when a signal ended it
  std::string out;
  std::string err;
};

// Runs `args` (the first part is the program; a bare name is searched on PATH) and waits for it.
// Standard input is inherited, standard output and error are captured; no other descriptor is
// inherited and the child starts with no signal blocked and every disposition at its default.
// With a timeout the child is killed when it has not ended in time and SpawnError is thrown.
CapturedRun run_captured(const std::vector<std::string>& args,
                         std::optional<double> timeout_seconds);

// A started child that the starter does not wait for. Destroying the handle never waits: a child
// still running then is reaped in the background once it ends, so none lingers as a zombie.
class SpawnedChild {
 public:
  SpawnedChild(long long pid, std::intptr_t native_handle);
  SpawnedChild(SpawnedChild&& other) noexcept;
  SpawnedChild& operator=(SpawnedChild&& other) noexcept;
  SpawnedChild(const SpawnedChild&) = delete;
  SpawnedChild& operator=(const SpawnedChild&) = delete;
  ~SpawnedChild();

  long long pid() const { return pid_; }
  // The exit status once the child has ended (128 + signal number when a signal ended it),
  // nullopt while it runs. Never blocks.
  std::optional<int> poll();

 private:
  void release();

  long long pid_ = 0;
  std::intptr_t native_ = 0;  // the process handle on Windows
  std::optional<int> status_;
};

// Starts `args` and leaves it running. Standard output and error go to the null device; standard
// input is inherited, or the null device when detached; no other descriptor is inherited. A
// detached child starts a session of its own (Linux, macOS) or leaves the starter's console
// (Windows), so neither a closing terminal nor a signal to the starter's process group reaches
// it. `cwd` is the child's working directory when given. Throws SpawnError.
SpawnedChild spawn_detached(const std::vector<std::string>& args,
                            const std::optional<std::filesystem::path>& cwd, bool detached);

// Asks process `pid` to end (SIGTERM; TerminateProcess on Windows). Only a positive id is
// signalled: never a process group or "every process". Errors are ignored.
void terminate_process(long long pid);

}  // namespace tallyglow::platform
