#pragma once
// The update check: where the update manifest lives, reading it, and comparing versions.
#include <array>
#include <exception>
#include <string>

#include "common/env.hpp"
#include "common/json.hpp"

namespace tallyglow::app {

using common::Json;

// The manifest address built into this program; the build chooses the update server.
extern const char* const DEFAULT_UPDATE_MANIFEST_URL;

// The first non-empty of: TALLYGLOW_UPDATE_MANIFEST_URL in `env`, the config's
// "update_manifest_url", the built-in address.
std::string update_manifest_url(const common::Env& env, const Json& config);
// The same for this process (its environment and config file).
std::string update_manifest_url();

// (major, minor, patch) of a version text such as "v1.2.3-rc1"; unreadable parts count as 0.
std::array<long long, 3> normalize_version(const std::string& text);

// The update check record for a manifest already parsed, for `platform` ("linux", "macos",
// "windows"). Throws std::runtime_error with the user's text when the manifest is incomplete.
Json read_update_manifest(const Json& manifest, const std::string& manifest_url,
                          const std::string& platform);

// Fetches the manifest and returns the update check record, or the not-configured record when the
// address is still the sample one. Throws common::HttpError for network failures and error
// statuses, std::runtime_error for a manifest that is not JSON or incomplete.
Json fetch_update_manifest(double timeout_seconds = 10.0);

// The text shown to the user for a failed check.
std::string update_error_message(const std::exception& error);

// What the control panel's check route answers: the check record, the not-configured record, or
// {"ok": false, "current_version", "error": the user's text}. Never throws.
Json update_check_reply();

}  // namespace tallyglow::app
