#pragma once
// A directory under the shared temporary directory that only this user may use.
#include <filesystem>

namespace tallyglow::platform {

// Creates `dir` with its parents when needed and makes sure nobody else can put files into it:
// on POSIX it must be a real directory (not a link) owned by this user, and it is set to mode
// 0700. Throws std::runtime_error when the directory belongs to someone else or is not a
// directory; std::filesystem::filesystem_error when it cannot be created.
void ensure_private_directory(const std::filesystem::path& dir);

}  // namespace tallyglow::platform
