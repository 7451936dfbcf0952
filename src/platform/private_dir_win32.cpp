/*
 * Creates the directory with its parents and reports whether a real directory, not a link, is
 * there.
 */
#include <system_error>

#include "platform/private_dir.hpp"

namespace tallyglow::platform {

bool ensure_private_directory(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return std::filesystem::is_directory(std::filesystem::symlink_status(dir, ec));
}

}  // namespace tallyglow::platform
