#include "app/event_sources.hpp"

#include <map>
#include <utility>

#include "common/text.hpp"
#include "service/vocabulary.hpp"

namespace tallyglow::app {
using common::contains;
using common::starts_with;

const std::vector<EventSourceMeta>& event_source_meta() {
  static const std::vector<EventSourceMeta> table = {
      {"tallyglow", "TallyGlow", ""},
      {"control_panel", "控制台", ""},
      {"claude_code", "Claude Code", "/assets/icons/claude-code.svg"},
      {"codex", "Codex（ChatGPT）", "/assets/icons/codex.svg"},
      {"cursor", "Cursor", "/assets/icons/cursor.ico"},
      {"qoder", "Qoder", "/assets/icons/qoder.svg"},
      {"codebuddy", "CodeBuddy", "/assets/icons/codebuddy.svg"},
      {"workbuddy", "WorkBuddy", "/assets/icons/workbuddy.svg"},
      {"gemini_antigravity", "Antigravity / Gemini", "/assets/icons/gemini.svg"},
      {"github_copilot", "GitHub Copilot", "/assets/icons/copilot.svg"},
      {"trae", "Trae", "/assets/icons/trae.svg"},
      {"opencode", "opencode", "/assets/icons/opencode.svg"},
      {"zcode", "ZCode", "/assets/icons/zcode.png"},
      {"hermes", "Hermes Agent", "/assets/icons/hermes.png"},
  };
  return table;
}

namespace {

const std::map<std::string, std::string>& process_source_names() {
  static const std::map<std::string, std::string> table = {
      {"cursor.exe", "cursor"},
      {"cursor", "cursor"},
      {"claude.exe", "claude_code"},
      {"claude", "claude_code"},
      {"codex.exe", "codex"},
      {"codex", "codex"},
      {"chatgpt.exe", "codex"},
      {"qoder.exe", "qoder"},
      {"qoder", "qoder"},
      {"codebuddy.exe", "codebuddy"},
      {"codebuddy", "codebuddy"},
      {"workbuddy.exe", "workbuddy"},
      {"workbuddy", "workbuddy"},
      {"antigravity.exe", "gemini_antigravity"},
      {"gemini.exe", "gemini_antigravity"},
      {"copilot.exe", "github_copilot"},
      {"trae.exe", "trae"},
      {"trae", "trae"},
      {"opencode.exe", "opencode"},
      {"opencode", "opencode"},
      {"bun.exe", "opencode"},
  };
  return table;
}

const std::vector<std::pair<std::string, std::vector<std::string>>>& env_source_keys() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
      {"cursor", {"CURSOR_SESSION_ID", "CURSOR_TRACE_ID", "CURSOR_AGENT", "CURSOR_AGENT_ID"}},
      {"claude_code", {"CLAUDECODE", "CLAUDE_CODE", "CLAUDE_CODE_ENTRYPOINT", "CLAUDE_AGENT"}},
      {"codex", {"CODEX_HOME", "CODEX_SESSION", "OPENAI_CODEX"}},
      {"qoder", {"QODER_SESSION"}},
      {"codebuddy", {"CODEBUDDY_SESSION"}},
      {"workbuddy", {"WORKBUDDY_PROJECT_DIR", "WORKBUDDY_RESOURCES_PATH", "WORKBUDDY_HOME"}},
      {"gemini_antigravity", {"ANTIGRAVITY_SESSION", "GEMINI_CLI"}},
      {"github_copilot", {"COPILOT_AGENT", "GITHUB_COPILOT"}},
      {"trae", {"TRAE_SESSION"}},
      {"opencode", {"OPENCODE_SESSION"}},
      {"hermes", {"HERMES_SESSION", "HERMES_AGENT"}},
  };
  return table;
}

bool any_mentions_cursor(const std::vector<std::string>& ancestors) {
  for (const auto& name : ancestors) {
    if (contains(common::to_lower(name), "cursor")) return true;
  }
  return false;
}

std::string first_named_ancestor(const std::vector<std::string>& ancestors) {
  for (const auto& name : ancestors) {
    if (auto source = infer_source_from_process_name(name); !source.empty()) return source;
  }
  return "";
}

}  // namespace

std::string normalize_event_source(const common::Json& value) {
  // The desktop app's tables hold the same ids and aliases as the light service's.
  return service::normalize_source(value);
}

std::string infer_source_from_process_name(const std::string& name) {
  std::string base = name;
  if (const auto slash = base.find_last_of("/\\"); slash != std::string::npos)
    base = base.substr(slash + 1);
  base = common::to_lower(common::trim(base));
  if (base.empty()) return "";
  if (const auto it = process_source_names().find(base); it != process_source_names().end())
    return it->second;
  const std::string stem = common::ends_with(base, ".exe") ? base.substr(0, base.size() - 4) : base;
  if (stem == "cursor" || starts_with(stem, "cursor ")) return "cursor";
  if (contains(stem, "cursor") && contains(stem, "helper")) return "cursor";
  if (starts_with(stem, "claude")) return "claude_code";
  if (starts_with(stem, "codex") || stem == "chatgpt") return "codex";
  if (starts_with(stem, "workbuddy")) return "workbuddy";
  if (contains(stem, "copilot")) return "github_copilot";
  return "";
}

std::string infer_source_from_known_env(const common::Env& env) {
  for (const auto& [source, names] : env_source_keys()) {
    for (const auto& name : names) {
      if (!common::env_get(env, name).empty()) return source;
    }
  }
  return "";
}

std::string host_ide_from_process_names(const std::vector<std::string>& ancestors) {
  if (auto source = first_named_ancestor(ancestors); !source.empty()) return source;
  return any_mentions_cursor(ancestors) ? "cursor" : "";
}

std::string infer_send_source(const std::vector<std::string>& ancestors, const common::Env& env) {
  if (auto source = first_named_ancestor(ancestors); !source.empty()) return source;
  if (auto source = infer_source_from_known_env(env); !source.empty()) return source;
  if (any_mentions_cursor(ancestors)) return "cursor";
  return "tallyglow";
}

}  // namespace tallyglow::app
