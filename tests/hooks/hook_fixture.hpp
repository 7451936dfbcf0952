#pragma once
// A hook environment inside a temporary home: tool files live under home(), the fixed install is
// a stand-in that hands out a fixed executable path, the clock stands still until moved, and the
// installed Claude Code's version is whatever the test sets.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "common/clock.hpp"
#include "hooks/hook_environment.hpp"
#include "support/temp_home.hpp"
#include "support/timestamps.hpp"

namespace tallyglow::hooks::testing {

namespace fs = std::filesystem;
using tallyglow::testing::read_text;
using tallyglow::testing::test_data;
using tallyglow::testing::write_text;

// The executable the stand-in fixed install reports; the blank makes every command line quoted.
inline const std::string FIXED_EXE = "/opt/Tally Glow/TallyGlow-Zidez";

class HookFixture : public ::testing::Test {
 protected:
  HookFixture() {
    environment.platform = "linux";
    environment.home = temp.root() / "home";
    environment.fixed_exe = [] { return fs::path("/nonexistent/TallyGlowZidez/TallyGlow-Zidez"); };
    environment.installed_in_applications = [] { return true; };
    environment.ensure_fixed_install = [this] {
      ++fixed_install_calls;
      return common::Json{{"app_executable", FIXED_EXE},
                          {"send_command_prefix", common::Json::array({FIXED_EXE, "send"})}};
    };
    environment.clock = [this] { return now; };
    environment.claude_code_version = [this] { return claude_version; };
  }

  fs::path home() const { return environment.home; }
  // A file under tests/data/hooks.
  static std::string data(const std::string& name) { return read_text(test_data("hooks/" + name)); }
  // The backup copy's name for `path` at the current clock.
  std::string backup_name(const fs::path& path) const {
    return path.string() + ".tallyglow-backup-" + tallyglow::testing::expected_file_stamp(now);
  }
  // How many entries sit in `dir` (0 when it does not exist).
  static size_t file_count(const fs::path& dir) {
    std::error_code ec;
    size_t count = 0;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it) {
      ++count;
    }
    return count;
  }

  tallyglow::testing::TempHome temp;
  HookEnvironment environment;
  double now = 1'750'000'000.0;
  int fixed_install_calls = 0;
  // What the stand-in lookup reports as the installed Claude Code; not found by default.
  std::optional<std::string> claude_version;
};

}  // namespace tallyglow::hooks::testing
