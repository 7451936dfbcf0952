/*
 * Builds the hook command line that installed hooks run, wraps it into the JSON entries a tool's
 * configuration holds, and recognizes the program's own entries among the user's.
 * command_for_state picks the executable or the fixed install's send_command_prefix, adds the
 * state and --source, and quotes each part with quote_arg. command_hook, nested_group and
 * cursor_hook place that line into entries. The ownership test works on command_text, so a command
 * stored in any JSON form is checked as text.
 */
#include "hooks/hook_command.hpp"

#include <system_error>
#include <vector>

#include "common/text.hpp"

namespace tallyglow::hooks {
namespace fs = std::filesystem;

namespace {

// Decodes the UTF-8 sequence at `i` and advances past it; a malformed byte counts as itself.
char32_t next_code_point(std::string_view s, size_t& i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  size_t length = 1;
  char32_t cp = lead;
  // Lead patterns 110xxxxx, 1110xxxx and 11110xxx give 2, 3 and 4 bytes, keeping the lead's
  // payload bits; e.g. E3 80 80 decodes to U+3000.
  if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07;
  }
  // A lone byte, a stray continuation or a sequence cut off by the end comes back as its own byte
  // value and the scan moves on one byte, so every byte is still looked at.
  if (length == 1 || i + length > s.size()) {
    ++i;
    return lead;
  }
  for (size_t k = 1; k < length; ++k) {
    // A non-continuation byte inside the sequence makes the lead stand alone; the next call starts
    // again at the byte after the lead.
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return lead;
    }
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  i += length;
  return cp;
}

// Unicode white space, as text processing counts it (the separators U+001C..U+001F included).
bool is_unicode_space(char32_t cp) {
  // A stray byte 0x85 or 0xA0 comes back from next_code_point as that value, so it too counts as
  // space and gets the part quoted.
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

bool has_unicode_space(std::string_view value) {
  for (size_t i = 0; i < value.size();) {
    if (is_unicode_space(next_code_point(value, i))) return true;
  }
  return false;
}

// Characters /bin/sh acts on outside quotes (beyond white space, " and \).
constexpr std::string_view SHELL_SPECIAL = "$`';&|<>()*?[#~!";

bool is_windows(std::string_view platform) {
  return platform == "windows";
}

std::vector<std::string> send_parts(const std::vector<std::string>& prefix, std::string_view state,
                                    std::string_view source) {
  std::vector<std::string> parts = prefix;
  parts.emplace_back(state);
  // An empty source leaves out --source entirely rather than writing an empty argument after it.
  if (!source.empty()) {
    parts.emplace_back("--source");
    parts.emplace_back(source);
  }
  return parts;
}

std::vector<std::string> prefix_texts(const Json& config) {
  std::vector<std::string> prefix;
  if (!config.is_object()) return prefix;
  const auto it = config.find("send_command_prefix");
  if (it == config.end() || !it->is_array()) return prefix;
  // Each element goes through command_text, so a non-text element becomes its JSON text instead of
  // throwing.
  for (const auto& part : *it) prefix.push_back(command_text(part));
  return prefix;
}

}  // namespace

std::string quote_arg(std::string_view value, std::string_view platform) {
  const bool windows = is_windows(platform);
  // Examples: on Linux /opt/My App/x becomes "/opt/My App/x" and a$b becomes "a\$b"; on Windows
  // C:\Program Files\x becomes "C:\Program Files\x" with its backslashes kept, and a"b becomes
  // "a\"b".
  bool needs_quotes =
      value.find_first_of("\"\\") != std::string_view::npos || has_unicode_space(value);
  if (!windows) needs_quotes = needs_quotes || value.find_first_of(SHELL_SPECIAL) != value.npos;
  if (!needs_quotes) return std::string(value);
  std::string out = "\"";
  for (const char c : value) {
    // On Windows only the double quote is escaped; on POSIX the four characters still special
    // inside double quotes are escaped.
    const bool escape = windows ? c == '"' : (c == '"' || c == '\\' || c == '$' || c == '`');
    if (escape) out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string fixed_exe_path(const HookEnvironment& environment, const std::optional<Json>& config) {
  // A record that is passed in is used as it is; command_for_state passes the one it already has,
  // so the fixed install is ensured only once there.
  const Json record = config ? *config : environment.ensure_fixed_install();
  if (record.is_object()) {
    const auto it = record.find("app_executable");
    if (it != record.end()) {
      const std::string text = command_text(*it);
      if (!text.empty()) return text;
    }
  }
  // The fallback also covers an "app_executable" that is null or empty, since command_text gives
  // "" for null.
  return environment.fixed_exe().string();
}

std::string command_for_state(const HookEnvironment& environment, std::string_view state,
                              std::string_view source) {
  // Checked before any path is chosen, so on macOS nothing is built until the application is in
  // /Applications.
  if (environment.platform == "macos" && !environment.installed_in_applications()) {
    throw HookError(MACOS_APPLICATIONS_MESSAGE);
  }
  std::vector<std::string> parts;
  const fs::path installed = environment.fixed_exe();
  std::error_code ec;
  // An existing installed executable wins; an error from exists counts as absent and leads to
  // ensuring the fixed install.
  if (!installed.empty() && fs::exists(installed, ec)) {
    parts = send_parts({installed.string(), "send"}, state, source);
  } else {
    const Json config = environment.ensure_fixed_install();
    const std::vector<std::string> prefix = prefix_texts(config);
    // A non-empty send_command_prefix replaces both the executable and "send"; the state follows
    // the prefix's last part directly.
    parts = prefix.empty()
                ? send_parts({fixed_exe_path(environment, config), "send"}, state, source)
                : send_parts(prefix, state, source);
  }
  std::string line;
  for (const auto& part : parts) {
    if (!line.empty()) line += ' ';
    // Each part is quoted on its own and joined by one blank; an empty part adds nothing but the
    // blank, since quote_arg returns "" unchanged.
    line += quote_arg(part, environment.platform);
  }
  return line;
}

std::string command_text(const Json& command) {
  if (command.is_string()) return command.get<std::string>();
  if (command.is_null()) return "";
  return common::to_line_json(command);
}

bool command_line_belongs_to_us(std::string_view command) {
  // Lower-casing makes the test ignore case, so "C:\Apps\TallyGlow-Zidez.exe send BUSY --source
  // codex" matches; " send " needs blanks on both sides, which every generated line has because
  // the state follows it, and the .ps1 name alone is enough.
  const std::string lower = common::to_lower(command);
  const bool names_us =
      common::contains(lower, "tallyglow-zidez") || common::contains(lower, "tallyglow-light");
  return (names_us && common::contains(lower, " send ")) ||
         common::contains(lower, "tallyglow-hook.ps1");
}

bool command_belongs_to_us(const Json& command) {
  return command_line_belongs_to_us(command_text(command));
}

Json command_hook(const HookEnvironment& environment, std::string_view state,
                  const HookEntryOptions& options) {
  const std::string command = command_for_state(environment, state, options.source);
  Json entry = Json::object();
  entry["command"] = command;
  if (options.include_type) entry["type"] = "command";
  // commandWindows gets the very line built for environment.platform, quoted by that platform's
  // rules.
  if (options.include_command_windows) entry["commandWindows"] = command;
  if (options.timeout) entry["timeout"] = *options.timeout;
  return entry;
}

Json nested_group(const HookEnvironment& environment, std::string_view state,
                  const std::optional<std::string>& matcher, std::string_view source) {
  HookEntryOptions options;
  options.source = std::string(source);
  Json group = Json::object();
  // The entry uses default options, so it carries type "command" and no timeout or commandWindows.
  group["hooks"] = Json::array({command_hook(environment, state, options)});
  if (matcher) group["matcher"] = *matcher;
  return group;
}

Json cursor_hook(const HookEnvironment& environment, std::string_view state,
                 std::string_view source) {
  // Only the command line, with no type, timeout or commandWindows members.
  return Json{{"command", command_for_state(environment, state, source)}};
}

}  // namespace tallyglow::hooks
