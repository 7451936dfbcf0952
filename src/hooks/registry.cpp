/*
 * Holds the single adapter table and routes every operation through it. A tool id is trimmed,
 * lower-cased and mapped through TOOL_ALIASES before it is compared with each adapter's id().
 * Status and scan gather one record per adapter in table order. Install and uninstall run the
 * adapter under a process-wide mutex, fold its result into an ok/message record, and turn any
 * std::exception into a failure record. repair_missing_hook_sources takes the same mutex and
 * reruns install for tools whose file lacks source tags.
 */
#include "hooks/registry.hpp"

#include <map>
#include <mutex>
#include <system_error>

#include "common/text.hpp"
#include "hooks/hook_command.hpp"
#include "hooks/hook_files.hpp"
#include "hooks/hook_lists.hpp"
#include "hooks/nested_adapters.hpp"
#include "hooks/plugin_adapters.hpp"
#include "hooks/single_file_adapters.hpp"

namespace tallyglow::hooks {
namespace fs = std::filesystem;

namespace {

// Keys are looked up after get_adapter has trimmed and lower-cased the input, so they are stored
// lower-case. A value must equal some adapter's id() to find anything.
const std::map<std::string, std::string> TOOL_ALIASES = {
    {"claude", "claude_code"},
    {"antigravity", "gemini_antigravity"},
    {"gemini", "gemini_antigravity"},
    {"copilot", "github_copilot"},
    {"trae-cn", "trae"},
    {"trae_cn", "trae"},
    {"open_code", "opencode"},
    {"open-code", "opencode"},
    {"work_buddy", "workbuddy"},
    {"work-buddy", "workbuddy"},
    {"hermes-agent", "hermes"},
    {"hermes_agent", "hermes"},
};

// What the user is told after a successful install, by tool id.
const std::map<std::string, std::string> INSTALL_NOTICES = {
    {"codex",
     "如果你使用的是 ChatGPT APP，请打开 Settings（设置） -> Hooks（钩子） "
     "页面，逐条点击信任刚安装的 Hook。"},
    {"codebuddy", "请重启或新建 CodeBuddy 会话，使外部 Hook 配置生效。"},
    {"workbuddy",
     "Hook 已写入 WorkBuddy 实际使用的 ~/.workbuddy/settings.json；请彻底退出并重新打开 "
     "WorkBuddy，或新建会话使配置生效。"},
    {"zcode", "ZCode Hook 已安装，请完全退出并重新打开 ZCode 客户端，或新建会话使配置生效。"},
};

// One change to the tools' files at a time within this process: the control panel serves
// requests on several threads, and each change is a read-modify-write.
std::mutex& change_lock() {
  static std::mutex lock;
  return lock;
}

// The table, one row per tool in the order every list is reported: zcode, claude_code, codex,
// cursor, qoder, codebuddy, workbuddy, gemini_antigravity, github_copilot, trae, opencode, hermes
// (the rows of tools without an adapter yet are left out).
std::vector<std::unique_ptr<BaseAdapter>> make_adapters() {
  // Built once by adapters(). A tool added here joins status, scan and repair at this position.
  std::vector<std::unique_ptr<BaseAdapter>> table;
  table.push_back(std::make_unique<ZCodeAdapter>());
  table.push_back(std::make_unique<ClaudeCodeAdapter>());
  table.push_back(std::make_unique<CodexAdapter>());
  table.push_back(std::make_unique<CursorAdapter>());
  table.push_back(std::make_unique<QoderAdapter>());
  table.push_back(std::make_unique<CodeBuddyAdapter>());
  table.push_back(std::make_unique<WorkBuddyAdapter>());
  table.push_back(std::make_unique<GeminiAntigravityAdapter>());
  table.push_back(std::make_unique<GitHubCopilotAdapter>());
  table.push_back(std::make_unique<TraeAdapter>());
  table.push_back(std::make_unique<OpenCodeAdapter>());
  table.push_back(std::make_unique<HermesAdapter>());
  return table;
}

Json failure(const std::string& tool_id, const std::string& error) {
  return Json{{"ok", false}, {"tool_id", tool_id}, {"error", error}};
}

// The adapter's result members follow "message"; its "message_detail" is added to the message.
Json success(const BaseAdapter& adapter, const std::string& message, const Json& result) {
  // A non-object result adds nothing. Any other key from the adapter is copied over the record. A
  // non-empty string message_detail is appended after a full-width semicolon: message "X" with
  // detail "Y" gives "X；Y".
  Json record = {{"ok", true}, {"tool_id", adapter.id()}, {"message", message}};
  if (result.is_object()) {
    for (const auto& [key, value] : result.items()) {
      if (key != "message_detail") {
        record[key] = value;
      } else if (value.is_string() && !value.get<std::string>().empty()) {
        record["message"] = message + "；" + value.get<std::string>();
      }
    }
  }
  return record;
}

}  // namespace

const std::vector<std::unique_ptr<BaseAdapter>>& adapters() {
  // A function-local static, so it is created on the first call and lives for the rest of the
  // program. get_adapter hands out raw pointers into it that stay valid that long.
  static const std::vector<std::unique_ptr<BaseAdapter>> table = make_adapters();
  return table;
}

std::string resolve_tool_alias(const std::string& id) {
  const auto alias = TOOL_ALIASES.find(id);
  return alias == TOOL_ALIASES.end() ? id : alias->second;
}

const BaseAdapter* get_adapter(const std::string& tool_id) {
  // For example "  Claude " becomes "claude", then "claude_code". An id without an alias passes
  // through unchanged, and no matching adapter gives nullptr.
  const std::string id = resolve_tool_alias(common::to_lower(common::trim(tool_id)));
  for (const auto& adapter : adapters()) {
    if (adapter->id() == id) return adapter.get();
  }
  return nullptr;
}

Json ai_tools_status(const HookEnvironment& environment) {
  Json list = Json::array();
  for (const auto& adapter : adapters()) list.push_back(adapter->status(environment));
  return list;
}

Json scan_ai_tools(const HookEnvironment& environment) {
  Json tools = Json::array();
  for (const auto& adapter : adapters()) tools.push_back(adapter->scan(environment));
  return Json{{"marker", TALLYGLOW_MARKER}, {"tools", tools}};
}

Json install_ai_tool(const HookEnvironment& environment, const std::string& tool_id) {
  const BaseAdapter* adapter = get_adapter(tool_id);
  // The error echoes tool_id as the caller gave it, before trimming.
  if (adapter == nullptr) return failure(tool_id, "未知 AI 工具：" + tool_id);
  return install_adapter(environment, *adapter);
}

Json uninstall_ai_tool(const HookEnvironment& environment, const std::string& tool_id) {
  const BaseAdapter* adapter = get_adapter(tool_id);
  if (adapter == nullptr) return failure(tool_id, "未知 AI 工具：" + tool_id);
  return uninstall_adapter(environment, *adapter);
}

Json install_adapter(const HookEnvironment& environment, const BaseAdapter& adapter) {
  // An unsupported adapter fails before the lock is taken, and nothing is written.
  if (!adapter.supported()) {
    return failure(adapter.id(), adapter.name() + " 暂未适配，未写入任何配置");
  }
  try {
    // The lock spans the adapter's whole read-modify-write, so a second request waits instead of
    // writing over the first request's edit.
    std::lock_guard lock(change_lock());
    Json record = success(adapter, adapter.name() + " Hook 安装成功", adapter.install(environment));
    // For the ids listed, the notice replaces any "notice" the adapter's own result carried.
    const auto notice = INSTALL_NOTICES.find(adapter.id());
    if (notice != INSTALL_NOTICES.end()) record["notice"] = notice->second;
    return record;
  } catch (const std::exception& error) {
    return failure(adapter.id(), error.what());
  }
}

Json uninstall_adapter(const HookEnvironment& environment, const BaseAdapter& adapter) {
  if (!adapter.supported()) return failure(adapter.id(), adapter.name() + " 暂未适配，无法卸载");
  try {
    std::lock_guard lock(change_lock());
    // Nothing detected means nothing to remove. The result is success with an empty backup and the
    // config path, and the adapter's uninstall is never called.
    if (!adapter.detect(environment)) {
      return success(adapter, adapter.name() + " Hook 本来就未安装",
                     Json{{"backup", ""}, {"path", adapter.config_path(environment).string()}});
    }
    return success(adapter, adapter.name() + " Hook 已卸载", adapter.uninstall(environment));
  } catch (const std::exception& error) {
    return failure(adapter.id(), error.what());
  }
}

std::vector<std::string> repair_missing_hook_sources(const HookEnvironment& environment) {
  std::vector<std::string> repaired;
  // Held for the whole loop, so no install or uninstall can interleave with the repairs.
  std::lock_guard lock(change_lock());
  for (const auto& adapter : adapters()) {
    if (!adapter->supported()) continue;
    try {
      const fs::path path = adapter->config_path(environment);
      std::error_code ec;
      // A missing file, or one whose existence cannot be checked, has nothing to repair.
      if (!fs::exists(path, ec)) continue;
      // The config file is read as strict JSON. A file that fails to read or parse throws, and
      // this tool is skipped.
      if (!tallyglow_commands_missing_source(read_json_strict(path), adapter->id())) continue;
      // The full install is rerun, which rewrites the program's entries, and its result is
      // discarded.
      adapter->install(environment);
      repaired.push_back(adapter->id());
    } catch (const std::exception&) {
      // The tool keeps its old hooks; the other tools are still repaired.
    }
  }
  return repaired;
}

}  // namespace tallyglow::hooks
