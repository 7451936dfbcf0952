/*
 * Stands in for the registry where there is none: a write fails with a message, a read finds
 * nothing and a delete does nothing.
 */
#include "platform/run_registry.hpp"

namespace tallyglow::platform {

bool set_user_registry_value(const std::string&, const std::string&, const std::string&,
                             std::string& error) {
  error = "no registry on this system";
  return false;
}

void delete_user_registry_value(const std::string&, const std::string&) {}

std::optional<std::string> user_registry_value(const std::string&, const std::string&) {
  return std::nullopt;
}

}  // namespace tallyglow::platform
