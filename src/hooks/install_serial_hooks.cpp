/*
 * Wraps the registry's hook operations for the program's callers and writes app-log lines around
 * scan, install, uninstall and repair. Results pass from the registry back to the caller
 * unchanged. The older per-tool entry points also turn a failed result into a HookError, and they
 * print a path line only on success.
 */
#include "hooks/install_serial_hooks.hpp"

#include "common/text.hpp"
#include "hooks/hook_command.hpp"
#include "hooks/registry.hpp"
#include "manager/manager_log.hpp"

namespace tallyglow::hooks::install_serial_hooks {

namespace {

// An absent member gives "", so a log line or error text never fails on a missing key.
std::string member_text(const Json& record, const char* name) {
  const auto it = record.find(name);
  return it == record.end() ? std::string() : command_text(*it);
}

// Logs the outcome of an install or uninstall; `failure_line` is the "[ERROR] ..." format.
void log_outcome(const Json& result, const std::string& tool_id, const char* failure_line) {
  // A result without "ok" is logged as a failure.
  if (result.value("ok", false)) {
    std::string backup = member_text(result, "backup");
    // An empty backup means no earlier file was found, because backup_file returns "" in that
    // case, so the log shows a fixed text in its place.
    if (backup.empty()) backup = "无旧文件";
    manager::log_event("[OK] %s path=%s backup=%s",
                       {member_text(result, "message"), member_text(result, "path"), backup});
  } else {
    // The failure format's two %s take the tool id and then the result's "error".
    manager::log_event(failure_line, {tool_id, member_text(result, "error")});
  }
}

Json checked(const Json& result, const char* printed, std::ostream& out) {
  // The throw comes before the print, so `out` gets a line only for a successful result.
  if (!result.value("ok", false)) throw HookError(member_text(result, "error"));
  out << printed << member_text(result, "path") << std::endl;
  return result;
}

}  // namespace

Json ai_tools_status(const HookEnvironment& environment) {
  return hooks::ai_tools_status(environment);
}

Json scan_ai_tools(const HookEnvironment& environment) {
  // The log line is written before the scan, so it appears even when the scan throws.
  manager::log_event("[INFO] 扫描 AI 工具配置目录");
  return hooks::scan_ai_tools(environment);
}

Json install_ai_tool(const std::string& tool_id, const HookEnvironment& environment) {
  manager::log_event("[INFO] 开始安装 AI Hook: %s", {tool_id});
  // The registry's argument order differs from this wrapper's: the environment comes first.
  const Json result = hooks::install_ai_tool(environment, tool_id);
  log_outcome(result, tool_id, "[ERROR] AI Hook 安装失败 tool_id=%s error=%s");
  return result;
}

Json uninstall_ai_tool(const std::string& tool_id, const HookEnvironment& environment) {
  manager::log_event("[INFO] 开始卸载 AI Hook: %s", {tool_id});
  const Json result = hooks::uninstall_ai_tool(environment, tool_id);
  log_outcome(result, tool_id, "[ERROR] AI Hook 卸载失败 tool_id=%s error=%s");
  return result;
}

std::vector<std::string> repair_missing_hook_sources(const HookEnvironment& environment) {
  // Example: ["codex", "qoder"] is logged as "codex,qoder"; an empty list logs nothing.
  const std::vector<std::string> repaired = hooks::repair_missing_hook_sources(environment);
  if (!repaired.empty()) {
    std::string joined;
    for (const auto& id : repaired) joined += (joined.empty() ? "" : ",") + id;
    manager::log_event("[OK] Repaired AI hook sources: %s", {joined});
  }
  return repaired;
}

Json install_codex(const HookEnvironment& environment, std::ostream& out) {
  // Goes through the logged install_ai_tool, so the app log gets the same lines as any other
  // install of that id.
  return checked(install_ai_tool("codex", environment), "merged Codex serial hooks -> ", out);
}

Json install_claude(const HookEnvironment& environment, std::ostream& out) {
  return checked(install_ai_tool("claude_code", environment), "merged Claude serial hooks -> ",
                 out);
}

Json uninstall_codex(const HookEnvironment& environment, std::ostream& out) {
  return checked(uninstall_ai_tool("codex", environment), "removed Codex serial hooks -> ", out);
}

Json uninstall_claude(const HookEnvironment& environment, std::ostream& out) {
  return checked(uninstall_ai_tool("claude_code", environment), "removed Claude serial hooks -> ",
                 out);
}

}  // namespace tallyglow::hooks::install_serial_hooks
