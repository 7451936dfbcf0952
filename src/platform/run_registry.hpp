#pragma once
// Values under a key of HKEY_CURRENT_USER (the Run key that starts programs at logon). Only
// Windows has a registry: elsewhere a write fails, a value never exists and a delete does nothing.
#include <optional>
#include <string>

namespace tallyglow::platform {

// Creates or opens `subkey` and sets `name` to the REG_SZ `value`; false with `error` on failure.
bool set_user_registry_value(const std::string& subkey, const std::string& name,
                             const std::string& value, std::string& error);
// Deletes the value; a missing key or value is fine. Never fails.
void delete_user_registry_value(const std::string& subkey, const std::string& name);
// The value's text, or nullopt when the key or the value does not exist.
std::optional<std::string> user_registry_value(const std::string& subkey, const std::string& name);

}  // namespace tallyglow::platform
