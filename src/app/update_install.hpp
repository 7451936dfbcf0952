#pragma once
// The control panel's half of an online update: check, download, write and start the platform's
// updater script, then end the control panel so the script can replace the executable.
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/json.hpp"

namespace tallyglow::app {

// A launcher failure; the text reaches the user unchanged.
class UpdateLaunchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The downloaded package and its SHA-256 digest (lower-case hex).
using DownloadedPackage = std::pair<std::filesystem::path, std::string>;

// What install_update does at each step. The check and the download come from the update client;
// the launcher and the exit default to this platform's.
struct UpdateSteps {
  // The update check record (or the not-configured record); throws on a failed check.
  std::function<common::Json()> fetch_manifest;
  // Downloads and verifies the check record's "package"; throws on any failure.
  std::function<DownloadedPackage(const common::Json& package)> download;
  // Writes and starts the updater for (downloaded file, version, digest); throws on failure.
  std::function<void(const std::filesystem::path&, const std::string&, const std::string&)> launch;
  // Starts the control panel's delayed exit on a background thread.
  std::function<void()> exit_later;
};

// The default launcher (Linux, macOS or Windows) and the default delayed exit.
UpdateSteps platform_update_steps(
    std::function<common::Json()> fetch_manifest,
    std::function<DownloadedPackage(const common::Json& package)> download);

// Runs one install and returns its record: the not-configured record as it is; with no newer
// version {"ok": true, "update_available": false, "message", ...the check record's other members};
// once the updater runs {"ok": true, "update_available": true, "restarting": true,
// "latest_version", "sha256", "message"}. Failures of the steps are thrown unchanged, and nothing
// is started then.
common::Json install_update(const UpdateSteps& steps);

class UpdateProgress;
// The control panel's install: install_update with this platform's steps, each phase shown on
// `progress`, which the caller has claimed with begin(). A failure marks it "failed" with the
// user's text and is thrown on unchanged.
common::Json install_update_reporting(UpdateProgress& progress);

// The updaters. Each refuses an empty digest before writing anything, writes its script (and on
// Windows its launcher) into the download's directory, starts it detached and hidden, and logs
// the launch to the app log. The update directory must be this user's own and not writable by
// others (a shared temporary directory could otherwise swap the script before it runs).
void launch_linux_update_script(const std::filesystem::path& file, const std::string& version,
                                const std::string& digest);
void launch_macos_update_script(const std::filesystem::path& file, const std::string& version,
                                const std::string& digest);
void launch_update_script(const std::filesystem::path& file, const std::string& version,
                          const std::string& digest = "");

// The control panel's delayed exit: waits 0.8 s (so the reply reaches the browser), stops the
// light service and ends the process at once with status 0, without at-exit work, also when the
// stop failed.
[[noreturn]] void exit_for_update();

}  // namespace tallyglow::app
