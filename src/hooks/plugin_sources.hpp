#pragma once
// The source files generated for the plugin tools: Hermes Agent's plugin manifest, its plugin
// module and its shell hook script (Python), and opencode's plugin (JavaScript run by Bun). Each
// names the executable by its path at install time and runs "<exe> send <STATE> --source <tool>"
// itself, swallowing every failure so the light can never disturb the tool.
//
// A value written into a generated file is always a literal of that file's language, made by the
// *_literal functions below (common::shell_literal for the shell): a path holding quotes,
// backslashes, "$", a newline or non-ASCII characters reads back as exactly that path and never
// ends its literal early.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallyglow::hooks {

// A Python string literal ("..."). Valid UTF-8 stays as it is; \ " and control characters are
// escaped; a byte that is not part of valid UTF-8 becomes \udcXX, the form Python gives such a
// byte of a file name (so the path reaches the system byte for byte).
std::string python_literal(std::string_view value);

// A JavaScript string literal ("..."). Valid UTF-8 stays as it is; \ " control characters and the
// line separators U+2028/U+2029 are escaped; a byte that is not valid UTF-8 becomes U+FFFD.
std::string js_literal(std::string_view value);

// Hermes Agent's events and the light state each one reports, in the order they are written.
const std::vector<std::pair<std::string, std::string>>& hermes_event_states();

// The plugin manifest plugin.yaml for the plugin named `plugin_name`.
std::string hermes_plugin_manifest(std::string_view plugin_name);
// The plugin module __init__.py: register(ctx) hooks every event of hermes_event_states().
std::string hermes_plugin_source(std::string_view exe);
// The shell hook script: reads Hermes's hook payload from standard input, sends the state of its
// "hook_event_name" and always answers "{}".
std::string hermes_shell_hook_source(std::string_view exe);

// opencode's plugin module, exporting the plugin TallyGlowZidez.
std::string opencode_plugin_source(std::string_view exe);

}  // namespace tallyglow::hooks
