#include "hooks/tool_versions.hpp"

#include <cctype>
#include <system_error>
#include <vector>

#include "common/atomic_file.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "manager/processes.hpp"

namespace tallyglow::hooks {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view CLAUDE_CODE_PACKAGE = "@anthropic-ai/claude-code";

// Reads digits at `at`, moving past them; nullopt when there are none.
std::optional<int> read_number(std::string_view text, size_t& at) {
  const size_t start = at;
  long value = 0;
  while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) != 0) {
    if (value < 1'000'000) value = value * 10 + (text[at] - '0');
    ++at;
  }
  if (at == start) return std::nullopt;
  return static_cast<int>(value);
}

// The programs `name` may be on `platform`: Windows tries the usual launcher extensions.
std::vector<std::string> program_names(const std::string& name, const std::string& platform) {
  if (platform != "windows") return {name};
  return {name + ".exe", name + ".cmd", name + ".bat", name};
}

// The first regular file named like the program in a directory of PATH, or an empty path.
fs::path find_on_path(const common::Env& env, const std::string& name,
                      const std::string& platform) {
  const char separator = platform == "windows" ? ';' : ':';
  for (const auto& directory : common::split(common::env_get(env, "PATH"), separator)) {
    if (directory.empty()) continue;
    for (const auto& program : program_names(name, platform)) {
      const fs::path candidate = fs::path(directory) / program;
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec)) return candidate;
    }
  }
  return {};
}

std::optional<std::string> version_text(std::string_view text) {
  const auto version = parse_tool_version(text);
  if (!version) return std::nullopt;
  return std::to_string((*version)[0]) + "." + std::to_string((*version)[1]) + "." +
         std::to_string((*version)[2]);
}

// How far above the program its package's manifest may sit (a launcher in the package's bin
// directory is one level down).
constexpr int MANIFEST_LEVELS = 3;

// The "version" of `package` in package.json files in `start` and the directories just above
// it, also in the node_modules directory beside each (where npm's launchers on Windows point).
std::optional<std::string> package_version(const fs::path& start, std::string_view package) {
  fs::path directory = start;
  for (int level = 0; level < MANIFEST_LEVELS && !directory.empty();
       ++level, directory = directory.parent_path()) {
    for (const fs::path& manifest :
         {directory / "package.json", directory / "node_modules" / package / "package.json"}) {
      try {
        std::error_code ec;
        if (!fs::is_regular_file(manifest, ec)) continue;
        const auto document = common::parse_json(common::read_file(manifest));
        if (!document || !document->is_object() || document->value("name", "") != package) continue;
        const auto version = document->find("version");
        if (version != document->end() && version->is_string()) {
          return version_text(version->get<std::string>());
        }
      } catch (const std::exception&) {
        // An unreadable manifest tells nothing; keep looking.
      }
    }
    if (directory == directory.root_path()) break;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ToolVersion> parse_tool_version(std::string_view text) {
  for (size_t start = 0; start < text.size(); ++start) {
    if (std::isdigit(static_cast<unsigned char>(text[start])) == 0) continue;
    if (start > 0 && std::isdigit(static_cast<unsigned char>(text[start - 1])) != 0) continue;
    ToolVersion version{};
    size_t at = start;
    bool complete = true;
    for (size_t part = 0; part < version.size(); ++part) {
      if (part > 0) {
        if (at >= text.size() || text[at] != '.') {
          complete = false;
          break;
        }
        ++at;
      }
      const auto number = read_number(text, at);
      if (!number) {
        complete = false;
        break;
      }
      version[part] = *number;
    }
    if (complete) return version;
  }
  return std::nullopt;
}

std::optional<std::string> find_claude_code_version(const common::Env& env,
                                                    const std::string& platform,
                                                    double timeout_seconds) {
  const fs::path program = find_on_path(env, "claude", platform);
  if (program.empty()) return std::nullopt;
  try {
    const auto run = manager::run_hidden({program.string(), "--version"}, "claude_code_version",
                                         timeout_seconds);
    if (run.returncode == 0) {
      if (auto version = version_text(run.stdout_text)) return version;
    }
  } catch (const std::exception&) {
    // Not startable or too slow: the package's manifest may still tell.
  }
  std::error_code ec;
  const fs::path target = fs::weakly_canonical(program, ec);
  return package_version((ec ? program : target).parent_path(), CLAUDE_CODE_PACKAGE);
}

}  // namespace tallyglow::hooks
