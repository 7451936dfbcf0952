/*
 * Spawns a child with posix_spawn, reading from /dev/null and writing stdout and stderr to
 * prefix.out and prefix.err, which are truncated on each start. wait polls waitpid without
 * blocking and caches the status. signal and the destructor then know the child is reaped and do
 * not signal its pid again. The destructor SIGKILLs a child that was never reaped and waits up to
 * 10 seconds. eventually is a general polling helper for tests.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "support/process.hpp"
#include "support/temp_home.hpp"

namespace tallyglow::testing {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const common::Env& env,
                           const std::filesystem::path& output_prefix)
    : prefix_(output_prefix) {
  const std::string out_path = prefix_.string() + ".out";
  const std::string err_path = prefix_.string() + ".err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  SpawnArgs spawn_args(argv, env);
  // posix_spawn does not search PATH, so argv[0] must be a path to the program.
  const int rc = ::posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, spawn_args.argv(),
                               spawn_args.envp());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

ChildProcess::~ChildProcess() {
  // Only an unreaped child is killed; once reaped, its pid may already belong to another process.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(10));
  }
}

void ChildProcess::signal(int number) const {
  if (!status_) ::kill(pid_, number);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int raw = 0;
    const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      // A child killed by a signal reports 128 plus that signal, so SIGKILL gives 137.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Polls every 5 ms until the deadline.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string ChildProcess::out() const {
  return read_text(prefix_.string() + ".out");
}
std::string ChildProcess::err() const {
  return read_text(prefix_.string() + ".err");
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    // At the deadline the condition is checked once more, so a success right at the end is not
    // lost.
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace tallyglow::testing
