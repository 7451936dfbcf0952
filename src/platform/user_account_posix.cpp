/*
 * Reports the real user id and how a device file stands for that user. device_access stats the
 * file, names its group and tests read/write access. It also checks the account database for group
 * membership, beyond the current session's groups.
 */
#include "platform/user_account.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace tallyglow::platform {

long long current_uid() {
  return static_cast<long long>(::getuid());
}

namespace {

std::string group_name(gid_t gid) {
  // Fixed buffer; if the lookup fails, the group falls back to its number.
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->gr_name;
  }
  return std::to_string(gid);
}

// The account database's groups of this user (not only those of the running session).
bool account_has_group(gid_t gid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return false;
  }
  // The primary group may be absent from the supplementary list, so it is checked first.
  if (found->pw_gid == gid) return true;
#if defined(__APPLE__)
  using GroupId = int;  // macOS declares the group list as int, Linux as gid_t
  const GroupId base = static_cast<GroupId>(found->pw_gid);
#else
  using GroupId = gid_t;
  const GroupId base = found->pw_gid;
#endif
  int count = 64;
  std::vector<GroupId> groups(static_cast<size_t>(count));
  // When the list does not fit, getgrouplist returns -1. The buffer grows to 64 beyond count and
  // the call is retried, and on success count holds the real number.
  while (::getgrouplist(found->pw_name, base, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count) + 64);
    count = static_cast<int>(groups.size());
  }
  groups.resize(static_cast<size_t>(count));
  for (const GroupId member : groups) {
    if (static_cast<gid_t>(member) == gid) return true;
  }
  return false;
}

}  // namespace

DeviceAccess device_access(const std::filesystem::path& path) {
  DeviceAccess access;
  struct stat info {};
  // An unreadable or missing path leaves every field at its default.
  if (::stat(path.c_str(), &info) != 0) return access;
  access.exists = true;
  access.group = group_name(info.st_gid);
  // access() checks with the real user id, matching current_uid.
  access.can_read_write = ::access(path.c_str(), R_OK | W_OK) == 0;
  access.user_in_group = account_has_group(info.st_gid);
  return access;
}

}  // namespace tallyglow::platform
