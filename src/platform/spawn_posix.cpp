/*
 * Starts child processes with posix_spawnp on Linux and macOS. Each start builds a SpawnSetup,
 * lets set_common_attributes reset signals and close extra descriptors, and hands it to spawn.
 * run_captured routes output and error into pipes, drains both with poll until end of file, and
 * then reaps the child. spawn_detached points output at /dev/null and returns a SpawnedChild,
 * whose poll and release reap it without blocking.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <system_error>
#include <thread>

#include "common/json.hpp"
#include "platform/spawn.hpp"

extern char** environ;

namespace tallyglow::platform {
namespace {

// posix_spawn's file actions and attributes, released on every path.
class SpawnSetup {
 public:
  // Init and destroy are paired in one object, so a throw between them still frees both.
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

// Every child starts with no signal blocked and every signal at its default action: the light
// service blocks SIGTERM and SIGINT in its threads, and a child must never inherit that.
// Descriptors other than 0, 1 and 2 are closed in the child. `extra_flags` adds session flags.
void set_common_attributes(SpawnSetup& setup, short extra_flags, bool inherit_stdin) {
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  short flags = static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags);
#if defined(__APPLE__)
  // On macOS every descriptor not named by a file action is closed in the child, so standard input
  // must be kept explicitly; output and error are named by their dup2 or open actions.
  flags = static_cast<short>(flags | POSIX_SPAWN_CLOEXEC_DEFAULT);
  if (inherit_stdin) posix_spawn_file_actions_addinherit_np(&setup.actions, 0);
#else
  (void)inherit_stdin;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // On glibc 2.34 and later, descriptors from 3 upward are closed after the other actions run.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
#endif
#endif
  posix_spawnattr_setflags(&setup.attr, flags);
}

pid_t spawn(const std::vector<std::string>& args, SpawnSetup& setup) {
  if (args.empty() || args.front().empty()) throw SpawnError("empty command");
  std::vector<char*> argv;
  // The pointers borrow from `args`, which outlives the call; posix_spawnp searches PATH for a
  // bare program name.
  for (const auto& part : args) argv.push_back(const_cast<char*>(part.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc =
      ::posix_spawnp(&pid, args.front().c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) throw SpawnError(std::string(std::strerror(rc)) + ": '" + args.front() + "'");
  return pid;
}

int status_code(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

int wait_blocking(pid_t pid) {
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status_code(raw);
}

class Pipe {
 public:
  Pipe() {
    // Both ends are close-on-exec, so the child keeps only the copies that dup2 places on 1 and 2.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw SpawnError(std::strerror(errno));
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void close_read() { close_end(0); }
  void close_write() { close_end(1); }
  int fds[2] = {-1, -1};

 private:
  void close_end(int i) {
    if (fds[i] >= 0) ::close(fds[i]);
    fds[i] = -1;
  }
};

}  // namespace

CapturedRun run_captured(const std::vector<std::string>& args,
                         std::optional<double> timeout_seconds) {
  Pipe out;
  Pipe err;
  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions, out.fds[1], 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err.fds[1], 2);
  set_common_attributes(setup, 0, true);
  const pid_t pid = spawn(args, setup);
  // The parent's write ends must close here, or the reads would never see end of file while this
  // process still holds the pipe open.
  out.close_write();
  err.close_write();

  using Clock = std::chrono::steady_clock;
  const auto deadline = timeout_seconds
                            ? Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(*timeout_seconds))
                            : Clock::time_point::max();
  CapturedRun result;
  Pipe* pipes[2] = {&out, &err};
  std::string* sinks[2] = {&result.out, &result.err};
  while (out.fds[0] >= 0 || err.fds[0] >= 0) {
    int wait_ms = -1;
    if (timeout_seconds) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      // For a 0.5 s time-out the deadline lies 500 ms ahead, and each poll waits at most the
      // milliseconds left. Once the deadline has passed, the child is killed and reaped before the
      // throw.
      if (left.count() <= 0) {
        ::kill(pid, SIGKILL);
        wait_blocking(pid);
        throw SpawnError("timed out after " + common::format_double(*timeout_seconds) + " seconds");
      }
      wait_ms = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
    }
    // A closed pipe has fd -1, which poll ignores, so one stream can finish before the other.
    pollfd fds[2] = {{out.fds[0], POLLIN, 0}, {err.fds[0], POLLIN, 0}};
    const int ready = ::poll(fds, 2, wait_ms);
    if (ready < 0 && errno != EINTR) {
      const std::string reason = std::strerror(errno);
      ::kill(pid, SIGKILL);
      wait_blocking(pid);
      throw SpawnError(reason);
    }
    // After an interrupted poll, ready is -1 and this loop is skipped. End of file or a read error
    // closes that pipe, and the outer loop ends once both are closed.
    for (int i = 0; i < 2 && ready > 0; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        pipes[i]->close_read();
      }
    }
  }
  result.returncode = wait_blocking(pid);
  return result;
}

std::optional<int> SpawnedChild::poll() {
  // A cached status, or a handle that no longer owns a pid, is returned without asking the system
  // again.
  if (status_ || pid_ <= 0) return status_;
  int raw = 0;
  pid_t done = 0;
  do {
    // WNOHANG returns 0 while the child runs, which leaves status_ empty.
    done = ::waitpid(static_cast<pid_t>(pid_), &raw, WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done == static_cast<pid_t>(pid_)) {
    status_ = status_code(raw);
  } else if (done < 0) {
    status_ = -1;  // reaped elsewhere (SIGCHLD ignored): it has ended, its status is unknown
  }
  return status_;
}

void SpawnedChild::release() {
  // Nothing is done without a pid or once the child has ended. A child still running gets a
  // detached thread that blocks in waitpid for it.
  if (pid_ <= 0 || status_ || poll()) return;
  const auto pid = static_cast<pid_t>(pid_);
  pid_ = 0;
  try {
    std::thread([pid] { wait_blocking(pid); }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child is left to be reaped when this process ends.
  }
}

SpawnedChild spawn_detached(const std::vector<std::string>& args,
                            const std::optional<std::filesystem::path>& cwd, bool detached) {
  std::error_code ec;
  // A given directory that does not exist, or cannot be checked, is refused before spawning; an
  // empty path keeps the starter's directory.
  if (cwd && !cwd->empty() && !std::filesystem::is_directory(*cwd, ec)) {
    throw SpawnError("No such directory: '" + cwd->string() + "'");
  }
  SpawnSetup setup;
  if (detached) posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  if (cwd && !cwd->empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, cwd->c_str());
  short session = 0;
  if (detached) {
#if defined(POSIX_SPAWN_SETSID)
    session = POSIX_SPAWN_SETSID;
#else
    session = POSIX_SPAWN_SETPGROUP;  // process group 0: a group of its own
    posix_spawnattr_setpgroup(&setup.attr, 0);
#endif
  }
  set_common_attributes(setup, session, !detached);
  return SpawnedChild(spawn(args, setup), 0);
}

void terminate_process(long long pid) {
  // Ids of 0 and below address process groups or every process in kill, and ids above INT_MAX are
  // refused before the conversion to pid_t.
  if (pid <= 0 || pid > INT_MAX) return;
  ::kill(static_cast<pid_t>(pid), SIGTERM);
}

}  // namespace tallyglow::platform
