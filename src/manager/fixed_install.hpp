#pragma once
// The fixed install: a stable copy of the executable in the per-user install directory (on macOS
// the app bundle in /Applications), the BLE helper beside it, and the command templates in
// config.json that name it. Hooks, autostart and the service's own command line use only these.
#include <filesystem>
#include <functional>
#include <optional>

#include "common/json.hpp"
#include "manager/start_lock.hpp"

namespace tallyglow::manager {

// config.json's install_dir when it exists, else the install directory when it exists, else the
// program root.
std::filesystem::path installed_root();
// {entry_mode, app_executable, ui_command, service_command, send_command_prefix}
common::Json create_command_templates(const std::filesystem::path& target_root);
// True when both paths name the same directory once links are resolved (false when either cannot
// be resolved).
bool same_directory(const std::filesystem::path& a, const std::filesystem::path& b);

// Merges the install-time keys and command templates into config.json; returns the stored record.
common::Json write_install_config(const std::filesystem::path& target_root);
// Copies the running executable into the install directory when it is not the installed one and
// the service is down (asked within `probe_timeout_seconds`); places the BLE helper; returns the
// install root to record.
std::filesystem::path copy_install_tree(double probe_timeout_seconds = HEALTH_TIMEOUT_SECONDS);
// copy_install_tree + write_install_config; returns the stored configuration record.
common::Json ensure_fixed_install(double probe_timeout_seconds = HEALTH_TIMEOUT_SECONDS);

// The first BLE helper found beside the program, or nullopt.
std::optional<std::filesystem::path> find_ble_helper();
// A usable BLE helper, copied into `target_dir` (and the usual places) when needed, or nullopt.
std::optional<std::filesystem::path> ensure_ble_helper_exe(
    const std::optional<std::filesystem::path>& target_dir = std::nullopt);

// True when the last fixed-install pass could not copy the executable into the install directory
// (the Windows command templates then name the running executable).
bool install_exe_update_skipped();

// The resolved running executable as the fixed install sees it, and the program root derived from
// it (macOS: the app bundle three levels up; elsewhere its directory).
std::filesystem::path running_executable();
std::filesystem::path running_program_root();
// Stands another file in for the running executable (tests); nullopt restores the real one.
void set_running_executable(const std::optional<std::filesystem::path>& replacement);
// Replaces the health probe that decides whether the installed executable may be replaced
// (tests, which must not probe the service's port); nullptr restores service_is_running.
void set_service_running_probe(std::function<bool()> probe);

}  // namespace tallyglow::manager
