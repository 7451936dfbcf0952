/*
 * Creates the directory and accepts it only if it is a real directory owned by this user with no
 * group or other write permission.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "platform/private_dir.hpp"

namespace tallyglow::platform {

bool ensure_private_directory(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  ::mkdir(dir.c_str(), 0700);  // an existing directory is checked below
  struct stat info {};
  // lstat does not follow links, so a symlink fails the directory test.
  if (::lstat(dir.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
         (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace tallyglow::platform
