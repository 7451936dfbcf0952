/*
 * Runs a program with an exact argument list and environment, collecting its standard output and
 * error until both pipes close or a time-out kills it. SpawnArgs turns the vectors into the
 * null-terminated pointer arrays that posix_spawn takes. run_process reads both pipes in one poll
 * loop and then reaps the child, and run_app puts the built executable's path in front of the
 * arguments.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace tallyglow::testing {

std::string app_path() {
  return TALLYGLOW_EXE;
}

SpawnArgs::SpawnArgs(const std::vector<std::string>& argv, const common::Env& env) {
  // strings_ holds argv followed by "key=value" entries. The pointers taken below point into it,
  // so it must not change size afterwards.
  strings_ = argv;
  for (const auto& [key, value] : env) strings_.push_back(key + "=" + value);
  // Example: argv {a, b} and one variable put indices 0 and 1 in argv_ and index 2 in envp_.
  for (size_t i = 0; i < strings_.size(); ++i) {
    (i < argv.size() ? argv_ : envp_).push_back(strings_[i].data());
  }
  argv_.push_back(nullptr);
  envp_.push_back(nullptr);
}

ProcessResult run_process(const std::vector<std::string>& argv, const common::Env& env,
                          std::chrono::seconds timeout) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is /dev/null, so a child that reads it gets end of file at once.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  SpawnArgs spawn_args(argv, env);

  pid_t pid = 0;
  const int rc =
      ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, spawn_args.argv(), spawn_args.envp());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }

  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  // A pipe leaves the count when a read returns 0 or fails, so the loop ends once both have
  // reached end of file.
  int open_count = 2;
  while (open_count > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // On time-out the child is killed and the loop is left. Pipes still open are closed below and
    // waitpid reaps the child, usually giving 137.
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    // A poll that times out or is interrupted restarts the loop, which recomputes the time left.
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
        continue;
      }
      (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
    }
  }
  for (auto& fd : fds)
    if (fd.fd >= 0) ::close(fd.fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

ProcessResult run_app(const std::vector<std::string>& args, const common::Env& env) {
  std::vector<std::string> argv{app_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, env);
}

}  // namespace tallyglow::testing
