#include "platform/private_dir.hpp"

namespace tallyglow::platform {

// The temporary directory on Windows is already the user's own (under the profile).
void ensure_private_directory(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
}

}  // namespace tallyglow::platform
