#pragma once
// The entry through which the control panel, the `hook` command and the doctor report reach the
// hook operations: the registry's operations with their lines in the app log.
#include <iostream>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "hooks/hook_environment.hpp"

namespace tallyglow::hooks::install_serial_hooks {

using common::Json;

// The registry's status list.
Json ai_tools_status(const HookEnvironment& environment = process_hook_environment());
// Logs "[INFO] 扫描 AI 工具配置目录", then the registry's scan.
Json scan_ai_tools(const HookEnvironment& environment = process_hook_environment());
// The registry's install with "[INFO] 开始安装 AI Hook: <id>" before and an "[OK] ..." or
// "[ERROR] AI Hook 安装失败 ..." line after.
Json install_ai_tool(const std::string& tool_id,
                     const HookEnvironment& environment = process_hook_environment());
// The same for uninstall ("开始卸载" / "卸载失败").
Json uninstall_ai_tool(const std::string& tool_id,
                       const HookEnvironment& environment = process_hook_environment());
// The registry's repair; logs "[OK] Repaired AI hook sources: a,b" when it rewrote any tool.
std::vector<std::string> repair_missing_hook_sources(
    const HookEnvironment& environment = process_hook_environment());

// The older Codex and Claude Code operations: install or uninstall through the logged operations,
// print "merged|removed <Tool> serial hooks -> <path>" to `out` and return the result; a failed
// result becomes a HookError with its "error" text.
Json install_codex(const HookEnvironment& environment = process_hook_environment(),
                   std::ostream& out = std::cout);
Json install_claude(const HookEnvironment& environment = process_hook_environment(),
                    std::ostream& out = std::cout);
Json uninstall_codex(const HookEnvironment& environment = process_hook_environment(),
                     std::ostream& out = std::cout);
Json uninstall_claude(const HookEnvironment& environment = process_hook_environment(),
                      std::ostream& out = std::cout);

}  // namespace tallyglow::hooks::install_serial_hooks
