#pragma once
// The only two ways the program starts a child process: run and wait (`run_hidden`), start and
// leave (`popen_hidden`). Neither goes through a shell or opens a console window, both refuse
// .cmd and .bat scripts, and every launch is logged to the app log with "[PROC]".
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/spawn.hpp"

namespace tallyglow::manager {

// What a finished child returned: exit code, standard output and standard error text.
struct ProcessResult {
  int returncode = 0;
  std::string stdout_text;
  std::string stderr_text;
};

// A started child: its id and a non-blocking exit-status poll. Destroying it never waits.
using HiddenChild = platform::SpawnedChild;

// Exit code of a refused script launch, as the Windows shell gives for an unknown command.
inline constexpr int BLOCKED_RETURNCODE = 9009;

// True when a part names a .cmd or .bat file: after stripping double quotes from its ends, the
// last path component (either slash) ends in ".cmd" or ".bat", in any case. Trailing dots and
// blanks, which Windows drops from file names, do not hide the extension.
bool command_has_cmd_script(const std::vector<std::string>& args);

// Windows creation flags of a hidden child (CREATE_NO_WINDOW, | DETACHED_PROCESS when detached)
// for this process's platform; 0 elsewhere.
unsigned hidden_creationflags(bool detached = false);

// Runs `args` hidden and waits for it, at most `timeout_seconds` when given. Standard input is
// inherited, output and error are captured. A refused script gives 9009 and "cmd/bat invocation
// is blocked" without running anything. A launch failure or a timeout (the child is killed) is
// logged and thrown as platform::SpawnError.
ProcessResult run_hidden(const std::vector<std::string>& args, const std::string& source,
                         std::optional<double> timeout_seconds = std::nullopt);

// Starts `args` hidden and leaves it running, in `cwd` when given; output and error go to the
// null device. A detached child has its own session and reads from the null device, so the
// starter's terminal or process group cannot take it down. nullopt when a script was refused;
// a launch failure is logged and thrown as platform::SpawnError.
std::optional<HiddenChild> popen_hidden(
    const std::vector<std::string>& args, const std::string& source,
    const std::optional<std::filesystem::path>& cwd = std::nullopt, bool detached = true);

}  // namespace tallyglow::manager
