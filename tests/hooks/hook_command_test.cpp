// The hook command line: quoting per platform, the executable it names, the ownership test and the
// entries built around it.
#include "hooks/hook_command.hpp"

#include <gtest/gtest.h>

#include "hooks/hook_fixture.hpp"
#include "support/process.hpp"

namespace tallyglow::hooks::testing {
namespace {

struct QuoteCase {
  const char* platform;
  std::string value;
  std::string quoted;
};

TEST(HookQuoting, PartsAreQuotedOnlyWhenTheInterpreterNeedsIt) {
  const QuoteCase cases[] = {
      {"windows", R"(C:\Program Files\x)", R"("C:\Program Files\x")"},
      {"windows", R"(C:\Users\ann\AppData\Local\Programs\TallyGlowZidezSerial\TallyGlow-Zidez.exe)",
       R"("C:\Users\ann\AppData\Local\Programs\TallyGlowZidezSerial\TallyGlow-Zidez.exe")"},
      {"windows", R"(say "hi")", R"("say \"hi\"")"},
      {"windows", "$HOME;x", "$HOME;x"},
      {"windows", "a\u3000b", "\"a\u3000b\""},
      {"linux", "/home/ann/.local/share/TallyGlowZidez/TallyGlow-Zidez",
       "/home/ann/.local/share/TallyGlowZidez/TallyGlow-Zidez"},
      {"linux", "/home/ann lee/x", "\"/home/ann lee/x\""},
      {"linux", "/home/o'brien/x", "\"/home/o'brien/x\""},
      {"linux", "/home/$USER/x", R"("/home/\$USER/x")"},
      {"macos", "a\"b\\c`d", R"("a\"b\\c\`d")"},
      {"macos", "a\u00a0b", "\"a\u00a0b\""},
      {"linux", "BUSY", "BUSY"},
      {"linux", "--source", "--source"},
      {"windows", "codex", "codex"},
      {"linux", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_arg(c.value, c.platform), c.quoted) << c.platform << " " << c.value;
  }
}

TEST(HookQuoting, ShellReadsBackEveryPosixPartUnchanged) {
  const std::string values[] = {"/home/ann lee/x", "/home/o'brien/x",     "/home/$USER/`id`/x",
                                "a\"b\\c",         "semi;colon&amp|pipe", "~/x",
                                "*?[a]",           "tab\there",           "end\\"};
  for (const auto& value : values) {
    const auto result = tallyglow::testing::run_process(
        {"/bin/sh", "-c", "printf '%s' " + quote_arg(value, "linux")}, {{"PATH", "/usr/bin:/bin"}});
    EXPECT_EQ(result.exit_code, 0) << value;
    EXPECT_EQ(result.out, value);
  }
}

class HookCommandLine : public HookFixture {
 protected:
  // Lets the stand-in fixed install report `prefix` as its send prefix.
  void report_prefix(const common::Json& prefix, const std::string& app_executable = "") {
    environment.ensure_fixed_install = [this, prefix, app_executable] {
      ++fixed_install_calls;
      return common::Json{{"app_executable", app_executable}, {"send_command_prefix", prefix}};
    };
  }
};

TEST_F(HookCommandLine, InstalledExecutableIsUsedWithoutEnsuringTheInstall) {
  const fs::path exe = temp.root() / "install" / "TallyGlow-Zidez";
  write_text(exe, "");
  environment.fixed_exe = [exe] { return exe; };
  EXPECT_EQ(command_for_state(environment, "BUSY", "claude_code"),
            exe.string() + " send BUSY --source claude_code");
  EXPECT_EQ(command_for_state(environment, "IDLE"), exe.string() + " send IDLE");
  EXPECT_EQ(fixed_install_calls, 0);
}

TEST_F(HookCommandLine, TypicalLinePerPlatform) {
  struct Case {
    const char* platform;
    std::string exe;
    const char* state;
    const char* source;
    std::string line;
  };
  const Case cases[] = {
      {"windows", R"(C:\Users\ann\AppData\Local\Programs\TallyGlowZidezSerial\TallyGlow-Zidez.exe)",
       "BUSY", "codex",
       R"("C:\Users\ann\AppData\Local\Programs\TallyGlowZidezSerial\TallyGlow-Zidez.exe" )"
       R"(send BUSY --source codex)"},
      {"macos", "/Applications/TallyGlow-Zidez.app/Contents/MacOS/TallyGlow-Zidez", "IDLE",
       "cursor",
       "/Applications/TallyGlow-Zidez.app/Contents/MacOS/TallyGlow-Zidez send IDLE --source "
       "cursor"},
      {"linux", "/home/ann/.local/share/TallyGlowZidez/TallyGlow-Zidez", "BUSY", "claude_code",
       "/home/ann/.local/share/TallyGlowZidez/TallyGlow-Zidez send BUSY --source claude_code"},
      {"linux", FIXED_EXE, "SUCCESS", "", "\"" + FIXED_EXE + "\" send SUCCESS"},
  };
  for (const auto& c : cases) {
    environment.platform = c.platform;
    report_prefix({c.exe, "send"});
    EXPECT_EQ(command_for_state(environment, c.state, c.source), c.line);
  }
  EXPECT_EQ(fixed_install_calls, 4);
}

TEST_F(HookCommandLine, EmptyPrefixFallsBackToTheRecordedExecutable) {
  report_prefix(common::Json::array(), "/opt/tg/TallyGlow-Zidez");
  EXPECT_EQ(command_for_state(environment, "ERROR", "qoder"),
            "/opt/tg/TallyGlow-Zidez send ERROR --source qoder");
  report_prefix(common::Json::array());
  EXPECT_EQ(command_for_state(environment, "ERROR"),
            "/nonexistent/TallyGlowZidez/TallyGlow-Zidez send ERROR");
}

TEST_F(HookCommandLine, MacosRefusesUntilTheAppIsInApplications) {
  environment.platform = "macos";
  environment.installed_in_applications = [] { return false; };
  try {
    command_for_state(environment, "BUSY", "codex");
    FAIL() << "no error";
  } catch (const HookError& error) {
    EXPECT_STREQ(error.what(), "请先将 TallyGlow-Zidez.app 拖入 /Applications 后再安装 AI Hook。");
  }
  EXPECT_EQ(fixed_install_calls, 0);
  // The executable path alone is not subject to the check.
  EXPECT_EQ(fixed_exe_path(environment), FIXED_EXE);
}

TEST_F(HookCommandLine, FixedExePathPrefersTheRecord) {
  EXPECT_EQ(fixed_exe_path(environment, common::Json{{"app_executable", "/a/TallyGlow-Zidez"}}),
            "/a/TallyGlow-Zidez");
  EXPECT_EQ(fixed_exe_path(environment, common::Json::object()),
            "/nonexistent/TallyGlowZidez/TallyGlow-Zidez");
  EXPECT_EQ(fixed_install_calls, 0);
  EXPECT_EQ(fixed_exe_path(environment), FIXED_EXE);
  EXPECT_EQ(fixed_install_calls, 1);
}

TEST(HookOwnership, RecognisesTheProgramsCommandsOnly) {
  const std::pair<common::Json, bool> cases[] = {
      {"/home/ann/.local/share/TallyGlowZidez/TallyGlow-Zidez send BUSY --source codex", true},
      {"/HOME/ANN/TALLYGLOW-ZIDEZ SEND BUSY", true},
      {R"("C:\Users\ann\Programs\TallyGlow-Zidez.exe" send IDLE --source cursor)", true},
      {R"(C:\old\TallyGlow-Light.exe send IDLE)", true},
      {"my-tallyglow-light-wrapper send anything", true},
      {"powershell -File C:\\hooks\\tallyglow-hook.ps1 BUSY", true},
      {"/opt/TallyGlow-Zidez status", false},
      {"/opt/TallyGlow-Zidez send", false},
      {"echo send me a light", false},
      {"~/.claude/hooks/check-bash.sh", false},
      {nullptr, false},
      {42, false},
      {common::Json::array({"/opt/TallyGlow-Zidez", "send", "BUSY"}), false},
  };
  for (const auto& [command, ours] : cases) {
    EXPECT_EQ(command_belongs_to_us(command), ours) << command.dump();
  }
}

TEST_F(HookCommandLine, EntriesKeepTheirMemberOrder) {
  const std::string busy = "\"" + FIXED_EXE + "\" send BUSY --source codex";
  EXPECT_EQ(command_hook(environment, "BUSY", {.source = "codex"}).dump(),
            common::Json({{"command", busy}, {"type", "command"}}).dump());
  EXPECT_EQ(command_hook(environment, "BUSY",
                         {.include_command_windows = true, .timeout = 5, .source = "codex"})
                .dump(),
            common::Json(
                {{"command", busy}, {"type", "command"}, {"commandWindows", busy}, {"timeout", 5}})
                .dump());
  EXPECT_EQ(command_hook(environment, "BUSY", {.include_type = false, .source = "codex"}).dump(),
            common::Json({{"command", busy}}).dump());
  EXPECT_EQ(
      nested_group(environment, "BUSY", "", "codex").dump(),
      common::Json({{"hooks", common::Json::array({{{"command", busy}, {"type", "command"}}})},
                    {"matcher", ""}})
          .dump());
  EXPECT_FALSE(nested_group(environment, "BUSY", std::nullopt, "codex").contains("matcher"));
  EXPECT_EQ(cursor_hook(environment, "IDLE").dump(),
            common::Json({{"command", "\"" + FIXED_EXE + "\" send IDLE"}}).dump());
}

}  // namespace
}  // namespace tallyglow::hooks::testing
