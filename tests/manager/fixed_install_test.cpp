/*
 * Checks how the manager sets up its fixed install: building command templates for each platform,
 * merging install settings into the config file, choosing the install root, copying the running
 * executable there and placing the BLE helper. The fixture points the running executable at a file
 * in a downloads folder and replaces the service probe, then resets both on teardown, so each test
 * starts from a fresh temporary home. Many checks read the app log to see which branch ran, and
 * some compare against golden JSON files.
 */
#include "manager/fixed_install.hpp"

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "platform/paths.hpp"
#include "support/temp_home.hpp"

namespace tallyglow::manager {
namespace {
namespace fs = std::filesystem;
using common::Json;
using testing::read_text;
using testing::write_text;

// A temporary home whose "running executable" is a small file in a downloads folder, and whose
// service never answers (unit tests must not probe the service's port).
class FixedInstallTest : public ::testing::Test {
 protected:
  // The download gets mode 0750 and a write time 30 hours back, so a copy that keeps both can be
  // told from a freshly written file.
  FixedInstallTest() {
    write_text(downloaded, "TallyGlow-Zidez build 2");
    fs::permissions(downloaded, fs::perms(0750));
    fs::last_write_time(downloaded, fs::last_write_time(downloaded) - std::chrono::hours(30));
    set_running_executable(downloaded);
    // The probe reads service_running on every call, so tests switch the service on or off by
    // setting that field.
    set_service_running_probe([this] { return service_running; });
  }
  ~FixedInstallTest() override {
    // Both were set through free functions rather than on the fixture, so they are reset here for
    // the tests that follow.
    set_running_executable(std::nullopt);
    set_service_running_probe(nullptr);
  }

  void use_platform(const std::string& platform) {
    // Recomputes the paths for the given platform under the temporary home.
    platform::set_paths(platform::compute_paths(platform, home.env(), home.root() / "home"));
  }
  std::string app_log() const { return read_text(home.paths().app_log_path); }
  fs::path install_dir() const { return home.paths().install_dir; }
  fs::path installed_exe() const { return install_dir() / "TallyGlow-Zidez"; }
  fs::path helper_beside_download() const {
    return downloaded.parent_path() / "TallyGlow-Zidez-BLE-Helper";
  }

  testing::TempHome home;
  fs::path downloaded = home.root() / "downloads" / "TallyGlow-Zidez";
  bool service_running = false;
};

TEST_F(FixedInstallTest, CommandTemplatesPerPlatform) {
  const fs::path target = home.root() / "target";
  const fs::path bundle_exe = home.root() / "Zidez.app" / "Contents" / "MacOS" / "TallyGlow-Zidez";
  const struct {
    std::string platform;
    std::string installed;  // file created inside the target root ("" for none)
    fs::path running;
    std::string entry_mode;
    std::string app_executable;
  } cases[] = {
      {"linux", "", downloaded, "binary", downloaded.string()},
      {"linux", "/TallyGlow-Zidez", downloaded, "binary", target.string() + "/TallyGlow-Zidez"},
      {"windows", "", downloaded, "exe", downloaded.string()},
      {"windows", "\\TallyGlow-Zidez.exe", downloaded, "exe",
       target.string() + "\\TallyGlow-Zidez.exe"},
      {"freebsd", "/TallyGlow-Zidez.exe", downloaded, "exe",
       target.string() + "/TallyGlow-Zidez.exe"},
      {"macos", "", bundle_exe, "app", bundle_exe.string()},
      {"macos", "", downloaded, "binary", downloaded.string()},
  };
  for (const auto& c : cases) {
    fs::remove_all(target);
    fs::create_directories(target);
    if (!c.installed.empty()) write_text(target.string() + c.installed, "installed");
    use_platform(c.platform);
    set_running_executable(c.running);
    const Json templates = create_command_templates(target);
    EXPECT_EQ(templates["entry_mode"], c.entry_mode) << c.platform << c.installed;
    EXPECT_EQ(templates["app_executable"], c.app_executable) << c.platform << c.installed;
    fs::remove(target.string() + c.installed);
  }
  use_platform("linux");
  set_running_executable(downloaded);
  const std::string exe = downloaded.string();
  // The line form fixes the key order: entry mode, executable, then the ui, service and send
  // command lists, all built on the same executable.
  EXPECT_EQ(common::to_line_json(create_command_templates(target)),
            "{\"entry_mode\": \"binary\", \"app_executable\": \"" + exe +
                "\", \"ui_command\": [\"" + exe + "\", \"ui\"], \"service_command\": [\"" + exe +
                "\", \"service\", \"--background\"], \"send_command_prefix\": [\"" + exe +
                "\", \"send\"]}");
}

TEST_F(FixedInstallTest, InstallConfigMergesInOrderAndReadsSettingsTolerantly) {
  write_text(home.paths().config_path, read_text(testing::test_data("install/before.json")));
  write_text(installed_exe(), "installed");
  const Json stored = write_install_config(install_dir());
  // The stored paths contain the temporary root, so @ROOT@ in the golden file is replaced by it;
  // the returned value, indented with a final newline, must equal the file.
  const std::string expected = common::replace_all(
      read_text(testing::test_data("install/after.linux.json")), "@ROOT@", home.root().string());
  EXPECT_EQ(read_text(home.paths().config_path), expected);
  EXPECT_EQ(common::to_indented_json(stored) + "\n", expected);
}

TEST_F(FixedInstallTest, InstallConfigDefaultsOnAnEmptyFile) {
  // With no config file, the stored keys come back in this fixed order with defaults filled in.
  const Json stored = write_install_config(install_dir());
  std::vector<std::string> keys;
  for (const auto& [key, value] : stored.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "task_name", "install_dir", "log_dir", "log_path", "pid_path",
                      "autostart_mode", "ui_port", "service_port", "brightness_percent",
                      "buzzer_enabled", "buzzer_volume_percent", "transport_mode",
                      "ble_device_name_prefix", "ble_device_address", "entry_mode",
                      "app_executable", "ui_command", "service_command", "send_command_prefix"}));
  EXPECT_EQ(stored["autostart_mode"], "unknown");
  EXPECT_EQ(stored["ble_device_name_prefix"], "TallyGlow-Zidez");
  EXPECT_EQ(stored["transport_mode"], "serial");
  EXPECT_EQ(stored["app_executable"], downloaded.string());  // nothing installed yet
}

TEST_F(FixedInstallTest, InstalledRootPrefersAnExistingConfiguredDirectory) {
  // Preference runs: a configured install_dir that exists, then the default install_dir if it
  // exists, else the running executable's folder; "/no/such/dir" falls back to the default.
  EXPECT_EQ(installed_root(), downloaded.parent_path());
  fs::create_directories(install_dir());
  EXPECT_EQ(installed_root(), install_dir());
  write_text(home.paths().config_path, "{\"install_dir\": \"" + home.root().string() + "\"}");
  EXPECT_EQ(installed_root(), home.root());
  write_text(home.paths().config_path, "{\"install_dir\": \"/no/such/dir\"}");
  EXPECT_EQ(installed_root(), install_dir());
}

TEST_F(FixedInstallTest, CopiesTheRunningExecutableWithModeAndTimeOnce) {
  // The first call copies content, mode and write time; a single entry in the install folder shows
  // no temporary file was left.
  const Json config = ensure_fixed_install();
  ASSERT_TRUE(fs::exists(installed_exe()));
  EXPECT_EQ(read_text(installed_exe()), "TallyGlow-Zidez build 2");
  EXPECT_EQ(fs::status(installed_exe()).permissions(), fs::perms(0750));
  EXPECT_EQ(fs::last_write_time(installed_exe()), fs::last_write_time(downloaded));
  EXPECT_EQ(std::distance(fs::directory_iterator(install_dir()), fs::directory_iterator()), 1)
      << "no temporary file is left behind";
  EXPECT_FALSE(install_exe_update_skipped());
  EXPECT_EQ(config["app_executable"], installed_exe().string());
  EXPECT_EQ(config["install_dir"], install_dir().string());
  std::string log = app_log();
  EXPECT_NE(log.find("[INFO] Fixed install EXE updated. current=" + downloaded.string() +
                     " target=" + installed_exe().string() + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[INFO] Fixed install ensured. install_dir=" + install_dir().string() +
                     " app_executable=" + installed_exe().string() + "\n"),
            std::string::npos);

  // The installed copy itself, started later: nothing to copy.
  set_running_executable(installed_exe());
  // Log length before the call, so only lines written afterwards are searched.
  const size_t before = app_log().size();
  EXPECT_EQ(copy_install_tree(), install_dir());
  EXPECT_EQ(app_log().find("Fixed install EXE", before), std::string::npos);
}

TEST_F(FixedInstallTest, RunningServiceOrFailedCopyLeavesTheInstalledExecutable) {
  write_text(installed_exe(), "installed build 1");
  service_running = true;
  // A running service blocks the copy; this is logged but is not a failed update, so
  // install_exe_update_skipped stays false.
  EXPECT_EQ(copy_install_tree(), install_dir());
  EXPECT_EQ(read_text(installed_exe()), "installed build 1");
  EXPECT_FALSE(install_exe_update_skipped());
  EXPECT_NE(
      app_log().find("[INFO] Fixed install copy skipped because service is running. current=" +
                     downloaded.string() + " target=" + installed_exe().string() + "\n"),
      std::string::npos);

  // A directory in the executable's place cannot be replaced.
  service_running = false;
  fs::remove(installed_exe());
  // A directory with content in the executable's place makes the copy fail; the flag turns true
  // and the log carries exists=True.
  fs::create_directories(installed_exe() / "sub");
  copy_install_tree();
  EXPECT_TRUE(install_exe_update_skipped());
  EXPECT_NE(app_log().find("[INFO] Fixed install EXE update skipped due to OS error. current=" +
                           downloaded.string() + " target=" + installed_exe().string() +
                           " exists=True error="),
            std::string::npos)
      << app_log();
  // The failed copy leaves no extra file beside the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(install_dir()), fs::directory_iterator()), 1);
}

TEST_F(FixedInstallTest, BleHelperIsPlacedOnceAndMissingHelperIsNone) {
  const fs::path target_dir = home.root() / "elsewhere";
  // With no helper beside the running executable, neither lookup nor placement yields a path.
  EXPECT_EQ(find_ble_helper(), std::nullopt);
  EXPECT_EQ(ensure_ble_helper_exe(target_dir), std::nullopt);

  write_text(helper_beside_download(), "helper v1");
  EXPECT_EQ(find_ble_helper(), helper_beside_download());
  // A helper beside the download is copied into the target folder and logged with both paths.
  EXPECT_EQ(ensure_ble_helper_exe(target_dir), target_dir / "TallyGlow-Zidez-BLE-Helper");
  EXPECT_EQ(read_text(target_dir / "TallyGlow-Zidez-BLE-Helper"), "helper v1");
  EXPECT_NE(app_log().find("[INFO] BLE helper ready at " +
                           (target_dir / "TallyGlow-Zidez-BLE-Helper").string() + " (from " +
                           helper_beside_download().string() + ")\n"),
            std::string::npos);

  // Same size: counts as ready, no copy, no log line.
  write_text(target_dir / "TallyGlow-Zidez-BLE-Helper", "helper v2");
  const size_t before = app_log().size();
  EXPECT_EQ(ensure_ble_helper_exe(target_dir), target_dir / "TallyGlow-Zidez-BLE-Helper");
  EXPECT_EQ(read_text(target_dir / "TallyGlow-Zidez-BLE-Helper"), "helper v2");
  EXPECT_EQ(app_log().size(), before);

  // Without a target the helper beside the executable is already in place.
  EXPECT_EQ(ensure_ble_helper_exe(), helper_beside_download());

  // The fixed-install pass puts it into the install directory as well.
  copy_install_tree();
  // The install folder receives the download's v1 helper, not the v2 file placed elsewhere.
  EXPECT_EQ(read_text(install_dir() / "TallyGlow-Zidez-BLE-Helper"), "helper v1");
}

}  // namespace
}  // namespace tallyglow::manager
