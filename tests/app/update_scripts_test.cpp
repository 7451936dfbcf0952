// The updater script texts of all three platforms, byte for byte, for values holding a single
// quote, a "$" and a blank. Set TALLYGLOW_WRITE_GOLDEN=1 to rewrite the golden files after a
// deliberate change (and review the difference).
#include "app/update_scripts.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/temp_home.hpp"

namespace tallyglow::app {
namespace {

using testing::read_text;
using testing::test_data;
using testing::write_text;

// A digest in upper-case hex, placed into every script text.
constexpr const char* DIGEST = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";

// Compares a script text with its file under the test data's update directory. When
// TALLYGLOW_WRITE_GOLDEN is exactly "1", the file is first rewritten from text, so the comparison
// then passes.
void expect_golden(const std::string& name, const std::string& text) {
  const auto path = test_data("update/" + name);
  if (const char* write = std::getenv("TALLYGLOW_WRITE_GOLDEN");
      write && std::string(write) == "1") {
    write_text(path, text);
  }
  EXPECT_EQ(text, read_text(path)) << name;
}

// The target and install directory hold a single quote, a "$" and a blank, so the golden file
// records how each is quoted in the shell text.
TEST(UpdateScripts, LinuxText) {
  LinuxUpdateValues values;
  values.current_pid = 4321;
  values.source = "/tmp/TallyGlowZidezUpdate/TallyGlow-Zidez.update";
  values.target = "/home/o'brien/my $apps/TallyGlow-Zidez";
  values.install_dir = "/home/o'brien/my $apps";
  values.expected_hash = DIGEST;
  values.version = "v1.2.0";
  values.log_path = "/tmp/TallyGlowZidezUpdate/update-linux.log";
  values.service_name = "tallyglow-zidez.service";
  expect_golden("apply-tallyglow-update.sh", linux_update_script(values));
}

// The macOS source is a zip archive and the target an .app bundle; no install directory or service
// name is set here.
TEST(UpdateScripts, MacosText) {
  MacosUpdateValues values;
  values.current_pid = 4321;
  values.source = "/private/var/folders/x/T/TallyGlowZidezUpdate/TallyGlow-Zidez.update.zip";
  values.target = "/Users/o'brien/My $Apps/TallyGlow-Zidez.app";
  values.expected_hash = DIGEST;
  values.version = "v1.2.0";
  values.log_path = "/private/var/folders/x/T/TallyGlowZidezUpdate/update-macos.log";
  expect_golden("apply-tallyglow-update-macos.sh", macos_update_script(values));
}

// Two targets are given, and the .cmd launcher's path holds a quote, a blank and a "%". The golden
// file fixes how each of these is written.
TEST(UpdateScripts, WindowsTexts) {
  WindowsUpdateValues values;
  values.current_pid = 4321;
  values.source =
      "C:\\Users\\O'Brien\\AppData\\Local\\Temp\\TallyGlowZidezUpdate\\"
      "TallyGlow-Zidez.update.exe";
  values.targets = {"C:\\Users\\O'Brien\\My $Apps\\TallyGlow-Zidez.exe",
                    "C:\\Users\\O'Brien\\AppData\\Local\\TallyGlow-Zidez\\TallyGlow-Zidez.exe"};
  values.install_dir = "C:\\Users\\O'Brien\\AppData\\Local\\TallyGlow-Zidez";
  values.version = "v1.2.0";
  values.expected_hash = DIGEST;
  values.log_path = "C:\\Users\\O'Brien\\AppData\\Local\\Temp\\TallyGlowZidezUpdate\\update.log";
  expect_golden("apply-tallyglow-update.ps1", windows_update_script(values));
  expect_golden(
      "apply-tallyglow-update.cmd",
      windows_update_launcher("C:\\Users\\O'Brien 100%\\Temp\\apply-tallyglow-update.ps1"));
}

}  // namespace
}  // namespace tallyglow::app
