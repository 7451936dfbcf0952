#pragma once
// The texts that register the light service at logon: the systemd user unit, the launch agent
// property list, the scheduled task's arguments and the Windows command text. Pure functions of
// the command and the paths, so every platform's text is checked on any machine.
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "platform/paths.hpp"

namespace tallyglow::manager {

using common::Json;

// A list member of the configuration record (service_command, ui_command ...) as texts; anything
// but a list of texts counts as empty.
std::vector<std::string> command_parts(const Json& config, const std::string& key);

// The directory the service runs in: the record's install_dir when it is not empty, else the
// directory of the command's first part.
std::string autostart_working_directory(const Json& config);

// One value of a unit file line. systemd expands "%" specifiers in both lines, so "%" is written
// "%%" there. ExecStart= expands "$" variables in the arguments (not in the program's path), so
// "$" is written "$$" in an argument. ExecStart= splits its words at white space and reads quotes
// and backslash escapes, so a word with white space, a quote or a backslash is written inside
// double quotes with each backslash doubled and each double quote preceded by a backslash.
// WorkingDirectory= takes the rest of its line as the path and reads no quotes at all, so its
// value is never quoted.
std::string systemd_exec_word(std::string_view value, bool program);
std::string systemd_working_directory(std::string_view value);

// The unit file text for running `command` in `working_directory`, one line feed after each line.
std::string user_unit_text(const std::vector<std::string>& command,
                           const std::string& working_directory);

// The launch agent as an XML property list (plist 1.0, tab-indented, keys in a fixed order):
// Label, ProgramArguments, RunAtLoad, KeepAlive, StandardOutPath, StandardErrorPath,
// WorkingDirectory.
std::string launch_agent_payload(const std::vector<std::string>& command,
                                 const std::string& working_directory,
                                 const platform::Paths& paths);

// The parts joined by single blanks, a part that contains a blank inside double quotes.
std::string command_to_windows_string(const std::vector<std::string>& command);

// schtasks arguments that create the logon task running `command_text` with limited rights.
std::vector<std::string> create_task_args(const std::string& task_name,
                                          const std::string& command_text);

}  // namespace tallyglow::manager
