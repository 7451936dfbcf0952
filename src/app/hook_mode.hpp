#pragma once
// `hook`: the AI tool hooks from the command line.
//   hook status                       every tool's status, exit 0
//   hook scan                         every tool's configuration scan, exit 0
//   hook install|uninstall <tool_id>  exit 0 when the result's "ok" is true, else 1
// Reports are printed as indented JSON; anything else prints the usage line and gives 1.
#include <iostream>

#include "app/entry.hpp"
#include "hooks/hook_environment.hpp"

namespace tallyglow::app {

inline constexpr const char* HOOK_USAGE =
    "Usage: TallyGlow-Zidez hook install|uninstall <tool_id> | hook status | hook scan";

// The mode of the command table.
int hook_mode(const Args& args);

// The same against a given hook environment, printing to `out`.
int run_hook_command(const Args& args, const hooks::HookEnvironment& environment,
                     std::ostream& out);

}  // namespace tallyglow::app
