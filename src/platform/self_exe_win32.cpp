/*
 * Asks Windows for the path of the module that started this process, and returns an empty path
 * when that fails.
 */
#include "platform/self_exe.hpp"

#include <windows.h>

namespace tallyglow::platform {

std::filesystem::path running_executable_path() {
  wchar_t buffer[32768];
  const DWORD length = GetModuleFileNameW(nullptr, buffer, 32768);
  if (length == 0) return {};
  return std::filesystem::path(std::wstring(buffer, length));
}

}  // namespace tallyglow::platform
