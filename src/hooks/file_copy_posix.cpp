#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "hooks/hook_command.hpp"
#include "hooks/hook_files.hpp"

namespace tallyglow::hooks {

void copy_file_with_times(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The times are taken before the copy reads the file, which may move its access time.
  struct stat info {};
  if (::stat(from.c_str(), &info) != 0) {
    throw HookError("cannot read the times of " + from.string() + ": " + std::strerror(errno));
  }
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
#if defined(__APPLE__)
  const struct timespec times[2] = {info.st_atimespec, info.st_mtimespec};
#else
  const struct timespec times[2] = {info.st_atim, info.st_mtim};
#endif
  if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0) {
    throw HookError("cannot set the times of " + to.string() + ": " + std::strerror(errno));
  }
}

}  // namespace tallyglow::hooks
