#pragma once
// The executable file names of this process's ancestors, nearest first. Only Windows needs them
// (to tell which IDE runs a hook); elsewhere the list is empty.
#include <string>
#include <vector>

namespace tallyglow::platform {

std::vector<std::string> process_tree_names(int depth = 8);

}  // namespace tallyglow::platform
