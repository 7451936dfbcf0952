#include "platform/spawn.hpp"

#include "platform/paths.hpp"

namespace tallyglow::platform {

unsigned hidden_creation_flags(const std::string& platform, bool detached) {
  if (platform != "windows") return 0;
  return CREATE_NO_WINDOW | (detached ? DETACHED_PROCESS : 0U);
}

namespace {
// One part as the C runtime's command-line parser reads it back.
void append_quoted(std::string& line, const std::string& part) {
  if (!part.empty() && part.find_first_of(" \t\n\v\"") == std::string::npos) {
    line += part;
    return;
  }
  line += '"';
  size_t backslashes = 0;
  for (const char c : part) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows them: then each is doubled and the quote
    // escaped.
    line.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    line += c;
  }
  // The closing quote follows: double the trailing backslashes.
  line.append(backslashes * 2, '\\');
  line += '"';
}
}  // namespace

std::string windows_command_line(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& part : args) {
    if (!line.empty()) line += ' ';
    append_quoted(line, part);
  }
  return line;
}

}  // namespace tallyglow::platform
