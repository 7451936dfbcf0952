// The executable as a process: the start line comes first, unknown words fail cleanly, closed
// standard streams and a missing HOME send nothing astray.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include "support/process.hpp"
#include "support/temp_home.hpp"

namespace tallyglow::testing {
namespace {

std::string app_log(const TempHome& home) {
  return read_text(home.root() / "xdg-state" / "TallyGlowZidez" / "logs" / "tallyglow.log");
}

TEST(Entry, UnknownCommandIsReportedInLowerCaseAfterTheStartLine) {
  TempHome home;
  const auto result = run_app({"FOO", "Bar"}, home.env());
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "Unknown command: foo\n");
  const std::regex start_line(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[INFO\] \[INFO\] App start mode=foo pid=\d+ argv=\['FOO', 'Bar'\] frozen=True\n)");
  EXPECT_TRUE(std::regex_match(app_log(home), start_line)) << app_log(home);
}

TEST(Entry, EveryInvocationAppendsOneStartLine) {
  TempHome home;
  run_app({"frobnicate"}, home.env());
  run_app({"hook", "BUSY", "--source", "codex"}, home.env());  // a usage error: nothing starts
  const std::string log = app_log(home);
  const auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("App start mode="), 2u) << log;
  EXPECT_EQ(count("mode=frobnicate"), 1u) << log;
  EXPECT_EQ(count("argv=['hook', 'BUSY', '--source', 'codex'] frozen=True"), 1u) << log;
}

TEST(Entry, UnwritableLogDoesNotStopTheProgram) {
  TempHome home;
  write_text(home.root() / "xdg-state", "not a directory");
  const auto result = run_app({"nothing"}, home.env());
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "Unknown command: nothing\n");
  EXPECT_NE(result.err.find("App start mode=nothing"), std::string::npos);
}

TEST(Entry, ClosedStandardStreamsKeepOutputOutOfTheLog) {
  TempHome home;
  // The caller closes standard output (then every stream); what the program prints must not
  // reach its log.
  const auto result = run_process(
      {"/bin/sh", "-c",
       "\"$0\" send >&-; \"$0\" hook status >&-; \"$0\" hook status <&- >&- 2>&-; echo done",
       app_path()},
      home.env());
  EXPECT_EQ(result.out, "done\n");
  std::istringstream lines(app_log(home));
  const std::regex record(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[INFO\] .*)");
  int records = 0;
  for (std::string line; std::getline(lines, line); ++records) {
    EXPECT_TRUE(std::regex_match(line, record)) << line;
  }
  EXPECT_GE(records, 2);
}

// Runs the program with no environment at all as user 4242, whose entry in the account database
// is `passwd_line` ("" for none), in a private mount namespace; `cwd` is the working directory
// and `arguments` the program's arguments, as shell words.
ProcessResult run_without_environment(const TempHome& home, const std::string& passwd_line,
                                      const std::filesystem::path& cwd,
                                      const std::string& arguments = "hook status") {
  const auto passwd = home.root() / "passwd";
  write_text(passwd, "root:x:0:0:root:/root:/bin/sh\n" + passwd_line);
  const std::string script =
      "mount --bind \"$1\" /etc/passwd && cd \"$2\" && "
      "exec setpriv --reuid=4242 --regid=4242 --clear-groups env -i \"$0\" " +
      arguments;
  return run_process({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script, app_path(),
                      passwd.string(), cwd.string()},
                     {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}});
}

TEST(Entry, HomeComesFromTheAccountWhenHomeIsUnsetAndIsNeverGuessed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to act as another user";
  TempHome home;
  ::chmod(home.root().c_str(), 0711);
  const auto cwd = home.root() / "cwd";
  const auto account_home = home.root() / "lamp";
  for (const auto& dir : {cwd, account_home}) {
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0777);  // whatever the program would create there, it could
  }

  const auto with_account = run_without_environment(
      home, "lamp:x:4242:4242::" + account_home.string() + ":/bin/sh\n", cwd);
  ASSERT_EQ(with_account.exit_code, 0) << with_account.err;
  EXPECT_TRUE(std::filesystem::exists(account_home / ".local" / "state" / "TallyGlowZidez" /
                                      "logs" / "tallyglow.log"));

  const auto without = run_without_environment(home, "", cwd);
  EXPECT_EQ(without.exit_code, 1);
  EXPECT_EQ(without.out, "");
  EXPECT_NE(without.err.find("cannot find your home directory"), std::string::npos) << without.err;
  EXPECT_TRUE(std::filesystem::is_empty(cwd));

  // A hook still gets the answer its tool needs.
  const std::pair<std::string, std::string> hooks[] = {
      {"send BUSY --source codebuddy", "{\"suppressOutput\": true}\n"},
      {"send BUSY --source codex", "{}\n"},
      {"send", "{}\n"},
  };
  for (const auto& [arguments, reply] : hooks) {
    const auto hook = run_without_environment(home, "", cwd, arguments);
    EXPECT_EQ(hook.exit_code, 0) << arguments;
    EXPECT_EQ(hook.out, reply) << arguments;
  }
  EXPECT_TRUE(std::filesystem::is_empty(cwd));
}

}  // namespace
}  // namespace tallyglow::testing
