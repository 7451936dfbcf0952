#pragma once
// The resolved path of the running executable (symbolic links followed).
#include <filesystem>

namespace tallyglow::platform {
std::filesystem::path running_executable_path();
}
