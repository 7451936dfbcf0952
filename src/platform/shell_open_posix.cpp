/*
 * Without the Windows shell, every call throws SpawnError and opens nothing.
 */
#include "platform/shell_open.hpp"

#include "platform/spawn.hpp"

namespace tallyglow::platform {

void shell_open(const std::filesystem::path&) {
  throw SpawnError("the Windows shell is not available on this system");
}

}  // namespace tallyglow::platform
