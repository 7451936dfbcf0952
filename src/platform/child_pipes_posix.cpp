/*
 * Implements PipedChild on POSIX with posix_spawn. start_piped_child creates four close-on-exec
 * pipes: three for the child's standard streams, and a cancel pipe that only this process uses.
 * The child gets its ends as descriptors 0, 1 and 2. The parent's input end is non-blocking, so
 * write_input alternates write and poll against a deadline, while read blocks in poll on its
 * stream and the cancel pipe together. poll and terminate share status_mutex and the cached
 * status, so the child is reaped once and later calls return the stored code.
 */
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/child_pipes.hpp"

// The child receives this process's environment unchanged.
extern char** environ;

namespace tallyglow::platform {
namespace {

using Clock = std::chrono::steady_clock;

// A descriptor that is closed with its owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  // A move leaves the source at -1, so only one owner ever closes the descriptor.
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The message is built from errno, so this must be called before anything else can change errno.
[[noreturn]] void fail(const char* what) {
  throw SpawnError(std::string(what) + ": " + std::strerror(errno));
}

// A close-on-exec pipe whose ends are never 0, 1 or 2: with a standard descriptor closed in this
// process a new pipe could take its number, and the child's dup2 onto that same number would then
// leave it marked close-on-exec.
void make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2] = {-1, -1};
  // O_CLOEXEC keeps every pipe end out of the child; only the dup2 copies made by the spawn
  // actions survive the exec, because the copy made by dup2 does not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe");
  Fd ends[2] = {Fd(fds[0]), Fd(fds[1])};
  for (Fd& end : ends) {
    // F_DUPFD_CLOEXEC returns the lowest free number from 3 up, and assigning to `end` closes the
    // low original. For example, with stdin closed, pipe2 may return {0, 5}; the 0 is moved to 3
    // or higher and 0 is freed again.
    if (end.get() > 2) continue;
    const int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) fail("fcntl");
    end = Fd(moved);
  }
  read_end = std::move(ends[0]);
  write_end = std::move(ends[1]);
}

// Example: exit(3) gives 3, death by SIGKILL (9) gives 137, and any other status gives -1.
int status_code(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// SIGPIPE is held back on the calling thread while it lives; one raised by a write in between is
// taken off again, so a reader that went away only makes the write fail.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    // Once SIGPIPE is blocked, a SIGPIPE raised by a write on this thread stays pending instead of
    // being delivered. was_pending_ marks one that was already pending before, which the
    // destructor leaves in place.
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeBlock() {
    // A pending SIGPIPE is consumed only when this object's write hit EPIPE and none was pending
    // before. The zero timeout means the wait returns at once; afterwards the old mask is
    // restored.
    if (raised_ && !was_pending_) {
      const timespec none{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &none) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  void note_raised() { raised_ = true; }

 private:
  sigset_t pipe_{};
  sigset_t previous_{};
  bool was_pending_ = false;
  bool raised_ = false;
};

}  // namespace

struct PipedChild::Impl {
  std::mutex status_mutex;  // poll and terminate may come from different threads
  // Stays -1 until posix_spawn fills it.
  pid_t pid = -1;
  // Holds the exit code once the child is reaped; after that, poll and terminate return it without
  // calling waitpid again.
  std::optional<int> status;
  Fd input;   // the child's standard input, non-blocking
  Fd output;  // its standard output
  Fd errors;  // its standard error
  // The cancel pipe: cancel_reads writes one byte to cancel_write, and every read polls
  // cancel_read alongside its stream.
  Fd cancel_read;
  Fd cancel_write;
};

PipedChild::PipedChild(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PipedChild::~PipedChild() {
  // Allows half a second of grace before SIGKILL, and returns at once if the child has already
  // ended; the Fd members then close all pipe ends.
  terminate(0.5);
}

long long PipedChild::pid() const {
  return impl_->pid;
}

std::optional<int> PipedChild::poll() {
  std::lock_guard lock(impl_->status_mutex);
  return poll_locked();
}

std::optional<int> PipedChild::poll_locked() {
  // A pid of 0 or less means no child was started, so nothing is waited for.
  if (impl_->status || impl_->pid <= 0) return impl_->status;
  int raw = 0;
  pid_t done = 0;
  // With WNOHANG, a result of 0 means the child is still running and leaves status empty; the call
  // is repeated only when a signal interrupted it.
  do {
    done = ::waitpid(impl_->pid, &raw, WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done == impl_->pid) {
    impl_->status = status_code(raw);
  } else if (done < 0) {
    impl_->status = -1;  // reaped elsewhere: it has ended, its status is unknown
  }
  return impl_->status;
}

size_t PipedChild::write_input(std::string_view data, double timeout_seconds, std::string& error) {
  if (impl_->input.get() < 0) {
    error = "standard input is closed";
    return 0;
  }
  // The deadline covers the whole call, not each wait. Example: with 2.0 s and a child that never
  // reads, each poll waits at most 1000 ms, so after about two waits the time left reaches 0 and
  // the bytes written so far are returned.
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(timeout_seconds));
  SigpipeBlock sigpipe;
  size_t written = 0;
  while (written < data.size()) {
    // The input end is non-blocking, so a full pipe gives EAGAIN instead of stalling, and a
    // partial write simply advances `written`.
    const ssize_t n = ::write(impl_->input.get(), data.data() + written, data.size() - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EPIPE means the child closed its input; noting it lets SigpipeBlock consume the SIGPIPE that
    // the write raised.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      if (errno == EPIPE) sigpipe.note_raised();
      error = std::strerror(errno);
      return written;
    }
    // The pipe is full: wait for the child to read, up to the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    // ceil stops a remainder below a millisecond from truncating to 0 and ending the wait early;
    // only a deadline that has passed gives 0 or less.
    if (left.count() <= 0) {
      error = "timed out: the helper is not reading its input";
      return written;
    }
    pollfd wanted{impl_->input.get(), POLLOUT, 0};
    // The loop retries the write after every poll, whether poll reported room, timed out or was
    // interrupted.
    const int ready = ::poll(&wanted, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) {
      error = std::strerror(errno);
      return written;
    }
  }
  return written;
}

std::optional<std::string> PipedChild::read(ChildStream stream) {
  // A stream whose end is closed (-1) is treated as already ended.
  const int fd = stream == ChildStream::Out ? impl_->output.get() : impl_->errors.get();
  if (fd < 0) return std::nullopt;
  while (true) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {impl_->cancel_read.get(), POLLIN, 0}};
    // Waiting on both descriptors with no time-out lets cancel_reads wake a reader that is stuck
    // on a silent child.
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // Cancellation wins over pending data: once the cancel pipe is readable, no more bytes are
    // returned, even if the stream still has some.
    if (fds[1].revents != 0) return std::nullopt;
    if (fds[0].revents == 0) continue;
    char buffer[16384];
    // Hang-up without data also reaches this read, which returns 0, and that becomes nullopt as
    // the end of the stream.
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) return std::string(buffer, static_cast<size_t>(n));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return std::nullopt;
  }
}

// cancel_write is non-blocking, so a full pipe makes this write return at once and the result is
// ignored.
void PipedChild::cancel_reads() {
  const char byte = 1;
  // The pipe stays readable from the first byte on; a full pipe already wakes every reader.
  [[maybe_unused]] const ssize_t n = ::write(impl_->cancel_write.get(), &byte, 1);
}

void PipedChild::terminate(double grace_seconds) {
  std::lock_guard lock(impl_->status_mutex);
  // status_mutex is held for the whole call, so a poll from another thread waits until terminate
  // has reaped the child; a child that has ended or never started is left alone.
  if (impl_->pid <= 0 || poll_locked()) return;
  ::kill(impl_->pid, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(grace_seconds));
  // The child is checked every 10 ms; for example, a grace of 0.5 s allows about 50 checks before
  // SIGKILL.
  while (Clock::now() < deadline) {
    if (poll_locked()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (poll_locked()) return;
  ::kill(impl_->pid, SIGKILL);
  int raw = 0;
  pid_t done = 0;
  do {
    // The blocking waitpid after SIGKILL reaps the child; if another waiter already reaped it, the
    // status is set to -1.
    done = ::waitpid(impl_->pid, &raw, 0);
  } while (done < 0 && errno == EINTR);
  impl_->status = done == impl_->pid ? status_code(raw) : -1;
}

std::unique_ptr<PipedChild> start_piped_child(const std::vector<std::string>& args,
                                              const std::filesystem::path& cwd) {
  if (args.empty() || args.front().empty()) throw SpawnError("empty command");
  std::error_code ec;
  // An empty cwd means the child starts in this process's directory; a given cwd must be an
  // existing directory, checked here so the error can name it.
  if (!cwd.empty() && !std::filesystem::is_directory(cwd, ec)) {
    throw SpawnError("No such directory: '" + cwd.string() + "'");
  }
  auto impl = std::make_unique<PipedChild::Impl>();
  Fd child_in;
  Fd child_out;
  Fd child_err;
  // The parent keeps the write end of the input pipe and the read ends of the output and error
  // pipes.
  make_pipe(child_in, impl->input);
  make_pipe(impl->output, child_out);
  make_pipe(impl->errors, child_err);
  make_pipe(impl->cancel_read, impl->cancel_write);
  // Only the parent's input end is non-blocking, for write_input's deadline; the read ends stay
  // blocking, and read waits for them in poll first.
  if (::fcntl(impl->input.get(), F_SETFL, O_NONBLOCK) != 0) fail("fcntl");
  if (::fcntl(impl->cancel_write.get(), F_SETFL, O_NONBLOCK) != 0) fail("fcntl");

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // Destroys the spawn objects on every exit from this function, including the throws below.
  struct Release {
    posix_spawn_file_actions_t& actions;
    posix_spawnattr_t& attr;
    ~Release() {
      posix_spawn_file_actions_destroy(&actions);
      posix_spawnattr_destroy(&attr);
    }
  } release{actions, attr};
  // make_pipe keeps these sources above 2, so each dup2 makes a real copy, and that copy is not
  // close-on-exec.
  posix_spawn_file_actions_adddup2(&actions, child_in.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, child_out.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, child_err.get(), 2);
  // The directory change runs in the child before the exec; addchdir_np is a non-standard
  // extension.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // The child starts with no signal blocked and every signal at its default action (the service
  // blocks its stop signals in every thread), and with only the three pipes open.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
#if defined(__APPLE__)
  // This process's other descriptors are closed in the child: on macOS every descriptor without a
  // spawn action gets close-on-exec, and on glibc 2.34 or later everything from 3 up is closed. On
  // other systems only the O_CLOEXEC flags set by this process keep descriptors out.
  flags = static_cast<short>(flags | POSIX_SPAWN_CLOEXEC_DEFAULT);
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  // posix_spawn takes a non-const argv; the pointers remain valid because args outlives the call.
  for (const auto& part : args) argv.push_back(const_cast<char*>(part.c_str()));
  argv.push_back(nullptr);
  const int rc =
      ::posix_spawn(&impl->pid, args.front().c_str(), &actions, &attr, argv.data(), environ);
  // posix_spawn returns its error number instead of setting errno, so the message uses
  // strerror(rc).
  if (rc != 0) throw SpawnError(std::string(std::strerror(rc)) + ": '" + args.front() + "'");
  // On return, the locals child_in, child_out and child_err close the child's ends in this
  // process, so the parent's reads reach end of file once the child exits.
  return std::make_unique<PipedChild>(std::move(impl));
}

}  // namespace tallyglow::platform
