#include "hooks/hook_files.hpp"

namespace tallyglow::hooks {

// Windows keeps the modification time; the access time is the system's own.
void copy_file_with_times(const std::filesystem::path& from, const std::filesystem::path& to) {
  const auto modified = std::filesystem::last_write_time(from);
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::last_write_time(to, modified);
}

}  // namespace tallyglow::hooks
