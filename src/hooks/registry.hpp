#pragma once
// The adapter table and the operations built on it: status and scan of every tool, install and
// uninstall of one tool with the messages the user sees, and the repair of hooks written without
// a source tag. Lists come back in table order.
#include <memory>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "hooks/adapter.hpp"
#include "hooks/hook_environment.hpp"

namespace tallyglow::hooks {

using common::Json;

// The adapters in their fixed order, created on first use.
const std::vector<std::unique_ptr<BaseAdapter>>& adapters();

// The tool id an alias stands for (claude -> claude_code, trae-cn -> trae ...); other ids are
// returned as they are.
std::string resolve_tool_alias(const std::string& id);

// The adapter for a tool id or alias (trimmed, lower-cased), or nullptr. Hyphens and underscores
// are not otherwise folded: "claude-code" finds nothing.
const BaseAdapter* get_adapter(const std::string& tool_id);

// The tool status records.
Json ai_tools_status(const HookEnvironment& environment);
// {"marker": "TallyGlow-Zidez", "tools": the tool scan records}.
Json scan_ai_tools(const HookEnvironment& environment);

// Install or uninstall one tool's hooks. Never fail: {"ok": true, "tool_id", "message", the
// adapter's result members (and "notice" after some installs)} or {"ok": false, "tool_id",
// "error"}. Changes are serialised within the process.
Json install_ai_tool(const HookEnvironment& environment, const std::string& tool_id);
Json uninstall_ai_tool(const HookEnvironment& environment, const std::string& tool_id);

// The same for an adapter already looked up.
Json install_adapter(const HookEnvironment& environment, const BaseAdapter& adapter);
Json uninstall_adapter(const HookEnvironment& environment, const BaseAdapter& adapter);

// Reinstalls the hooks of every supported tool whose file holds a command of the program without
// a source tag; returns the ids of the tools rewritten. Failures skip that tool silently.
std::vector<std::string> repair_missing_hook_sources(const HookEnvironment& environment);

}  // namespace tallyglow::hooks
