// The executable as a process: the start line comes first, unknown words fail cleanly.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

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

}  // namespace
}  // namespace tallyglow::testing
