/*
 * Finds the running program's file. On macOS it takes the loader's path and makes it canonical
 * when it can, returning it unchanged when it cannot; elsewhere it reads the /proc/self/exe link.
 * Any other failure yields an empty path.
 */
#include "platform/self_exe.hpp"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace tallyglow::platform {

std::filesystem::path running_executable_path() {
#if defined(__APPLE__)
  char buffer[PATH_MAX];
  uint32_t size = sizeof buffer;
  if (_NSGetExecutablePath(buffer, &size) != 0) return {};
  std::error_code ec;
  auto resolved = std::filesystem::canonical(buffer, ec);
  return ec ? std::filesystem::path(buffer) : resolved;
#else
  std::error_code ec;
  auto resolved = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : resolved;
#endif
}

}  // namespace tallyglow::platform
