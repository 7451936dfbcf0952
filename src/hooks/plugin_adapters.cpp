/*
 * Installs and removes the program's hooks for two tools that load plugins: opencode gets one
 * generated JavaScript file, and Hermes gets several pieces. For Hermes these are a plugin
 * directory with a manifest and module, entries in config.yaml that enable the plugin and run a
 * shell hook for each event, the hook script itself, and approvals in the shell-hook allowlist.
 * Every file is backed up before it is overwritten, and each result reports the backups joined
 * into one "backup" text. Hermes install writes the plugin files, then the config, then the
 * script, then the allowlist; uninstall undoes the config first and the allowlist last.
 */
#include "hooks/plugin_adapters.hpp"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "common/atomic_file.hpp"
#include "common/script_literals.hpp"
#include "common/text.hpp"
#include "hooks/hook_command.hpp"
#include "hooks/hook_files.hpp"
#include "hooks/plugin_sources.hpp"
#include "hooks/yaml_document.hpp"

namespace tallyglow::hooks {
namespace fs = std::filesystem;

namespace {

// Uses the error_code overload, so a path whose status cannot be read counts as absent instead of
// throwing.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// The non-empty texts joined by "; ".
std::string join_backups(const std::vector<std::string>& backups) {
  // For {"a", "", "b"} this gives "a; b": empty entries, which stand for files that had no backup,
  // are skipped without leaving a separator.
  std::string joined;
  for (const auto& backup : backups) {
    if (backup.empty()) continue;
    if (!joined.empty()) joined += "; ";
    joined += backup;
  }
  return joined;
}

// ---- opencode -------------------------------------------------------------------------------

const std::string OPENCODE_RELPATH = ".config/opencode/plugins/tallyglow-zidez.js";

// ---- Hermes configuration -------------------------------------------------------------------

const std::string READ_FAILURE = "无法读取 Hermes 配置：";
const std::string WRITE_FAILURE = "无法修改 Hermes 配置：";
// Written into every Hermes hook entry as its "timeout" value, as a plain scalar.
constexpr int HERMES_HOOK_TIMEOUT = 5;

// Carries, besides the parsed document, whether reading discarded a top level of another kind, so
// rewrite_notice can tell the user.
struct HermesConfig {
  YamlDocument document;
  bool replaced_top_level = false;  // the file held something other than a mapping
};

// config.yaml as a document whose top level is a mapping; a missing file, an empty one or one
// whose top level is not a mapping gives an empty mapping.
HermesConfig read_hermes_config(const fs::path& path) {
  HermesConfig config;
  // Starting from an empty mapping means a missing file yields the same shape as an empty one.
  config.document.root = YamlNode::mapping();
  if (!path_exists(path)) return config;
  try {
    // Read and parse errors both surface as HookError with the read-failure prefix; nothing has
    // been written at that point.
    config.document = parse_yaml_document(common::read_file(path));
  } catch (const std::exception& error) {
    throw HookError(READ_FAILURE + error.what());
  }
  if (config.document.root.kind != YamlNode::Kind::Mapping) {
    // An empty file parses to Null and is replaced silently; a scalar or a sequence at the top
    // level is replaced too, but flagged so the notice says it was lost.
    config.replaced_top_level = config.document.root.kind != YamlNode::Kind::Null;
    config.document.root = YamlNode::mapping();
  }
  return config;
}

// Writes config.yaml after a backup copy of it; returns the copy's path ("" when there was no
// file).
std::string write_hermes_config(const fs::path& path, const HermesConfig& config,
                                const common::Clock& clock) {
  std::string text;
  try {
    // The text is produced before the backup and the write, so a serialisation failure leaves the
    // file as it was and takes no backup copy.
    text = yaml_document_text(config.document);
  } catch (const std::exception& error) {
    throw HookError(WRITE_FAILURE + path.string() + ": " + error.what());
  }
  const std::string backup = backup_file(path, clock);
  write_tool_file(path, text);
  return backup;
}

// What rewriting config.yaml could not keep, for the user, or "" when it kept everything.
std::string rewrite_notice(const HermesConfig& config, const std::string& backup) {
  // Collects one phrase for each kind of content the parser reported it could not carry over.
  std::vector<std::string> lost;
  if (config.document.later_comments) lost.emplace_back("开头以外的注释");
  if (config.document.anchors) lost.emplace_back("锚点名称（已改为编号）");
  if (config.replaced_top_level) lost.emplace_back("不是映射的顶层内容");
  // The notice points the user at the backup, so without a backup copy nothing is reported.
  // Example: later_comments and anchors set with backup "b" gives both phrases joined by the list
  // separator, then the path b.
  if (lost.empty() || backup.empty()) return "";
  std::string list;
  for (const auto& item : lost) list += (list.empty() ? "" : "、") + item;
  return "Hermes config.yaml 已按其内容重写，" + list + "未能保留；原文件完整保存在备份 " + backup +
         " 中。";
}

// The member `key` of `mapping` as a node of `kind`: taken when it is one; added at the end when
// missing; put in place of a value of another kind. A value shared through an anchor or an alias
// is refused, since changing it would change the other places too.
YamlNode& member_of_kind(YamlNode& mapping, const std::string& key, YamlNode::Kind kind,
                         const std::string& where, const fs::path& path) {
  // find returns a pointer into members, so the push_back below may invalidate earlier pointers;
  // the new value is re-fetched from back().
  YamlNode* value = mapping.find(key);
  if (value == nullptr) {
    // A missing key is appended with a Null value, which the kind check below turns into the
    // requested kind.
    mapping.members.push_back({YamlNode::plain(key), YamlNode{}});
    value = &mapping.members.back().value;
  } else if (value->shared()) {
    // Only an existing value can be shared; a freshly added one never is, so this check comes
    // before the kind check.
    throw HookError(WRITE_FAILURE + path.string() + " 中的 " + where +
                    " 使用了 YAML 锚点或别名（& 或 "
                    "*），为免改动其他引用处，未作修改；请把它改为普通写法后重试。");
  }
  // Callers pass only Mapping or Sequence. A value of another kind, such as a scalar "hooks:
  // none", is overwritten by an empty node of the requested kind.
  if (value->kind != kind) {
    *value = kind == YamlNode::Kind::Mapping ? YamlNode::mapping() : YamlNode::sequence();
  }
  return *value;
}

bool is_one_of(const YamlNode* node, const std::vector<std::string>& texts) {
  // A missing member (null) never matches, so an entry without "command" is never treated as the
  // program's.
  return node != nullptr && std::any_of(texts.begin(), texts.end(),
                                        [&](const auto& text) { return node->is_text(text); });
}

// Whether `entry` is a hook entry whose "command" is one of `commands`.
bool hook_entry_runs(const YamlNode& entry, const std::vector<std::string>& commands) {
  // Entries that are not mappings, such as bare strings, never match and so are always kept.
  return entry.kind == YamlNode::Kind::Mapping && is_one_of(entry.find("command"), commands);
}

// Removes the elements `drop` selects; returns whether any went.
template <typename Drop>
bool remove_items(YamlNode& sequence, Drop drop) {
  // Erase-remove on the items vector; the result compares sizes so callers learn whether this call
  // changed anything.
  auto& items = sequence.items;
  const size_t before = items.size();
  items.erase(std::remove_if(items.begin(), items.end(), drop), items.end());
  return items.size() != before;
}

// Removes `key` from `mapping` when `emptied` and its value has no element or member left.
void drop_if_emptied(YamlNode& mapping, const std::string& key, bool emptied) {
  const YamlNode* value = mapping.find(key);
  // Nothing is dropped unless this call emptied the value, so a list the user left empty on
  // purpose stays; keys absent or still holding elements are kept too.
  if (!emptied || value == nullptr || !value->items.empty() || !value->members.empty()) return;
  // Removes every member with this key, duplicates included.
  std::erase_if(mapping.members, [&](const YamlMember& member) { return member.key.is_text(key); });
}

// Enables the plugin and gives every event one hook entry running `command`; entries with an
// older form of the command go.
void add_hermes_entries(YamlNode& root, const std::string& command,
                        const std::vector<std::string>& forms, const fs::path& path) {
  YamlNode& plugins = member_of_kind(root, "plugins", YamlNode::Kind::Mapping, "plugins", path);
  YamlNode& enabled =
      member_of_kind(plugins, "enabled", YamlNode::Kind::Sequence, "plugins.enabled", path);
  // Appends the plugin name only when it is not listed yet, so repeated installs keep a single
  // entry.
  if (!std::any_of(enabled.items.begin(), enabled.items.end(),
                   [](const YamlNode& item) { return item.is_text(HermesAdapter::PLUGIN_NAME); })) {
    enabled.items.push_back(YamlNode::string(HermesAdapter::PLUGIN_NAME));
  }
  // Older forms exclude the current command. An entry already running it survives the removal
  // below and counts as present, keeping its position and its timeout. Example: forms {A, B} with
  // command A removes only entries running B.
  std::vector<std::string> older_forms;
  std::copy_if(forms.begin(), forms.end(), std::back_inserter(older_forms),
               [&](const std::string& form) { return form != command; });
  YamlNode& hooks = member_of_kind(root, "hooks", YamlNode::Kind::Mapping, "hooks", path);
  // Only the event names are used here; the states belong to the generated sources.
  for (const auto& [event, state] : hermes_event_states()) {
    YamlNode& entries =
        member_of_kind(hooks, event, YamlNode::Kind::Sequence, "hooks." + event, path);
    remove_items(entries,
                 [&](const YamlNode& entry) { return hook_entry_runs(entry, older_forms); });
    const bool present =
        std::any_of(entries.items.begin(), entries.items.end(),
                    [&](const YamlNode& entry) { return hook_entry_runs(entry, {command}); });
    // Skipping a present entry makes install idempotent: running it twice leaves one entry per
    // event.
    if (present) continue;
    YamlNode entry = YamlNode::mapping();
    entry.members.push_back({YamlNode::plain("command"), YamlNode::string(command)});
    entry.members.push_back(
        {YamlNode::plain("timeout"), YamlNode::plain(std::to_string(HERMES_HOOK_TIMEOUT))});
    entries.items.push_back(std::move(entry));
  }
}

// Takes the plugin out of plugins.enabled and the entries running any of `forms` out of the
// events' hook lists; a list, an event or a mapping that only this emptied goes too.
void remove_hermes_entries(YamlNode& root, const std::vector<std::string>& forms) {
  YamlNode* plugins = root.find("plugins");
  if (plugins != nullptr && plugins->kind == YamlNode::Kind::Mapping) {
    YamlNode* enabled = plugins->find("enabled");
    if (enabled != nullptr && enabled->kind == YamlNode::Kind::Sequence) {
      // Only exact entries of the plugin name go; the user's other enabled plugins and their order
      // stay.
      const bool removed = remove_items(
          *enabled, [](const YamlNode& item) { return item.is_text(HermesAdapter::PLUGIN_NAME); });
      // enabled is dropped before plugins is checked, so plugins becomes empty, and goes, only
      // when enabled held nothing but this plugin and plugins held nothing else.
      drop_if_emptied(*plugins, "enabled", removed);
      drop_if_emptied(root, "plugins", removed);
    }
  }
  YamlNode* hooks = root.find("hooks");
  // A missing hooks key or one of another kind means there is nothing of the program's to remove;
  // the file is still rewritten by the caller.
  if (hooks == nullptr || hooks->kind != YamlNode::Kind::Mapping) return;
  bool removed_any = false;
  for (const auto& [event, state] : hermes_event_states()) {
    YamlNode* entries = hooks->find(event);
    // Events whose value is not a list are left untouched, since entries cannot be identified in
    // them.
    if (entries == nullptr || entries->kind != YamlNode::Kind::Sequence) continue;
    const bool removed = remove_items(
        *entries, [&](const YamlNode& entry) { return hook_entry_runs(entry, forms); });
    drop_if_emptied(*hooks, event, removed);
    removed_any = removed_any || removed;
  }
  // hooks goes only when some event lost an entry in this call and no event at all is left under
  // it.
  drop_if_emptied(root, "hooks", removed_any);
}

// ---- Hermes shell-hook allowlist ------------------------------------------------------------

bool approval_runs(const Json& approval, const std::vector<std::string>& commands) {
  // An approval counts only when it is an object whose "command" is a string equal to one of the
  // commands; other shapes are kept as they are.
  if (!approval.is_object()) return false;
  const auto command = approval.find("command");
  return command != approval.end() && command->is_string() &&
         std::find(commands.begin(), commands.end(), command->get<std::string>()) != commands.end();
}

// Approves `command` for every event, dropping approvals of older forms of it. An allowlist that
// cannot be read or parsed is replaced, after a backup copy; returns that copy's path or "".
std::string approve_hermes_hooks(const fs::path& path, const std::string& command,
                                 const std::vector<std::string>& forms,
                                 const common::Clock& clock) {
  // Starts as an empty object, which remains the content whenever reading below throws.
  Json allowlist = Json::object();
  std::string backup;
  try {
    allowlist = read_json_strict(path);
  } catch (const std::exception&) {
    // Any exception from reading or parsing leads to a backup copy and a fresh allowlist built
    // from the empty object.
    backup = backup_file(path, clock);
  }
  // A file that parses but is not an object, such as an array, is refused rather than replaced.
  if (!allowlist.is_object()) {
    throw HookError("无法更新 Hermes Hook 白名单：" + path.string() +
                    " must contain a JSON object");
  }
  // A missing or non-array "approvals" is treated as empty and written back as an array.
  Json approvals = allowlist.contains("approvals") && allowlist["approvals"].is_array()
                       ? allowlist["approvals"]
                       : Json::array();
  std::vector<std::string> older_forms;
  std::copy_if(forms.begin(), forms.end(), std::back_inserter(older_forms),
               [&](const std::string& form) { return form != command; });
  Json kept = Json::array();
  for (const auto& approval : approvals) {
    if (!approval_runs(approval, older_forms)) kept.push_back(approval);
  }
  for (const auto& [event, state] : hermes_event_states()) {
    const bool present = std::any_of(kept.begin(), kept.end(), [&](const Json& approval) {
      // A match needs both the current command and this event; an approval of the command for
      // another event does not count. A missing "event" compares as null.
      return approval_runs(approval, {command}) && approval.value("event", Json()) == event;
    });
    // New approvals are appended in the order of hermes_event_states, after the kept ones.
    if (!present) kept.push_back(Json{{"event", event}, {"command", command}});
  }
  allowlist["approvals"] = kept;
  write_json(path, allowlist);
  return backup;
}

// Takes every approval of the program's commands out of the allowlist; failures are ignored, the
// allowlist belongs to Hermes.
void revoke_hermes_hooks(const fs::path& path, const std::vector<std::string>& forms) {
  try {
    if (!path_exists(path)) return;
    Json allowlist = read_json_strict(path);
    // An allowlist without an approvals array is left unchanged rather than rewritten.
    if (!allowlist.is_object() || !allowlist.contains("approvals") ||
        !allowlist["approvals"].is_array()) {
      return;
    }
    Json kept = Json::array();
    for (const auto& approval : allowlist["approvals"]) {
      if (!approval_runs(approval, forms)) kept.push_back(approval);
    }
    allowlist["approvals"] = kept;
    write_json(path, allowlist);
  } catch (const std::exception&) {
    // The hooks are gone from config.yaml; a stale approval runs nothing.
  }
}

// The executable the Hermes files name: absolute, symbolic links resolved.
std::string hermes_exe(const HookEnvironment& environment) {
  const fs::path exe = fixed_exe_path(environment);
  std::error_code ec;
  // Both calls share one error_code; if either fails, the unresolved path from fixed_exe_path is
  // returned instead.
  const fs::path resolved = fs::weakly_canonical(fs::absolute(exe, ec), ec);
  return ec ? exe.string() : resolved.string();
}

void remove_path(const fs::path& path, bool recursive) {
  std::error_code ec;
  if (recursive) {
    // A missing path is not an error for remove or remove_all, so uninstalling twice does not
    // throw here.
    fs::remove_all(path, ec);
  } else {
    fs::remove(path, ec);
  }
  // Any other failure, such as missing permission, becomes a HookError naming the path.
  if (ec) throw HookError("无法删除 " + path.string() + "：" + ec.message());
}

}  // namespace

// ---- OpenCodeAdapter ------------------------------------------------------------------------

OpenCodeAdapter::OpenCodeAdapter()
    : BaseAdapter(
          {.id = "opencode",
           .name = "opencode",
           .supported = true,
           .visible = true,
           .notes = "OpenCode global plugin in ~/.config/opencode/plugins/tallyglow-zidez.js.",
           .config_relpath = OPENCODE_RELPATH,
           .icon_path = "/assets/icons/opencode.svg"}) {}

std::string OpenCodeAdapter::plugin_source(const HookEnvironment& environment) const {
  // Uses fixed_exe_path as given, unlike the Hermes sources, which are built from the resolved
  // absolute path.
  return opencode_plugin_source(fixed_exe_path(environment));
}

bool OpenCodeAdapter::detect(const HookEnvironment& environment) const {
  try {
    // Matching is case-insensitive: the text must name one of the two plugin names and also
    // contain "send". A file that cannot be read counts as not installed.
    const std::string text = common::to_lower(common::read_file(config_path(environment)));
    const bool names_us =
        common::contains(text, "tallyglow-zidez") || common::contains(text, "tallyglow-light");
    return names_us && common::contains(text, "send");
  } catch (const std::exception&) {
    return false;
  }
}

Json OpenCodeAdapter::install(const HookEnvironment& environment) const {
  const fs::path path = config_path(environment);
  const std::string source = plugin_source(environment);
  // The whole file is replaced by the generated source after a backup copy; nothing of the old
  // content is merged in.
  const std::string backup = backup_file(path, environment.clock);
  write_tool_file(path, source);
  return Json{{"backup", backup}, {"path", path.string()}};
}

Json OpenCodeAdapter::uninstall(const HookEnvironment& environment) const {
  const fs::path path = config_path(environment);
  // A missing plugin file yields an empty backup and no error.
  if (!path_exists(path)) return Json{{"backup", ""}, {"path", path.string()}};
  const std::string backup = backup_file(path, environment.clock);
  remove_path(path, false);
  return Json{{"backup", backup}, {"path", path.string()}};
}

// ---- HermesAdapter --------------------------------------------------------------------------

HermesAdapter::HermesAdapter()
    : BaseAdapter({.id = "hermes",
                   .name = "Hermes Agent",
                   .supported = true,
                   .visible = true,
                   .notes = "Hermes Agent plugin hooks in ~/.hermes/plugins/tallyglow-zidez/. "
                            "Installing rewrites config.yaml: comments after its opening lines "
                            "are kept only in the backup copy.",
                   .config_relpath = ".hermes/config.yaml",
                   .icon_path = ""}) {}

fs::path HermesAdapter::hermes_home(const HookEnvironment& environment) const {
  // Order: HERMES_HOME as read by env_directory, then on Windows LOCALAPPDATA with "hermes"
  // appended when it is not blank after trimming, else the home directory's .hermes.
  const fs::path configured = env_directory(environment, "HERMES_HOME");
  if (!configured.empty()) return configured;
  if (environment.platform == "windows") {
    const std::string local = common::trim(common::env_get(environment.env, "LOCALAPPDATA"));
    if (!local.empty()) return fs::path(local) / "hermes";
  }
  return environment.home / ".hermes";
}

fs::path HermesAdapter::config_path(const HookEnvironment& environment) const {
  return hermes_home(environment) / "config.yaml";
}

fs::path HermesAdapter::plugin_dir(const HookEnvironment& environment) const {
  return hermes_home(environment) / "plugins" / PLUGIN_NAME;
}

fs::path HermesAdapter::shell_hook_path(const HookEnvironment& environment) const {
  return hermes_home(environment) / "agent-hooks" / "tallyglow-zidez.py";
}

fs::path HermesAdapter::shell_allowlist_path(const HookEnvironment& environment) const {
  return hermes_home(environment) / "shell-hooks-allowlist.json";
}

std::string HermesAdapter::shell_command(const HookEnvironment& environment) const {
  const std::string script = shell_hook_path(environment).string();
  // Windows runs "python" with Windows quoting; every other platform runs "python3" with a shell
  // literal of the script path.
  if (environment.platform == "windows") return "python " + quote_arg(script, "windows");
  return "python3 " + common::shell_literal(script);
}

std::vector<std::string> HermesAdapter::shell_command_forms(
    const HookEnvironment& environment) const {
  const std::string script = shell_hook_path(environment).string();
  // The current command comes first, followed by each interpreter combined with both quoting
  // styles, duplicates skipped, so at most five forms. Entries written under another interpreter
  // or quoting are still recognised as the program's.
  std::vector<std::string> forms = {shell_command(environment)};
  for (const char* interpreter : {"python3 ", "python "}) {
    for (const std::string& quoted :
         {quote_arg(script, environment.platform), common::shell_literal(script)}) {
      const std::string form = interpreter + quoted;
      if (std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(form);
    }
  }
  return forms;
}

std::string HermesAdapter::plugin_source(const HookEnvironment& environment) const {
  return hermes_plugin_source(hermes_exe(environment));
}

std::string HermesAdapter::shell_hook_source(const HookEnvironment& environment) const {
  return hermes_shell_hook_source(hermes_exe(environment));
}

bool HermesAdapter::detect(const HookEnvironment& environment) const {
  // Only the plugin module's presence is checked; config.yaml and the allowlist are not consulted.
  return path_exists(plugin_dir(environment) / "__init__.py");
}

Json HermesAdapter::install(const HookEnvironment& environment) const {
  // Both sources first: when the fixed install cannot be ensured nothing is written.
  const std::string module = plugin_source(environment);
  const std::string script = shell_hook_source(environment);
  const fs::path directory = plugin_dir(environment);
  // Only the module gets a backup copy; the manifest is overwritten without one.
  const std::string module_backup = backup_file(directory / "__init__.py", environment.clock);
  write_tool_file(directory / "plugin.yaml", hermes_plugin_manifest(PLUGIN_NAME));
  write_tool_file(directory / "__init__.py", module);

  const fs::path path = config_path(environment);
  const std::string command = shell_command(environment);
  const std::vector<std::string> forms = shell_command_forms(environment);
  // The config is changed after the plugin files are in place, so errors here, such as an anchored
  // value, throw with those files already written.
  HermesConfig config = read_hermes_config(path);
  add_hermes_entries(config.document.root, command, forms, path);
  const std::string config_backup = write_hermes_config(path, config, environment.clock);

  // The script is written before its approval is added to the allowlist.
  write_tool_file(shell_hook_path(environment), script);
  const std::string allowlist_backup =
      approve_hermes_hooks(shell_allowlist_path(environment), command, forms, environment.clock);

  Json result = {{"backup", join_backups({module_backup, config_backup, allowlist_backup})},
                 {"path", directory.string()}};
  // The notice reports only what the config rewrite dropped; the backups of the other files are
  // listed in "backup" alone.
  const std::string notice = rewrite_notice(config, config_backup);
  if (!notice.empty()) result["notice"] = notice;
  return result;
}

Json HermesAdapter::uninstall(const HookEnvironment& environment) const {
  const fs::path path = config_path(environment);
  const std::vector<std::string> forms = shell_command_forms(environment);
  std::string config_backup;
  std::string notice;
  // A missing config.yaml is not created by uninstall; then no config backup or notice is
  // produced.
  if (path_exists(path)) {
    HermesConfig config = read_hermes_config(path);
    remove_hermes_entries(config.document.root, forms);
    config_backup = write_hermes_config(path, config, environment.clock);
    notice = rewrite_notice(config, config_backup);
  }
  const fs::path directory = plugin_dir(environment);
  // The plugin directory goes recursively and the script alone; a failure in either throws before
  // the allowlist is touched.
  remove_path(directory, true);
  remove_path(shell_hook_path(environment), false);
  // Last step, and it swallows its own errors, so it cannot undo the removals above.
  revoke_hermes_hooks(shell_allowlist_path(environment), forms);

  Json result = {{"backup", config_backup}, {"path", directory.string()}};
  if (!notice.empty()) result["notice"] = notice;
  return result;
}

}  // namespace tallyglow::hooks
