/*
 * Tests the hidden process launcher: the guard that refuses .cmd and .bat scripts, Windows
 * command-line quoting and creation flags, run_hidden, which waits and captures output, and
 * popen_hidden, which returns a HiddenChild handle. Launches are logged to the app log under a
 * [PROC] tag with the caller's source label and the starter's PID. The blocked launches in these
 * tests are logged as [WARN] lines and produce no [PROC] line. The Linux checks read /proc to
 * inspect a child's session, descriptors, working directory and signal masks.
 */
#include "manager/processes.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fcntl.h>

#include "common/text.hpp"
#include "platform/paths.hpp"
#include "support/child_process.hpp"
#include "support/temp_home.hpp"

namespace tallyglow::manager {
namespace {
namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using testing::read_text;

std::string app_log(const testing::TempHome& home) {
  return read_text(home.paths().app_log_path);
}

// The error_code overload does not throw, so a link that cannot be read yields an empty string.
std::string link_target(const std::string& path) {
  std::error_code ec;
  return fs::read_symlink(path, ec).string();
}

// Every argument is checked, not just the program. The match ignores case, surrounding quotes and
// trailing dots and blanks, and needs .cmd or .bat at the very end of the name, so "x.cmd.txt", a
// bare "cmd" and a directory named "scripts.bat" pass.
TEST(ProcessScriptGuard, BlocksCmdAndBatInAnyPart) {
  const struct {
    Args args;
    bool blocked;
  } cases[] = {
      {{"tool", "C:\\x\\RUN.CMD"}, true},
      {{"\"C:\\Program Files\\x\\setup.bat\""}, true},
      {{"/opt/x/Run.Bat"}, true},
      {{"run.bat. "}, true},  // Windows drops trailing dots and blanks from file names
      {{"x.cmd.txt"}, false},
      {{"cmd", "/c", "dir"}, false},
      {{"/usr/bin/batch"}, false},
      {{"C:\\scripts.bat\\tool.exe"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(command_has_cmd_script(c.args), c.blocked) << ::testing::PrintToString(c.args);
  }
}

// Arguments without blanks or quotes stay bare, even with a trailing backslash. Quoted arguments
// escape each inner quote with a backslash and double the backslashes that come before a quote or
// before the closing quote: x, two backslashes, a quote and y becomes x, five backslashes, a quote
// and y.
TEST(ProcessWindowsCommandLine, QuotesForTheCRuntimeParser) {
  const struct {
    Args args;
    std::string line;
  } cases[] = {
      {{"C:\\Program Files\\TallyGlow-Zidez.exe", "service", "--background"},
       "\"C:\\Program Files\\TallyGlow-Zidez.exe\" service --background"},
      {{"taskkill", "/PID", "42", "/F"}, "taskkill /PID 42 /F"},
      {{"a", ""}, "a \"\""},
      {{"a", "say \"hi\""}, "a \"say \\\"hi\\\"\""},
      {{"a", "C:\\dir with space\\"}, "a \"C:\\dir with space\\\\\""},
      {{"a", "x\\\\\"y"}, "a \"x\\\\\\\\\\\"y\""},
      {{"a", "C:\\plain\\path\\"}, "a C:\\plain\\path\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::windows_command_line(c.args), c.line);
  // The flags are zero off Windows, and passing true sets one more bit, 0x8, on top of the same
  // base value.
  EXPECT_EQ(platform::hidden_creation_flags("windows", false), 0x08000000U);
  EXPECT_EQ(platform::hidden_creation_flags("windows", true), 0x08000008U);
  EXPECT_EQ(platform::hidden_creation_flags("linux", true), 0U);
}

TEST(ProcessRunHidden, CapturesOutputAndExitCodeAndLogsTheLaunch) {
  testing::TempHome home;
  // The shell writes to both streams and exits with 3, so the test can see each stream captured
  // separately and the exit code passed through.
  const Args args{"/bin/sh", "-c", "printf out; printf err >&2; exit 3"};
  const ProcessResult result = run_hidden(args, "test.run");
  EXPECT_EQ(result.returncode, 3);
  EXPECT_EQ(result.stdout_text, "out");
  EXPECT_EQ(result.stderr_text, "err");
  const std::string log = app_log(home);
  // The logged args are a bracketed list of single-quoted strings, and pid is the starter's PID,
  // not the child's.
  EXPECT_NE(log.find("[INFO] [PROC] source=test.run args=['/bin/sh', '-c', 'printf out; printf "
                     "err >&2; exit 3'] hidden=true shell=false pid=" +
                     std::to_string(::getpid()) + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[INFO] [PROC] source=test.run returncode=3\n"), std::string::npos);
}

TEST(ProcessRunHidden, RefusesScriptsWithoutRunningThem) {
  testing::TempHome home;
  const fs::path marker = home.root() / "ran";
  // The blocked name is only the last argument, and the marker file shows whether the shell ran.
  const ProcessResult result =
      run_hidden({"/bin/sh", "-c", "touch " + marker.string(), "x.CMD"}, "test.blocked");
  // A refused run_hidden returns this fixed result rather than throwing, while popen_hidden
  // returns an empty optional.
  EXPECT_EQ(result.returncode, 9009);
  EXPECT_EQ(result.stdout_text, "");
  EXPECT_EQ(result.stderr_text, "cmd/bat invocation is blocked");
  EXPECT_FALSE(popen_hidden({"\"C:\\x\\start.bat\""}, "test.blocked").has_value());
  EXPECT_FALSE(fs::exists(marker));
  const std::string log = app_log(home);
  EXPECT_NE(log.find("[INFO] [WARN] Blocked cmd/bat invocation. source=test.blocked args=['/bin/"
                     "sh', '-c', 'touch " +
                     marker.string() + "', 'x.CMD']\n"),
            std::string::npos)
      << log;
  // Backslashes in the logged argument appear doubled.
  EXPECT_NE(log.find("[INFO] [WARN] Blocked cmd/bat invocation. source=test.blocked "
                     "args=['\"C:\\\\x\\\\start.bat\"']\n"),
            std::string::npos);
  // The absence of any [PROC] line shows that the refusal happens before the launch is logged.
  EXPECT_EQ(log.find("[PROC]"), std::string::npos);
}

TEST(ProcessRunHidden, TimeoutKillsTheChildAndFails) {
  testing::TempHome home;
  const fs::path pid_file = home.root() / "child.pid";
  // The time-out is long enough for the shell to write its PID under any load.
  EXPECT_THROW(run_hidden({"/bin/sh", "-c", "echo $$ > " + pid_file.string() + "; exec sleep 60"},
                          "test.timeout", 1.5),
               platform::SpawnError);
  // The shell wrote its own PID before exec, and exec keeps that PID for sleep, so it names the
  // process the time-out had to kill.
  const pid_t child = std::stoi(read_text(pid_file));
  // Signal 0 only tests for existence, and a zombie would still answer, so failure here means the
  // child was both killed and reaped.
  EXPECT_NE(::kill(child, 0), 0);  // killed and reaped
  EXPECT_NE(app_log(home).find("[INFO] [PROC] source=test.timeout failed=timed out after 1.5 "
                               "seconds\n"),
            std::string::npos)
      << app_log(home);
}

TEST(ProcessRunHidden, LaunchFailureIsLoggedAndThrown) {
  testing::TempHome home;
  // A missing program raises SpawnError, and the log line carries the OS error text and the path.
  EXPECT_THROW(run_hidden({"/nonexistent/tool"}, "test.missing"), platform::SpawnError);
  EXPECT_NE(app_log(home).find("[INFO] [PROC] source=test.missing failed=No such file or "
                               "directory: '/nonexistent/tool'\n"),
            std::string::npos)
      << app_log(home);
}

// A child starts with no blocked signal, every disposition at its default and only the three
// standard descriptors, whatever the starter has set up.
TEST(ProcessRunHidden, ChildStartsWithCleanSignalsAndDescriptors) {
  testing::TempHome home;
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigset_t previous_mask;
  // The starter blocks SIGTERM, ignores SIGPIPE and opens a descriptor that survives exec, so the
  // child looks clean only if run_hidden resets all three.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &previous_mask), 0);
  const auto previous_pipe = ::signal(SIGPIPE, SIG_IGN);
  const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC

  // exec keeps the shell's PID, so /proc/self here is grep's own status with its SigBlk and SigIgn
  // masks.
  const ProcessResult status =
      run_hidden({"/bin/sh", "-c", "exec grep -E '^Sig(Blk|Ign)' /proc/self/status"}, "test");
  const ProcessResult fds = run_hidden({"/bin/ls", "/proc/self/fd"}, "test");

  ::close(leaked);
  ::signal(SIGPIPE, previous_pipe);
  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  // glibc keeps its two internal real-time signals (32, 33) to itself; signals 1-31 must be clean.
  const std::vector<std::string> lines = common::split(status.stdout_text, '\n');
  ASSERT_GE(lines.size(), 2U) << status.stdout_text;
  EXPECT_EQ(lines[0], "SigBlk:\t0000000000000000");
  ASSERT_TRUE(lines[1].starts_with("SigIgn:\t")) << lines[1];
  // SigIgn is a hex bit mask; 0x7FFFFFFF keeps the bits for signals 1 to 31, so an inherited
  // SIGPIPE ignore would set bit 12 and fail.
  EXPECT_EQ(std::stoull(lines[1].substr(8), nullptr, 16) & 0x7FFFFFFFULL, 0U) << lines[1];
  // The leaked descriptor would appear as an extra entry after these four.
  EXPECT_EQ(fds.stdout_text, "0\n1\n2\n3\n");  // 3 is ls's own directory handle
}

TEST(ProcessPopenHidden, DetachedChildHasItsOwnSessionAndNullStreams) {
  testing::TempHome home;
  // With a working directory and true, the child gets its own session, /dev/null on all three
  // standard streams, and that directory as its cwd.
  std::optional<HiddenChild> child =
      popen_hidden({"/bin/sleep", "60"}, "test.detached", home.root(), true);
  ASSERT_TRUE(child.has_value());
  const auto pid = static_cast<pid_t>(child->pid());
  const std::string proc = "/proc/" + std::to_string(pid);
  // A session ID equal to the PID means the child leads a new session.
  EXPECT_EQ(::getsid(pid), pid);
  for (const char* fd : {"/fd/0", "/fd/1", "/fd/2"}) {
    EXPECT_EQ(link_target(proc + fd), "/dev/null") << fd;
  }
  EXPECT_EQ(link_target(proc + "/cwd"), home.root().string());
  // poll gives nullopt while the child runs and, after a kill, 128 plus the signal number.
  EXPECT_EQ(child->poll(), std::nullopt);
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(testing::eventually([&] { return child->poll() == 128 + SIGKILL; }));
  // A detached launch adds detached=True to the log line.
  EXPECT_NE(app_log(home).find("[INFO] [PROC] source=test.detached args=['/bin/sleep', '60'] "
                               "hidden=true shell=false detached=True pid=" +
                               std::to_string(::getpid()) + "\n"),
            std::string::npos)
      << app_log(home);
}

TEST(ProcessPopenHidden, AttachedChildStaysInTheStartersSessionWithItsInput) {
  testing::TempHome home;
  // An attached child keeps the starter's session and standard input, but its output still goes to
  // /dev/null.
  std::optional<HiddenChild> child = popen_hidden({"sleep", "60"}, "test.attached", {}, false);
  ASSERT_TRUE(child.has_value());
  const auto pid = static_cast<pid_t>(child->pid());
  EXPECT_EQ(::getsid(pid), ::getsid(0));
  EXPECT_EQ(link_target("/proc/" + std::to_string(pid) + "/fd/0"), link_target("/proc/self/fd/0"));
  EXPECT_EQ(link_target("/proc/" + std::to_string(pid) + "/fd/1"), "/dev/null");
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(testing::eventually([&] { return child->poll().has_value(); }));
}

// Dropping the handle neither waits for nor kills the child; after the kill, the vanishing /proc
// entry shows it was reaped without the handle.
TEST(ProcessPopenHidden, DroppedHandleStillReapsItsChild) {
  testing::TempHome home;
  pid_t pid = 0;
  {
    std::optional<HiddenChild> child = popen_hidden({"/bin/sleep", "60"}, "test.dropped");
    ASSERT_TRUE(child.has_value());
    pid = static_cast<pid_t>(child->pid());
  }
  ASSERT_EQ(::kill(pid, 0), 0);  // the handle went away without waiting
  ::kill(pid, SIGKILL);
  // Reaped in the background: no zombie entry remains.
  EXPECT_TRUE(testing::eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); }));
}

}  // namespace
}  // namespace tallyglow::manager
