/*
 * Looks up the current user's home directory in the account database with getpwuid_r. The buffer
 * is doubled while the call reports ERANGE. The result is an empty path when there is no entry or
 * no directory.
 */
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "platform/paths.hpp"

namespace tallyglow::platform {

std::filesystem::path account_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr) return {};
  return found->pw_dir;
}

}  // namespace tallyglow::platform
