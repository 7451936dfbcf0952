/*
 * Gates every child launch. A command naming a .cmd or .bat file in any of its arguments is
 * refused and logged as blocked before anything runs. Otherwise the launch is logged with [PROC]
 * and handed to the platform layer, which either waits and captures the output or spawns the child
 * and returns. Launch failures are logged and rethrown to the caller.
 */
#include "manager/processes.hpp"

#include "common/text.hpp"
#include "manager/manager_log.hpp"
#include "platform/paths.hpp"
#include "platform/process_locks.hpp"

namespace tallyglow::manager {

namespace {
bool names_script(const std::string& part) {
  std::string_view text = part;
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  const size_t slash = text.find_last_of("/\\");
  if (slash != std::string_view::npos) text.remove_prefix(slash + 1);
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.remove_suffix(1);
  const std::string name = common::to_lower(text);
  return common::ends_with(name, ".cmd") || common::ends_with(name, ".bat");
}

void log_blocked(const std::string& source, const std::vector<std::string>& args) {
  log_event("[WARN] Blocked cmd/bat invocation. source=%s args=%s", {source, args});
}
}  // namespace

bool command_has_cmd_script(const std::vector<std::string>& args) {
  // Every argument is checked, not only the program, so a script handed to another program as an
  // argument is refused too.
  for (const auto& part : args) {
    if (names_script(part)) return true;
  }
  return false;
}

unsigned hidden_creationflags(bool detached) {
  return platform::hidden_creation_flags(platform::paths().platform, detached);
}

ProcessResult run_hidden(const std::vector<std::string>& args, const std::string& source,
                         std::optional<double> timeout_seconds) {
  // The check comes before the [PROC] line, so a refused launch leaves only the Blocked warning,
  // which recent_proc_logs also collects.
  if (command_has_cmd_script(args)) {
    log_blocked(source, args);
    return {BLOCKED_RETURNCODE, "", "cmd/bat invocation is blocked"};
  }
  log_event("[PROC] source=%s args=%s hidden=true shell=false pid=%s",
            {source, args, platform::current_pid()});
  try {
    platform::CapturedRun run = platform::run_captured(args, timeout_seconds);
    log_event("[PROC] source=%s returncode=%s", {source, run.returncode});
    return {run.returncode, std::move(run.out), std::move(run.err)};
  } catch (const std::exception& error) {
    log_event("[PROC] source=%s failed=%s", {source, error.what()});
    throw;
  }
}

std::optional<HiddenChild> popen_hidden(const std::vector<std::string>& args,
                                        const std::string& source,
                                        const std::optional<std::filesystem::path>& cwd,
                                        bool detached) {
  // Unlike run_hidden, a refused launch here gives nullopt rather than a result, so callers must
  // test for it.
  if (command_has_cmd_script(args)) {
    log_blocked(source, args);
    return std::nullopt;
  }
  log_event("[PROC] source=%s args=%s hidden=true shell=false detached=%s pid=%s",
            {source, args, detached, platform::current_pid()});
  try {
    return platform::spawn_detached(args, cwd, detached);
  } catch (const std::exception& error) {
    log_event("[PROC] source=%s failed=%s", {source, error.what()});
    throw;
  }
}

}  // namespace tallyglow::manager
