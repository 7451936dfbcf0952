#include "platform/spawn.hpp"

#include "platform/paths.hpp"

namespace tallyglow::platform {

// Moving a handle hands over the child; only the platform files know how to let one go.
SpawnedChild::SpawnedChild(long long pid, std::intptr_t native_handle)
    : pid_(pid), native_(native_handle) {}

SpawnedChild::SpawnedChild(SpawnedChild&& other) noexcept
    : pid_(other.pid_), native_(other.native_), status_(other.status_) {
  other.pid_ = 0;
  other.native_ = 0;
}

SpawnedChild& SpawnedChild::operator=(SpawnedChild&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = other.pid_;
    native_ = other.native_;
    status_ = other.status_;
    other.pid_ = 0;
    other.native_ = 0;
  }
  return *this;
}

SpawnedChild::~SpawnedChild() {
  release();
}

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
