/*
 * Opens a path with the shell's "open" verb in a normal window. A result at or below 32 becomes a
 * SpawnError carrying that number.
 */
#include "platform/shell_open.hpp"

#include <shellapi.h>
#include <windows.h>

#include "platform/spawn.hpp"

namespace tallyglow::platform {

void shell_open(const std::filesystem::path& path) {
  const HINSTANCE result =
      ShellExecuteW(nullptr, L"open", path.wstring().c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  // ShellExecuteW reports success with a value above 32.
  if (reinterpret_cast<INT_PTR>(result) <= 32) {
    throw SpawnError("ShellExecuteW failed: " +
                     std::to_string(static_cast<long long>(reinterpret_cast<INT_PTR>(result))));
  }
}

}  // namespace tallyglow::platform
