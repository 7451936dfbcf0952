#pragma once
// Which version of an AI tool is installed, for tools that reject a settings file holding a hook
// event they do not know. Asked only while installing, never on the hook's own path.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/env.hpp"

namespace tallyglow::hooks {

// Major, minor and patch; a version compares by these in order.
using ToolVersion = std::array<int, 3>;

// The first "N.N.N" in `text` ("2.1.87 (Claude Code)" gives 2.1.87); a pre-release or build
// suffix is ignored. nullopt when there is none.
std::optional<ToolVersion> parse_tool_version(std::string_view text);

// The installed Claude Code's version text ("2.1.87"), or nullopt. `claude` is looked up on the
// PATH of `env` and asked with --version, for at most `timeout_seconds`; when that gives no
// version (no program, a launcher that may not be run, a failure or a time-out), the version of
// the npm package the program belongs to is read from its package.json. Never fails.
std::optional<std::string> find_claude_code_version(const common::Env& env,
                                                    const std::string& platform,
                                                    double timeout_seconds = 3.0);

}  // namespace tallyglow::hooks
