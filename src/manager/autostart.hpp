#pragma once
// Starting the light service at logon, per user and without administrator rights: a scheduled
// task (the Run value as fallback) on Windows, a systemd user unit on Linux, a launch agent on
// macOS. Each operation records its outcome in config.json's autostart_mode.
#include <filesystem>
#include <optional>
#include <string>

#include "common/json.hpp"

namespace tallyglow::manager {

using common::Json;

// Refreshes the fixed install's record, registers the service command for the platform and
// stores the resulting mode. Windows {ok, mode}; Linux {ok, mode, unit, stdout, stderr} (of the
// last systemctl call); macOS {ok, mode, plist, stdout, stderr}.
Json enable_autostart();
// Removes the registration; {ok: true, mode: "disabled"} (+ unit or plist). A config file that
// holds anything then says "disabled".
Json disable_autostart();
// {enabled, mode} (+ unit or plist). On Windows a Run value found while the stored mode says
// otherwise is recorded in config.json.
Json autostart_status();

// Linux: writes the unit file for the record's service command; returns its path.
std::filesystem::path write_user_unit(const Json& config);
// macOS: writes the launch agent for the record's service command; returns its path.
std::filesystem::path write_launch_agent(const Json& config);

// Windows: 0 when schtasks created the logon task / the Run value was written, else 1.
int create_task(const Json& config);
int create_run_registry(const Json& config);
void delete_task();
void delete_run_registry();
// The Run value's text, nullopt when it does not exist.
std::optional<std::string> run_registry_value();

}  // namespace tallyglow::manager
