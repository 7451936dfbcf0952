/*
 * Reports no ancestors; only the Windows version walks the process tree.
 */
#include "platform/process_tree.hpp"

namespace tallyglow::platform {

std::vector<std::string> process_tree_names(int) {
  return {};
}

}  // namespace tallyglow::platform
