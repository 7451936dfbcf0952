#pragma once
// The updater scripts that replace the installed program with a verified download once the
// control panel has exited. Each text is a pure function of its values; every value is written as a
// literal of the script's language (shell_literal, powershell_literal), the process id as a plain
// decimal number.
#include <string>
#include <vector>

namespace tallyglow::app {

// File names in the update directory.
inline constexpr const char* LINUX_UPDATE_SCRIPT = "apply-tallyglow-update.sh";
inline constexpr const char* LINUX_UPDATE_LOG = "update-linux.log";
inline constexpr const char* MACOS_UPDATE_SCRIPT = "apply-tallyglow-update-macos.sh";
inline constexpr const char* MACOS_UPDATE_LOG = "update-macos.log";
inline constexpr const char* WINDOWS_UPDATE_SCRIPT = "apply-tallyglow-update.ps1";
inline constexpr const char* WINDOWS_UPDATE_LAUNCHER = "apply-tallyglow-update.cmd";
inline constexpr const char* WINDOWS_UPDATE_LOG = "update.log";

// How long the Linux updater waits for the new version's light service to answer before it puts
// the previous executable back.
inline constexpr int HEALTH_DEADLINE_SECONDS = 30;

struct LinuxUpdateValues {
  long long current_pid = 0;  // the control panel, waited for before anything is replaced
  std::string source;         // the downloaded executable
  std::string target;         // the installed executable
  std::string install_dir;
  std::string expected_hash;  // lower-case hex SHA-256 of the download
  std::string version;
  std::string log_path;
  std::string service_name;  // the systemd user unit
  int health_deadline_seconds = HEALTH_DEADLINE_SECONDS;
};

// The Linux updater (/bin/sh). It copies the download beside the target, checks the copy's digest,
// keeps the installed executable as "<target>.previous", moves the copy over the target in one
// rename and checks the installed digest. It then starts the new light service and waits for the
// new executable's `status` to report it running; when that does not happen in time it stops the
// new service, renames the previous executable back and starts it. The control panel starts once
// the outcome is known. Any refusal after the control panel has gone starts the installed version
// again, so the program never stays down.
std::string linux_update_script(const LinuxUpdateValues& values);

struct MacosUpdateValues {
  long long current_pid = 0;
  std::string source;         // the downloaded zip
  std::string target;         // the installed application bundle
  std::string expected_hash;  // lower-case hex SHA-256 of the zip
  std::string version;
  std::string log_path;
};

// The macOS updater (/bin/sh): checks the zip's digest, unpacks it, swaps the bundle (keeping a
// backup until the new one is in place) and checks the installed executable against the unpacked
// one before it starts the new version.
std::string macos_update_script(const MacosUpdateValues& values);

struct WindowsUpdateValues {
  long long current_pid = 0;
  std::string source;                // the downloaded executable
  std::vector<std::string> targets;  // primary target first
  std::string install_dir;
  std::string version;
  std::string expected_hash;  // lower-case hex SHA-256 of the download
  std::string log_path;
};

// The Windows updater (PowerShell, UTF-8 with a byte-order mark so that Windows PowerShell reads
// non-ASCII paths correctly): checks the download's digest, stops the installed copies, copies the
// download over every target with retries, checks each copy's digest and starts the primary one.
std::string windows_update_script(const WindowsUpdateValues& values);

// The Windows launcher (.cmd, CRLF lines) that runs `script_path` in a PowerShell window of its
// own.
std::string windows_update_launcher(const std::string& script_path);

}  // namespace tallyglow::app
