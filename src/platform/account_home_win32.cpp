#include "platform/paths.hpp"

namespace tallyglow::platform {

// Windows gives every logged-on user USERPROFILE; there is no account database to ask.
std::filesystem::path account_home() {
  return {};
}

}  // namespace tallyglow::platform
