// The logon registration texts of all three platforms, byte for byte, for install folders whose
// names hold blanks, backslashes, double quotes, "%" and "$".
#include "manager/autostart_text.hpp"

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/temp_home.hpp"

namespace tallyglow::manager {
namespace {

using testing::read_text;
using testing::test_data;

// One folder name holding a blank, a backslash, double quotes, "%" and "$", each read specially by
// systemd in some field.
const std::string TRICKY_DIR = R"(/home/u/My Apps\2024 "new" 100%/$HOME)";

TEST(AutostartText, UnitFilesGolden) {
  const std::string plain_dir = "/home/u/.local/share/TallyGlowZidez";
  const Json plain = {
      {"install_dir", plain_dir},
      {"service_command", {plain_dir + "/TallyGlow-Zidez", "service", "--background"}}};
  // The working directory comes from install_dir, here the plain folder.
  EXPECT_EQ(
      user_unit_text(command_parts(plain, "service_command"), autostart_working_directory(plain)),
      read_text(test_data("autostart/plain.service")));

  // ExecStart reads quotes, backslash escapes, "%" specifiers and "$" variables: each part comes
  // back as written. WorkingDirectory reads only "%" specifiers and takes the rest as it is.
  const std::vector<std::string> tricky = {TRICKY_DIR + "/TallyGlow-Zidez", "service",
                                           "--background", R"(--tag=a\b)", "/opt/50%$x"};
  EXPECT_EQ(user_unit_text(tricky, TRICKY_DIR), read_text(test_data("autostart/tricky.service")));
}

TEST(AutostartText, SystemdWords) {
  // Each case gives a value and its expected form as program, argument and WorkingDirectory:
  // blanks, tabs, both quote kinds and the empty value are quoted in exec words, with backslash
  // and double quote escaped inside; "%" doubles in all three, "$" only as an argument, and
  // WorkingDirectory is never quoted.
  const struct {
    std::string value;
    std::string program;
    std::string argument;
    std::string working_directory;
  } cases[] = {
      {"/opt/tally", "/opt/tally", "/opt/tally", "/opt/tally"},
      {"/opt/my tally", "\"/opt/my tally\"", "\"/opt/my tally\"", "/opt/my tally"},
      {"/opt/tab\there", "\"/opt/tab\there\"", "\"/opt/tab\there\"", "/opt/tab\there"},
      {R"(C:\x y)", R"("C:\\x y")", R"("C:\\x y")", R"(C:\x y)"},
      {R"(a"b)", R"("a\"b")", R"("a\"b")", R"(a"b)"},
      {"it's", "\"it's\"", "\"it's\"", "it's"},
      {"100%", "100%%", "100%%", "100%%"},
      {"$HOME", "$HOME", "$$HOME", "$HOME"},
      {"", "\"\"", "\"\"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(systemd_exec_word(c.value, true), c.program) << c.value;
    EXPECT_EQ(systemd_exec_word(c.value, false), c.argument) << c.value;
    EXPECT_EQ(systemd_working_directory(c.value), c.working_directory) << c.value;
  }
}

// systemd's own check of the unit, where it is installed: an install folder whose name holds a
// blank, "%" and "$" still names the program that is there, and the folder it runs in.
TEST(AutostartText, SystemdAcceptsTheUnit) {
  // Skips where systemd-analyze is absent, so this only runs on hosts that have it.
  const std::string analyze = "/usr/bin/systemd-analyze";
  if (!std::filesystem::exists(analyze)) GTEST_SKIP() << "systemd-analyze is not installed";
  testing::TempHome home;
  const std::filesystem::path dir = home.root() / "My Apps 100% $HOME";
  const std::filesystem::path exe = dir / "TallyGlow-Zidez";
  std::filesystem::create_directories(dir);
  // A copy of /bin/true gives the unit a real executable inside the awkward folder.
  std::filesystem::copy_file("/bin/true", exe);
  const std::filesystem::path unit = home.root() / "tallyglow-zidez.service";
  testing::write_text(unit, user_unit_text({exe.string(), "service", "--tag=$x y%"}, dir.string()));
  const auto verify = [&] {
    return testing::run_process({analyze, "verify", unit.string()}, home.env());
  };
  const testing::ProcessResult accepted = verify();
  // Acceptance means a zero exit and nothing on the error stream.
  EXPECT_EQ(accepted.exit_code, 0) << accepted.err;
  EXPECT_EQ(accepted.err, "");

  std::filesystem::rename(exe, dir / "other");  // the check does look for the program
  EXPECT_NE(verify().err.find("is not executable"), std::string::npos);
}

TEST(AutostartText, WorkingDirectoryFallsBackToTheExecutablesFolder) {
  // A non-empty install_dir wins; otherwise the folder of the first service_command part is used,
  // e.g. "/opt/b" from "/opt/b/TallyGlow-Zidez"; with neither, the result is empty.
  EXPECT_EQ(
      autostart_working_directory({{"install_dir", "/opt/a"},
                                   {"service_command", Json::array({"/opt/b/TallyGlow-Zidez"})}}),
      "/opt/a");
  EXPECT_EQ(autostart_working_directory(
                {{"install_dir", ""},
                 {"service_command", Json::array({"/opt/b/TallyGlow-Zidez", "service"})}}),
            "/opt/b");
  EXPECT_EQ(autostart_working_directory({{"service_command", Json::array({"/opt/c/x"})}}),
            "/opt/c");
  EXPECT_EQ(autostart_working_directory(Json::object()), "");
}

TEST(AutostartText, LaunchAgentGolden) {
  const platform::Paths mac = platform::compute_paths("macos", {}, "/Users/u");
  // The path mixes characters XML escapes (&, <, >, quotes) with "%", "$" and a backslash;
  // install_dir is empty, so the working directory comes from the executable's folder.
  const std::string exe = R"(/Users/u/Apps & Tools/R<1> "x" 100%/$HOME\b/)"
                          "TallyGlow-Zidez.app/Contents/MacOS/TallyGlow-Zidez";
  const Json config = {{"install_dir", ""}, {"service_command", {exe, "service", "--background"}}};
  EXPECT_EQ(launch_agent_payload(command_parts(config, "service_command"),
                                 autostart_working_directory(config), mac),
            read_text(test_data("autostart/agent.plist")));
}

TEST(AutostartText, WindowsCommandTextAndTaskArguments) {
  const struct {
    std::vector<std::string> command;
    std::string text;
  } cases[] = {
      {{R"(C:\Users\Ann Lee\AppData\Local\Programs\TallyGlowZidezSerial\TallyGlow-Zidez.exe)",
        "service", "--background"},
       R"("C:\Users\Ann Lee\AppData\Local\Programs\TallyGlowZidezSerial\TallyGlow-Zidez.exe" )"
       "service --background"},
      {{R"(C:\Users\ann\TallyGlow-Zidez.exe)", "service", "--background"},
       R"(C:\Users\ann\TallyGlow-Zidez.exe service --background)"},
      {{R"(C:\100% $x\a.exe)", "service"}, R"("C:\100% $x\a.exe" service)"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(command_to_windows_string(c.command), c.text);

  // The task runs at logon with limited rights; /F lets schtasks replace a task of the same name,
  // and the command text passes as one argument.
  EXPECT_EQ(create_task_args("TallyGlowZidezSerialService", R"("C:\a b\t.exe" service)"),
            (std::vector<std::string>{"schtasks", "/Create", "/TN", "TallyGlowZidezSerialService",
                                      "/SC", "ONLOGON", "/TR", R"("C:\a b\t.exe" service)", "/RL",
                                      "LIMITED", "/F"}));
}

TEST(AutostartText, CommandPartsAreTextListsOnly) {
  // Only an array made entirely of strings yields parts; a plain string, a mixed array or a
  // missing key all give an empty list.
  EXPECT_EQ(command_parts({{"service_command", Json::array({"a", "b"})}}, "service_command"),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(command_parts({{"service_command", "a b"}}, "service_command").empty());
  EXPECT_TRUE(
      command_parts({{"service_command", Json::array({"a", 1})}}, "service_command").empty());
  EXPECT_TRUE(command_parts(Json::object(), "service_command").empty());
}

}  // namespace
}  // namespace tallyglow::manager
