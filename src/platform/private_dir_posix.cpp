#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "platform/private_dir.hpp"

namespace tallyglow::platform {

void ensure_private_directory(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    throw std::runtime_error("不是目录：" + dir.string());
  // Another user could have made the directory first in the shared temporary directory, and
  // would then be able to swap a verified download before it is installed.
  if (info.st_uid != ::geteuid())
    throw std::runtime_error("目录属于其他用户，已拒绝使用：" + dir.string());
  if ((info.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    throw std::runtime_error("无法设置目录权限：" + dir.string());
}

}  // namespace tallyglow::platform
