// Shell and PowerShell literals of awkward values (the shell form is read back by a real shell in
// the hooks' plugin checks).
#include "common/script_literals.hpp"

#include <gtest/gtest.h>

namespace tallyglow::common {
namespace {

TEST(ScriptLiterals, KnownForms) {
  const struct {
    std::string value;
    std::string shell;
    std::string powershell;
  } cases[] = {
      {"/opt/x", "/opt/x", "'/opt/x'"},
      {"", "''", "''"},
      {"C:\\Users\\O'Brien\\my $x", "'C:\\Users\\O'\\''Brien\\my $x'",
       "'C:\\Users\\O''Brien\\my $x'"},
      {"a\u2019b\u2018c`$(x)", "'a\u2019b\u2018c`$(x)'", "'a\u2019\u2019b\u2018\u2018c`$(x)'"},
      {"\u201A\u201B\"", "'\u201A\u201B\"'", "'\u201A\u201A\u201B\u201B\"'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell_literal(c.value), c.shell) << c.value;
    EXPECT_EQ(powershell_literal(c.value), c.powershell) << c.value;
  }
}

}  // namespace
}  // namespace tallyglow::common
