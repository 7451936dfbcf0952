#include "platform/user_account.hpp"

#include <windows.h>

namespace tallyglow::platform {

long long current_uid() {
  return -1;
}

// Windows has no device groups: a COM port that exists counts as open to the user.
DeviceAccess device_access(const std::filesystem::path& path) {
  DeviceAccess access;
  HANDLE handle = CreateFileW(path.wstring().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (handle != INVALID_HANDLE_VALUE) {
    CloseHandle(handle);
    access.exists = true;
    access.can_read_write = true;
    access.user_in_group = true;
  }
  return access;
}

}  // namespace tallyglow::platform
