#include "platform/standard_streams.hpp"

namespace tallyglow::platform {

// Windows hands out handles, not the lowest free number: a file opened later never becomes a
// standard stream.
void open_closed_standard_streams() {}

}  // namespace tallyglow::platform
