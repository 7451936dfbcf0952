#pragma once
// The rows of the command table that the desktop app runs itself or hands to another subsystem.
#include "app/entry.hpp"

namespace tallyglow::app {

// `service`: notes the hand-over in the app log, then runs the light service.
int service_mode(const Args& args);

// `start`, `stop`, `restart`: the service manager's commands; their arguments are ignored.
int start_mode(const Args& args);
int stop_mode(const Args& args);
int restart_mode(const Args& args);

}  // namespace tallyglow::app
