// Finding the installed Claude Code's version: its own answer to --version, else the npm
// package's manifest, with stand-in programs on a PATH of the test's own.
#include "hooks/tool_versions.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "support/temp_home.hpp"
#include "support/tool_standins.hpp"

namespace tallyglow::hooks {
namespace {

namespace fs = std::filesystem;
using tallyglow::testing::TempHome;
using tallyglow::testing::ToolStandIns;
using tallyglow::testing::write_text;

TEST(ToolVersions, TheFirstThreePartVersionInTheText) {
  // The first run of three dot-separated numbers wins; later parts and suffixes are ignored, an
  // incomplete run such as "1.2.x" is skipped, and text without a full run gives no version.
  const std::pair<const char*, std::optional<ToolVersion>> cases[] = {
      {"2.1.87 (Claude Code)\n", ToolVersion{2, 1, 87}},
      {"claude v2.1.348", ToolVersion{2, 1, 348}},
      {"2.0.77-beta.1", ToolVersion{2, 0, 77}},
      {"12.1.2.3", ToolVersion{12, 1, 2}},
      {"1.2.x then 3.4.5", ToolVersion{3, 4, 5}},
      {"1.2", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, version] : cases) EXPECT_EQ(parse_tool_version(text), version) << text;
}

// Each test gets a temporary root with a bin folder of scripted tools that record how they were
// called.
class ClaudeCodeVersion : public ::testing::Test {
 protected:
  // An npm package of Claude Code under `prefix`, version `version`, whose launcher `program`
  // runs `script`.
  static fs::path npm_package(const fs::path& prefix, const std::string& version,
                              const std::string& script) {
    const fs::path package = prefix / "node_modules" / "@anthropic-ai" / "claude-code";
    write_text(package / "package.json",
               "{\"name\": \"@anthropic-ai/claude-code\", \"version\": \"" + version + "\"}");
    write_text(package / "cli.js", script);
    // cli.js must be executable for the bin/claude link below to run it.
    fs::permissions(package / "cli.js", fs::perms::owner_all);
    return package / "cli.js";
  }

  TempHome temp;
  ToolStandIns tools{temp.root() / "bin"};
};

TEST_F(ClaudeCodeVersion, TheProgramOnPathIsAsked) {
  tools.answer("claude", "", 0, "2.1.87 (Claude Code)\n");
  EXPECT_EQ(find_claude_code_version({{"PATH", tools.path_env()}}, "linux"), "2.1.87");
  // The program is run once, with --version only.
  EXPECT_EQ(tools.calls(), std::vector<std::string>{"claude --version"});

  // A non-zero exit makes the output unusable, and with no package beside the program no version
  // is found.
  tools.answer("claude", "", 1, "2.1.87\n");  // a failed run says nothing, and nothing else does
  EXPECT_EQ(find_claude_code_version({{"PATH", tools.path_env()}}, "linux"), std::nullopt);
  EXPECT_EQ(find_claude_code_version({{"PATH", (temp.root() / "none").string()}}, "linux"),
            std::nullopt);
}

TEST_F(ClaudeCodeVersion, ASlowProgramGivesWayToItsPackageManifest) {
  const fs::path prefix = temp.root() / "npm";
  // The launcher sleeps far longer than the 0.3 passed below, so the answer must come from
  // package.json, reached by following bin/claude into the package.
  const fs::path cli = npm_package(prefix / "lib", "2.1.76", "#!/bin/sh\nexec sleep 30\n");
  fs::create_directories(prefix / "bin");
  fs::create_symlink(cli, prefix / "bin" / "claude");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(find_claude_code_version({{"PATH", (prefix / "bin").string()}}, "linux", 0.3),
            "2.1.76");
  // The bound only shows the run was cut short instead of waiting out the 30-second sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(ClaudeCodeVersion, AWindowsLauncherScriptIsNotRunButItsPackageIsRead) {
  const fs::path npm = temp.root() / "AppData" / "npm";
  // On windows the claude.cmd launcher is not run; the version is read from node_modules beside
  // it.
  npm_package(npm, "2.1.88", "");
  write_text(npm / "claude.cmd", "@echo off\n");
  EXPECT_EQ(find_claude_code_version({{"PATH", npm.string()}}, "windows"), "2.1.88");
}

}  // namespace
}  // namespace tallyglow::hooks
