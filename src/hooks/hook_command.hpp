#pragma once
// The hook command line - the one line of text every installed hook runs - and the hook entries
// built around it, plus the ownership test that tells the program's entries from the user's.
//
// A command line is the executable, "send", a state name and "--source <tool id>", each part
// quoted for the platform's command interpreter and joined by single blanks, for example
//   /home/ann/.local/share/TallyGlowZidez/TallyGlow-Zidez send BUSY --source claude_code
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "hooks/hook_environment.hpp"

namespace tallyglow::hooks {

using common::Json;

// A hook operation that cannot go on; the message is shown to the user as it is.
class HookError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text every scan of all tools reports as the program's marker.
inline constexpr const char* TALLYGLOW_MARKER = "TallyGlow-Zidez";

// The message of a hook install on macOS before the application is in /Applications.
inline constexpr const char* MACOS_APPLICATIONS_MESSAGE =
    "请先将 TallyGlow-Zidez.app 拖入 /Applications 后再安装 AI Hook。";

// One command-line part, quoted when needed. Windows: a part holding white space (any Unicode
// white space), a double quote or a backslash is enclosed in double quotes with each inner double
// quote written as \" (backslashes stay as they are). Linux and macOS, whose hook commands run
// through /bin/sh: the same, and also a part holding a character the shell would act on
// ($ ` ' ; & | < > ( ) * ? [ # ~ !) is quoted; inside the quotes \ " $ ` are backslash-escaped.
// Other parts (BUSY, --source, codex, plain paths) are returned unchanged; "" stays "".
std::string quote_arg(std::string_view value, std::string_view platform);

// The executable path for hook files: the record's "app_executable" when present and not empty,
// else the fixed install's executable. Without a record the fixed install is ensured first.
std::string fixed_exe_path(const HookEnvironment& environment,
                           const std::optional<Json>& config = std::nullopt);

// The hook command line for `state`, tagged with "--source <source>" when `source` is not empty.
// Uses the fixed install's executable when it exists, otherwise ensures the fixed install and
// uses its "send_command_prefix" (or its executable followed by "send"). Throws HookError with
// MACOS_APPLICATIONS_MESSAGE on macOS before the application is in /Applications.
std::string command_for_state(const HookEnvironment& environment, std::string_view state,
                              std::string_view source = {});

// A "command" member as text: a text as it is, absent or null as "", anything else in its
// one-line JSON form.
std::string command_text(const Json& command);

// The ownership test. Lower-cased, the command belongs to the program when it holds " send " and
// the executable's name ("tallyglow-zidez", or "tallyglow-light" of earlier versions), or when it
// holds "tallyglow-hook.ps1".
bool command_belongs_to_us(const Json& command);
// The same test on a command line already taken as text.
bool command_line_belongs_to_us(std::string_view command);

// Options of a nested-form hook entry.
struct HookEntryOptions {
  bool include_type = true;                   // "type": "command"
  bool include_command_windows = false;       // "commandWindows": the same command line
  std::optional<int> timeout = std::nullopt;  // "timeout", when given
  std::string source = {};                    // the tool id after --source ("" for none)
};

// A nested-form hook entry: "command", then "type", "commandWindows" and "timeout" as asked.
Json command_hook(const HookEnvironment& environment, std::string_view state,
                  const HookEntryOptions& options = {});

// A nested-form group: "hooks" (one entry with type "command"), then "matcher" when given
// ("" is written as "").
Json nested_group(const HookEnvironment& environment, std::string_view state,
                  const std::optional<std::string>& matcher = std::nullopt,
                  std::string_view source = {});

// A simple-form entry: {"command": the command line}.
Json cursor_hook(const HookEnvironment& environment, std::string_view state,
                 std::string_view source = {});

}  // namespace tallyglow::hooks
