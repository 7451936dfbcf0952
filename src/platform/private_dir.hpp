#pragma once
// A directory that only this user can change, for files another program will run.
#include <filesystem>

namespace tallyglow::platform {

// Creates `dir` (mode 0700, parents as needed) when it is missing. True when it is then a real
// directory (not a link) owned by this user and writable by no one else; on Windows, where the
// per-user temporary directory is private already, true when it is a directory.
bool ensure_private_directory(const std::filesystem::path& dir);

}  // namespace tallyglow::platform
