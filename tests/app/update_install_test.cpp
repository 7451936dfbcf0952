// The control panel's half of an install with the check, download, launcher and exit replaced by
// recording stand-ins; and the launchers' refusals before anything is written.
#include "app/update_install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "app/update_progress.hpp"
#include "platform/private_dir.hpp"
#include "support/temp_home.hpp"

namespace tallyglow::app {
namespace {

namespace fs = std::filesystem;
using common::Json;

// The package every check_record carries; install_update must hand it to the download step
// unchanged.
const Json PACKAGE = {{"url", "https://127.0.0.1/p"}, {"sha256", "ab"}, {"size", nullptr}};

// newer gives latest v1.2.0 with update_available true; otherwise latest is v1.1.4, equal to the
// current version.
Json check_record(bool newer) {
  return Json{{"ok", true},
              {"configured", true},
              {"current_version", "v1.1.4"},
              {"manifest_url", "https://127.0.0.1/v1-exe-json/latest.json"},
              {"latest_version", newer ? "v1.2.0" : "v1.1.4"},
              {"update_available", newer},
              {"mandatory", false},
              {"notes", Json::array()},
              {"platform", "linux"},
              {"package", PACKAGE}};
}

// Builds the four steps install_update runs and writes every download, launch and exit call into
// calls, so the tests can check which steps ran and in what order.
struct Recorder {
  std::vector<std::string> calls;
  // The lambdas capture this, so the Recorder must outlive the steps. download_fails makes the
  // download throw as a failed verification would.
  UpdateSteps steps(Json check, bool download_fails = false) {
    return UpdateSteps{
        [check] { return check; },
        [this, download_fails](const Json& package) -> DownloadedPackage {
          calls.push_back("download " + package.dump());
          if (download_fails) throw std::runtime_error("更新包校验失败");
          // A fixed path and digest let the launch entry show that install_update passes on what
          // the download returned.
          return {"/tmp/x/TallyGlow-Zidez.update", "cafe"};
        },
        [this](const fs::path& file, const std::string& version, const std::string& digest) {
          calls.push_back("launch " + file.string() + " " + version + " " + digest);
        },
        [this] { calls.push_back("exit"); }};
  }
};

// A record with configured false is returned as it is, before any download.
TEST(InstallUpdate, NotConfiguredIsReturnedAsItIs) {
  Recorder recorder;
  const Json not_configured = {{"ok", false}, {"configured", false}, {"error", "x"}};
  EXPECT_EQ(install_update(recorder.steps(not_configured)), not_configured);
  EXPECT_TRUE(recorder.calls.empty());
}

// When no update is available, the check record comes back with ok, update_available false and a
// message, compared as dumped text. Nothing is downloaded.
TEST(InstallUpdate, NoNewerVersionStartsNothing) {
  Recorder recorder;
  const Json record = install_update(recorder.steps(check_record(false)));
  EXPECT_EQ(record.dump(), Json({{"ok", true},
                                 {"update_available", false},
                                 {"message", "当前已是最新版本。"},
                                 {"configured", true},
                                 {"current_version", "v1.1.4"},
                                 {"manifest_url", "https://127.0.0.1/v1-exe-json/latest.json"},
                                 {"latest_version", "v1.1.4"},
                                 {"mandatory", false},
                                 {"notes", Json::array()},
                                 {"platform", "linux"},
                                 {"package", PACKAGE}})
                               .dump());
  EXPECT_TRUE(recorder.calls.empty());
}

// The launch receives the downloaded file, the manifest's latest_version and the digest the
// download returned, and exit runs last. The returned record reports restarting with that digest.
TEST(InstallUpdate, NewerVersionIsDownloadedLaunchedAndThePanelExits) {
  Recorder recorder;
  const Json record = install_update(recorder.steps(check_record(true)));
  EXPECT_EQ(record.dump(), Json({{"ok", true},
                                 {"update_available", true},
                                 {"restarting", true},
                                 {"latest_version", "v1.2.0"},
                                 {"sha256", "cafe"},
                                 {"message", "更新包已下载，程序即将重启并完成替换。"}})
                               .dump());
  EXPECT_EQ(recorder.calls,
            (std::vector<std::string>{"download " + PACKAGE.dump(),
                                      "launch /tmp/x/TallyGlow-Zidez.update v1.2.0 cafe", "exit"}));
}

// The download's exception reaches the caller, and neither the launch nor the exit is called.
TEST(InstallUpdate, FailedDownloadStartsNothing) {
  Recorder recorder;
  EXPECT_THROW(install_update(recorder.steps(check_record(true), true)), std::runtime_error);
  EXPECT_EQ(recorder.calls, std::vector<std::string>{"download " + PACKAGE.dump()});
}

// A blank or empty digest, or the call that takes none, throws UpdateLaunchError while the
// directory still holds only the package file.
TEST(UpdateLaunchers, RefuseBeforeWritingAnything) {
  testing::TempHome home;
  const fs::path dir = home.root() / "TallyGlowZidezUpdate";
  const fs::path file = dir / "TallyGlow-Zidez.update";
  testing::write_text(file, "x");
  // No digest, on every platform.
  EXPECT_THROW(launch_linux_update_script(file, "v1.2.0", " "), UpdateLaunchError);
  EXPECT_THROW(launch_macos_update_script(file, "v1.2.0", ""), UpdateLaunchError);
  EXPECT_THROW(launch_update_script(file, "v1.2.0"), UpdateLaunchError);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// ensure_private_directory creates the directory, restores 0700 on one opened to everyone, and
// refuses a symbolic link.
TEST(UpdateLaunchers, PrivateUpdateDirectory) {
  testing::TempHome home;
  const fs::path dir = home.root() / "TallyGlowZidezUpdate";
  // Created as 0700; one left open to others is closed again before anything is written there.
  platform::ensure_private_directory(dir);
  struct stat info {};
  ASSERT_EQ(::lstat(dir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  ::chmod(dir.c_str(), 0777);
  platform::ensure_private_directory(dir);
  ASSERT_EQ(::lstat(dir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  // A link in its place, or a directory made first by another user, is refused.
  const fs::path link = home.root() / "linked";
  fs::create_directory_symlink(dir, link);
  EXPECT_THROW(platform::ensure_private_directory(link), std::runtime_error);
  // Changing the owner needs root, so this part runs only then. A directory owned by another uid
  // makes the Linux launcher refuse and write no script.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    const fs::path file = dir / "TallyGlow-Zidez.update";
    EXPECT_THROW(launch_linux_update_script(file, "v1.2.0", "ab"), UpdateLaunchError);
    EXPECT_FALSE(fs::exists(dir / "apply-tallyglow-update.sh"));
  }
}

}  // namespace
}  // namespace tallyglow::app

namespace tallyglow::app {
namespace {

// begin succeeds from the idle start and after a failure, and is refused while downloading or
// installing. A new begin clears the last error.
TEST(UpdateProgressBoard, OneUpdateAtATimeAndItsLastFailure) {
  UpdateProgress progress;
  EXPECT_EQ(progress.record(),
            (Json{{"ok", true}, {"phase", "idle"}, {"received", 0}, {"total", 0}, {"error", ""}}));
  ASSERT_TRUE(progress.begin());
  progress.downloading(512, 2048);
  EXPECT_FALSE(progress.begin());  // a second install while one runs is refused
  EXPECT_EQ(progress.record()["received"], 512);
  progress.verifying();
  progress.fail("更新包校验失败");
  EXPECT_EQ(progress.record()["phase"], "failed");
  EXPECT_EQ(progress.record()["error"], "更新包校验失败");
  ASSERT_TRUE(progress.begin());  // a failed update may be tried again, with a clean record
  EXPECT_EQ(progress.record()["error"], "");
  progress.installing();
  EXPECT_FALSE(progress.begin());
}

}  // namespace
}  // namespace tallyglow::app
