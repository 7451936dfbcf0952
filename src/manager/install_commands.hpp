#pragma once
// `install` and `uninstall`: the one-step setup of a downloaded executable, and its removal
// (apart from the logs). Both print short progress lines for the user.
#include <iostream>

#include "hooks/hook_environment.hpp"

namespace tallyglow::manager {

// Refreshes the fixed install, registers autostart and starts the service; 0, or 1 after the
// printed reason of the first step that failed.
int install(std::ostream& out = std::cout);

// Stops the service, removes autostart, takes the program's hooks out of every AI tool where they
// are installed (one line per tool), deletes the install folder and config.json, and keeps the
// logs. Always 0.
int uninstall(const hooks::HookEnvironment& environment = hooks::process_hook_environment(),
              std::ostream& out = std::cout);

}  // namespace tallyglow::manager
