/*
 * Exercises the manager's single-instance machinery: PID files, the runtime file lock, the named
 * mutex, the loopback port probe and the start lock. Each test runs inside a testing::TempHome, so
 * the paths from home.paths() and the app log that the tests read point into a throwaway
 * directory. Some tests fork a child so that a PID or a lock belongs to another process, and they
 * reap it with waitpid before relying on it being gone. The log checks search the app log for
 * exact lines, so they depend on the wording and prefixes of the messages.
 */
#include "manager/instance_locks.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "manager/start_lock.hpp"
#include "platform/paths.hpp"
#include "platform/process_locks.hpp"
#include "support/temp_home.hpp"

namespace tallyglow::manager {
namespace {
namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

TEST(PidFiles, RecordsAndStaleCleanup) {
  testing::TempHome home;
  const fs::path path = home.root() / "run" / "x.pid";

  // Text with no digits gives no pid but exists=true, and cleanup deletes it because it names no
  // process to check.
  write_text(path, "abc");
  PidFileRecord garbled = cleanup_stale_pid_file(path);
  EXPECT_EQ(garbled.pid, std::nullopt);
  EXPECT_TRUE(garbled.exists);
  EXPECT_FALSE(garbled.running);
  EXPECT_FALSE(fs::exists(path));

  // A leading blank and a trailing newline around this process's own PID are accepted, and because
  // the process is alive the file is kept.
  write_text(path, " " + std::to_string(::getpid()) + "\n");
  const PidFileRecord live = cleanup_stale_pid_file(path);
  EXPECT_EQ(live.pid, ::getpid());
  EXPECT_TRUE(live.running);
  EXPECT_TRUE(fs::exists(path));
  // The expected string fixes both the field order (pid, exists, running) and the spacing of
  // to_line_json.
  EXPECT_EQ(common::to_line_json(live.to_json()),
            "{\"pid\": " + std::to_string(::getpid()) + ", \"exists\": true, \"running\": true}");

  // The child exits at once and waitpid reaps it, so the PID written below names no process and
  // the file counts as stale.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);  // a pid that surely has no process any more
  write_text(path, std::to_string(child));
  EXPECT_FALSE(cleanup_stale_pid_file(path).running);
  EXPECT_FALSE(fs::exists(path));

  const PidFileRecord missing = read_pid_file(path);
  EXPECT_FALSE(missing.exists);
  // Removing a PID file that is already gone must not throw.
  remove_pid_file(path);  // a missing file is fine

  write_pid_file(home.paths().pid_path);
  // The PID is written with no trailing newline, as the exact comparison shows.
  EXPECT_EQ(read_text(home.paths().pid_path), std::to_string(::getpid()));
}

// The PID arrives as Json: zero, negative numbers, non-numeric text, null and booleans are all
// rejected, while the live PID counts both as a number and as a decimal string.
TEST(PidFiles, OnlyPositiveIntegersCanRun) {
  for (const common::Json& value : {common::Json(0), common::Json(-4), common::Json("abc"),
                                    common::Json(), common::Json(true)}) {
    EXPECT_FALSE(pid_is_running(value)) << value;
  }
  EXPECT_TRUE(pid_is_running(::getpid()));
  EXPECT_TRUE(pid_is_running(std::to_string(::getpid())));
}

TEST(RuntimeLock, HeldByAnotherProcessUntilItEnds) {
  testing::TempHome home;
  const fs::path lock = home.paths().runtime_lock_path;
  fs::create_directories(lock.parent_path());
  // The pipe makes the parent wait until the child has really tried the lock, so the parent's
  // attempt cannot race ahead of it.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    std::string error;
    const bool held =
        platform::lock_file_for_process(lock, error) == platform::LockResult::Acquired;
    // The child reports '1' if it got the lock, then pauses so that it holds the lock until the
    // parent kills it.
    [[maybe_unused]] auto n = ::write(ready[1], held ? "1" : "0", 1);
    ::pause();
    ::_exit(0);
  }
  char answer = 0;
  const bool told = ::read(ready[0], &answer, 1) == 1;
  // The child still holds the lock here, so this attempt is expected to fail and to log the
  // "already held" warning.
  const bool second = acquire_runtime_lock(lock, "service");
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // Asserted only after the child is killed and reaped, so a failure cannot leave it running.
  ASSERT_TRUE(told && answer == '1');
  EXPECT_FALSE(second);
  // The holder's lock goes away once that process is dead, so the same call now succeeds and logs
  // the acquisition.
  EXPECT_TRUE(acquire_runtime_lock(lock, "service"));
  const std::string log = read_text(home.paths().app_log_path);
  EXPECT_NE(
      log.find("[INFO] [WARN] Runtime lock already held. source=service path=" + lock.string()),
      std::string::npos);
  EXPECT_NE(log.find("[INFO] [INFO] Runtime lock acquired. source=service"), std::string::npos);
}

TEST(RuntimeLock, LockFileThatCannotBeOpenedSaysWhy) {
  testing::TempHome home;
  const fs::path lock = home.paths().runtime_lock_path;
  // A directory at the lock path makes the open fail, and the log must give the OS reason and not
  // claim that the lock is held.
  fs::create_directories(lock);  // a directory where the lock file belongs
  EXPECT_FALSE(acquire_runtime_lock(lock, "service"));
  const std::string log = read_text(home.paths().app_log_path);
  EXPECT_NE(
      log.find("[INFO] [WARN] Runtime lock file cannot be opened. source=service path=" +
               lock.string() + " pid=" + std::to_string(::getpid()) + " error=Is a directory\n"),
      std::string::npos)
      << log;
  EXPECT_EQ(log.find("already held"), std::string::npos);
}

TEST(NamedMutex, SkippedOutsideWindows) {
  testing::TempHome home;
  // On this platform the call succeeds without creating anything and only logs the skip, together
  // with the mutex name.
  EXPECT_TRUE(acquire_named_mutex(platform::SERVICE_MUTEX_NAME, "service"));
  EXPECT_NE(read_text(home.paths().app_log_path)
                .find("[INFO] Mutex skipped on non-Windows. source=service "
                      "name=Local\\TallyGlowZidezSerial_Service pid="),
            std::string::npos);
}

TEST(PortProbe, OpenAndClosedPorts) {
  const int server = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname reads
  // it back.
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(server, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin_port);
  EXPECT_TRUE(port_is_listening("127.0.0.1", port));
  ::close(server);
  // Once the listener is closed nothing accepts on that port, so the probe must report false.
  EXPECT_FALSE(port_is_listening("127.0.0.1", port));
}

TEST(StartLock, OneStarterAtATimeAndStaleLocksAreTakenOver) {
  testing::TempHome home;
  const fs::path path = home.paths().start_lock_path;
  EXPECT_TRUE(acquire_start_lock());
  // A second acquire fails while the lock file is fresh, even from the same process; the file's
  // first line holds the owner's PID.
  EXPECT_FALSE(acquire_start_lock());
  const std::string content = read_text(path);
  EXPECT_EQ(content.substr(0, content.find('\n')), std::to_string(::getpid()));

  // Backdating the file by 91 seconds makes it count as stale, so the next acquire takes it over.
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(91));
  EXPECT_TRUE(acquire_start_lock());
  release_start_lock();
  EXPECT_FALSE(fs::exists(path));
  // Releasing when no lock file exists must not throw.
  release_start_lock();  // nothing to remove is fine
}

}  // namespace
}  // namespace tallyglow::manager
