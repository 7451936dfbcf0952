/*
 * Starts a child with posix_spawn, writing its standard input through one pipe and reading its
 * standard output from another on a reader thread. The constructor connects both pipes and starts
 * the thread. read_output adds complete lines to lines_ under mutex_ and notifies grown_, which
 * wait_for_line waits on; ended_ marks the end of the output. The destructor closes stdin first
 * and waits for the exit, killing the child after 3 s. It then sets stopping_, so the reader
 * leaves within one 100 ms poll, and only then closes stdout_fd_.
 */
#include "support/piped_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "support/process.hpp"

namespace tallyglow::testing {

PipedProcess::PipedProcess(const std::vector<std::string>& argv, const common::Env& env,
                           const std::filesystem::path& stderr_path) {
  // A child that stopped reading must show up as a failed write, not end the test run.
  ::signal(SIGPIPE, SIG_IGN);
  int in_pipe[2];
  int out_pipe[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child, while adddup2 still gives the child
  // its copies on 0 and 1, because dup2 does not carry the flag to the new descriptor.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  SpawnArgs spawn_args(argv, env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  const int error = ::posix_spawn(&pid_, argv.at(0).c_str(), &actions, nullptr, spawn_args.argv(),
                                  spawn_args.envp());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  // The child's pipe ends were closed just above. Closing stdin_fd_ then gives the child end of
  // file, and the child's exit gives the reader end of file.
  stdin_fd_ = in_pipe[1];
  stdout_fd_ = out_pipe[0];
  if (error != 0) {
    ::close(stdin_fd_);
    ::close(stdout_fd_);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  reader_ = std::thread([this] { read_output(); });
}

PipedProcess::~PipedProcess() {
  close_stdin();
  if (!wait(std::chrono::seconds(3))) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(10));
  }
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  reader_.join();
  ::close(stdout_fd_);
}

void PipedProcess::read_output() {
  std::string partial;
  char buffer[4096];
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
    }
    pollfd entry{stdout_fd_, POLLIN, 0};
    // The 100 ms poll lets the loop recheck stopping_, so the destructor's join returns even when
    // the child's output never ends.
    if (::poll(&entry, 1, 100) <= 0) continue;
    const ssize_t n = ::read(stdout_fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Zero means every write end is closed, and any other error also ends reading. A trailing
    // piece without a line feed never reaches lines_.
    if (n <= 0) break;
    partial.append(buffer, static_cast<size_t>(n));
    std::lock_guard lock(mutex_);
    // For a partial "a\nb", "a" becomes a line and "b" waits for more bytes; carriage returns are
    // kept.
    for (size_t end; (end = partial.find('\n')) != std::string::npos;) {
      lines_.push_back(partial.substr(0, end));
      partial.erase(0, end + 1);
    }
    grown_.notify_all();
  }
  std::lock_guard lock(mutex_);
  ended_ = true;
  grown_.notify_all();
}

bool PipedProcess::write_line(const std::string& line) {
  if (stdin_fd_ < 0) return false;
  const std::string text = line + "\n";
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(stdin_fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A zero or failed write, such as EPIPE once the child has closed its input (SIGPIPE is
    // ignored), gives false.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void PipedProcess::close_stdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

void PipedProcess::signal(int number) const {
  ::kill(pid_, number);
}

std::vector<std::string> PipedProcess::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::optional<size_t> PipedProcess::wait_for_line(
    const std::function<bool(const std::string&)>& match, std::chrono::milliseconds timeout,
    size_t from) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  size_t next = from;
  while (true) {
    // next persists across waits, so each line is tested against match only once.
    for (; next < lines_.size(); ++next) {
      if (match(lines_[next])) return next;
    }
    if (ended_) return std::nullopt;
    // A wake before the deadline loops back to scan any new lines; at the deadline nullopt is
    // returned.
    if (grown_.wait_until(lock, deadline) == std::cv_status::timeout && next == lines_.size()) {
      return std::nullopt;
    }
  }
}

std::optional<int> PipedProcess::wait(std::chrono::milliseconds timeout) {
  // The status is cached because waitpid can reap the child only once, and the destructor calls
  // wait again after any wait by the caller.
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int raw = 0;
    const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      // Example: exit(3) gives 3, and death by SIGKILL (9) gives 128 + 9 = 137.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return status_;
    }
    // A negative result means there is no child left to reap, so no status can come.
    if (done < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace tallyglow::testing
