#pragma once
// Downloading and verifying an update package.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "common/json.hpp"

namespace tallyglow::app {

// "TallyGlowZidezUpdate" in the system's temporary directory, created when needed and kept
// private to this user (the updater scripts and their logs live there too).
std::filesystem::path update_directory();

// The fixed name of the downloaded package for `platform`.
std::string update_package_name(const std::string& platform);

// Downloads the "package" member of an update check record into the update directory, checking
// the announced size as the bytes arrive and the SHA-256 digest at the end. Returns the file's
// path and its digest in lower-case hex. The body is written beside the target and renamed onto it
// only once every check passed: on any failure no package file is left. Throws std::runtime_error
// with the user's text, or common::HttpError for network failures and error statuses.
// `observer` hears the bytes received so far with the expected total (the announced size, else
// the server's length, else 0), and the start of the digest check.
struct DownloadObserver {
  std::function<void(std::uint64_t received, std::uint64_t total)> bytes;
  std::function<void()> verifying;
};
std::pair<std::filesystem::path, std::string> download_update_package(
    const common::Json& package, double timeout_seconds = 60.0,
    const DownloadObserver& observer = {});

}  // namespace tallyglow::app
