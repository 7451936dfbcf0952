#pragma once
// The user this process runs as: the numeric id (the launch agent domain "gui/<uid>") and whether
// the user may open a device file, the first thing that stops a light on a new Linux machine.
#include <filesystem>
#include <string>

namespace tallyglow::platform {

// The real user id; -1 on systems without one.
long long current_uid();

struct DeviceAccess {
  bool exists = false;
  std::string group;            // the owner group's name (its number when it has no name)
  bool can_read_write = false;  // this process may open it for reading and writing
  bool user_in_group = false;   // the user's account lists that group (it may take a new login)
};

// How `path` stands for this user. A missing file gives exists false and nothing else.
DeviceAccess device_access(const std::filesystem::path& path);

}  // namespace tallyglow::platform
