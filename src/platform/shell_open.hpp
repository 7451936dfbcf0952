#pragma once
// Opening a folder or file with the Windows shell's default "open" action (Explorer for a
// folder). Linux and macOS open things through xdg-open and open, started as hidden children.
#include <filesystem>

namespace tallyglow::platform {

// Throws SpawnError when the shell refuses, and on systems without the Windows shell.
void shell_open(const std::filesystem::path& path);

}  // namespace tallyglow::platform
