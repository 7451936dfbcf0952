#pragma once
// SHA-256 digests of files (update packages and installed executables).
#include <filesystem>
#include <string>

namespace tallyglow::app {

// The file's SHA-256 digest as 64 lower-case hexadecimal digits, read in 1 MiB blocks. Throws
// std::runtime_error when the file cannot be read.
std::string sha256_file(const std::filesystem::path& path);

}  // namespace tallyglow::app
