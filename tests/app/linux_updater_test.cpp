// The Linux updater script run for real in a temporary install directory whose path holds a single
// quote, a "$" and a blank. The installed and the new "executables" are small shell stand-ins that
// record each start; the new one's light service either comes up (its `status` then reports it
// running) or never does. A stand-in systemctl on PATH reports the user unit as not enabled.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "app/update_scripts.hpp"
#include "common/script_literals.hpp"
#include "common/text.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"

namespace tallyglow::app {
namespace {

namespace fs = std::filesystem;
using common::shell_literal;
using testing::read_text;
using testing::TempHome;
using testing::write_text;

using Lines = std::vector<std::string>;

enum class NewVersion { Healthy, NeverHealthy };

class LinuxUpdater : public ::testing::Test {
 protected:
  void SetUp() override {
    install_dir_ = home_.root() / "it's my $apps";
    target_ = install_dir_ / "TallyGlow-Zidez";
    update_dir_ = home_.root() / "TallyGlowZidezUpdate";
    source_ = update_dir_ / "TallyGlow-Zidez.update";
    record_ = home_.root() / "starts.txt";
    healthy_marker_ = home_.root() / "service-up";
    write_executable(home_.root() / "bin" / "systemctl", "#!/bin/sh\nexit 1\n");
    write_executable(target_, stand_in("old", "true"));
  }

  // A program that answers `status` with whether the marker exists and records `service`/`ui`
  // starts; its service runs `service_action`.
  std::string stand_in(const std::string& name, const std::string& service_action) const {
    return "#!/bin/sh\n"
           "RECORD=" +
           shell_literal(record_.string()) + "\n" +
           "MARKER=" + shell_literal(healthy_marker_.string()) + "\n" +
           "case \"$1\" in\n"
           "  status)\n"
           "    if [ -e \"$MARKER\" ]; then r=true; else r=false; fi\n"
           "    echo \"{\\\"service\\\": {\\\"service_running\\\": $r}}\" ;;\n"
           "  service) echo \"" +
           name + " service\" >> \"$RECORD\"; " + service_action + " ;;\n" + "  ui) echo \"" +
           name +
           " ui\" >> \"$RECORD\" ;;\n"
           "esac\n";
  }

  static void write_executable(const fs::path& path, const std::string& text) {
    write_text(path, text);
    fs::permissions(path, fs::perms::owner_all);
  }

  void write_new_version(NewVersion kind) {
    const std::string action =
        kind == NewVersion::Healthy
            ? "touch \"$MARKER\""
            : "echo $$ > " + shell_literal((home_.root() / "new-service.pid").string()) +
                  "; exec sleep 600";
    write_executable(source_, stand_in("new", action));
  }

  static std::string sha256_of(const fs::path& path) {
    const auto result = testing::run_process({"/bin/sh", "-c", "sha256sum < \"$0\"", path.string()},
                                             {{"PATH", "/usr/bin:/bin"}});
    return result.out.substr(0, 64);
  }

  // A process id that no longer runs (the control panel that has already exited).
  static long long gone_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
  }

  // Writes the script for `expected_hash` and runs it to its end; its exit status.
  int run_updater(const std::string& expected_hash) {
    LinuxUpdateValues values;
    values.current_pid = gone_pid();
    values.source = source_.string();
    values.target = target_.string();
    values.install_dir = install_dir_.string();
    values.expected_hash = expected_hash;
    values.version = "v9.9.9";
    values.log_path = (update_dir_ / LINUX_UPDATE_LOG).string();
    values.service_name = "tallyglow-zidez.service";
    values.health_deadline_seconds = 2;
    const fs::path script = update_dir_ / LINUX_UPDATE_SCRIPT;
    write_executable(script, linux_update_script(values));
    common::Env env = home_.env();
    env["PATH"] = (home_.root() / "bin").string() + ":/usr/bin:/bin";
    return testing::run_process({"/bin/sh", script.string()}, env, std::chrono::seconds(60))
        .exit_code;
  }

  std::string log_text() const { return read_text(update_dir_ / LINUX_UPDATE_LOG); }

  // The recorded starts, sorted, once `last` is among them (the service and the control panel
  // start in the background, in no fixed order).
  std::vector<std::string> starts_after(const std::string& last) const {
    for (int i = 0; i < 100 && !common::contains(read_text(record_), last); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::vector<std::string> lines = common::split(read_text(record_), '\n');
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  std::vector<std::string> install_dir_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(install_dir_)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  static ino_t inode_of(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
  }

  TempHome home_;
  fs::path install_dir_, target_, update_dir_, source_, record_, healthy_marker_;
};

TEST_F(LinuxUpdater, HashMismatchLeavesTheTargetAndStartsItAgain) {
  write_new_version(NewVersion::Healthy);
  const std::string before = read_text(target_);
  const ino_t inode = inode_of(target_);

  EXPECT_EQ(run_updater(std::string(64, '0')), 1);

  EXPECT_EQ(read_text(target_), before);
  EXPECT_EQ(inode_of(target_), inode);
  EXPECT_EQ(install_dir_entries(), std::vector<std::string>{"TallyGlow-Zidez"});
  EXPECT_TRUE(common::contains(log_text(),
                               "update aborted: hash mismatch expected=" + std::string(64, '0') +
                                   " actual=" + sha256_of(source_)))
      << log_text();
  EXPECT_EQ(starts_after("old ui"), (Lines{"", "old service", "old ui"}));
}

TEST_F(LinuxUpdater, SuccessRenamesTheNewVersionInAndStartsIt) {
  write_new_version(NewVersion::Healthy);
  const std::string before = read_text(target_);
  // A second name for the installed file: the swap must leave its content alone (a rename, not a
  // rewrite in place).
  fs::create_hard_link(target_, home_.root() / "old-link");

  // The digest is accepted in upper case as well.
  EXPECT_EQ(run_updater(common::to_upper(sha256_of(source_))), 0) << log_text();

  EXPECT_EQ(read_text(target_), read_text(source_));
  EXPECT_EQ(read_text(home_.root() / "old-link"), before);
  EXPECT_NE(inode_of(target_), inode_of(home_.root() / "old-link"));
  EXPECT_TRUE(fs::perms::owner_exec == (fs::status(target_).permissions() & fs::perms::owner_exec));
  EXPECT_EQ(install_dir_entries(), std::vector<std::string>{"TallyGlow-Zidez"});
  EXPECT_EQ(starts_after("new ui"), (Lines{"", "new service", "new ui"}));
  const std::string log = log_text();
  EXPECT_TRUE(common::contains(
      log, "updated version=v9.9.9 target=" + target_.string() + " sha256=" + sha256_of(source_)))
      << log;
  EXPECT_TRUE(common::contains(log, "updated UI launched")) << log;
}

TEST_F(LinuxUpdater, NeverHealthyNewVersionIsRolledBack) {
  write_new_version(NewVersion::NeverHealthy);
  const std::string before = read_text(target_);

  EXPECT_EQ(run_updater(sha256_of(source_)), 1) << log_text();

  EXPECT_EQ(read_text(target_), before);
  EXPECT_EQ(install_dir_entries(), std::vector<std::string>{"TallyGlow-Zidez"});
  EXPECT_EQ(starts_after("old ui"), (Lines{"", "new service", "old service", "old ui"}));
  const std::string log = log_text();
  EXPECT_TRUE(common::contains(log,
                               "update rolled back: new version did not become healthy "
                               "within 2 s"))
      << log;
  EXPECT_TRUE(common::contains(log, "previous version started")) << log;
  // The new version's service was stopped.
  const auto pid = static_cast<pid_t>(std::stol(read_text(home_.root() / "new-service.pid")));
  EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
}  // namespace tallyglow::app
