/*
 * Implements the hook-list rules. The removal functions build new arrays and objects by copying
 * the kept elements in their original order. remove_entries_from_nested_groups is the core, and
 * the "ours" and "source" variants hand it a test for each entry. The detectors walk the whole
 * document depth first and stop at the first hit. Every file change goes through edit_hook_file,
 * and the uninstall functions call it with a list cleaner chosen for the layout, so reading, the
 * object check, the backup and the write happen in one place.
 */
#include "hooks/hook_lists.hpp"

#include <functional>

#include "common/text.hpp"
#include "hooks/hook_command.hpp"
#include "hooks/hook_files.hpp"

namespace tallyglow::hooks {
namespace fs = std::filesystem;

namespace {

// The object's "command" member as text, or nullopt when it has none.
std::optional<std::string> own_command(const Json& object) {
  // An absent key gives nullopt, which keeps it apart from an empty command; command_text decides
  // how a command value is rendered as text.
  const auto it = object.find("command");
  if (it == object.end()) return std::nullopt;
  return command_text(*it);
}

// The member `name` of an object, or nullptr (also for a value that is not an object).
const Json* member(const Json& value, const char* name) {
  // The type is checked first so find is never called on an array or a scalar; the returned
  // pointer points into `value` and is valid only while `value` lives.
  if (!value.is_object()) return nullptr;
  const auto& object = value.get_ref<const Json::object_t&>();
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &it->second;
}

}  // namespace

// Example: with `drop` matching ours, [{"hooks":[ours,user]}, {"hooks":[ours]}, 5] gives
// [{"hooks":[user]}, 5]. The second group goes because none of its entries were kept.
Json remove_entries_from_nested_groups(const Json& groups, const EntryTest& drop) {
  Json result = Json::array();
  if (!groups.is_array()) return result;
  for (const auto& group : groups) {
    const Json* hooks = member(group, "hooks");
    // A group whose "hooks" is missing or not an array, and any element that is not an object, is
    // copied unchanged because it has no entry list to filter.
    if (hooks == nullptr || !hooks->is_array()) {
      result.push_back(group);
      continue;
    }
    Json kept = Json::array();
    for (const auto& entry : hooks->get_ref<const Json::array_t&>()) {
      if (!drop(entry)) kept.push_back(entry);
    }
    // A group whose list was already empty is dropped here too, not only one that `drop` emptied.
    if (kept.empty()) continue;
    // The copy keeps the group's other members, such as "matcher", with their values.
    Json copy = group;
    copy["hooks"] = kept;
    result.push_back(copy);
  }
  return result;
}

namespace {

bool is_our_entry(const Json& entry) {
  // Entries that are not objects, or that have no "command", never count as ours, so removal
  // always keeps them.
  if (!entry.is_object()) return false;
  const auto command = own_command(entry);
  return command && command_line_belongs_to_us(*command);
}

// The walk shared by the detectors: true at the first object for which `hit` holds.
bool any_object(const Json& value, const std::function<bool(const Json&)>& hit) {
  // The object itself is tested before its members, and arrays are searched element by element, so
  // a hit at any depth ends the walk at once.
  if (value.is_object()) {
    if (hit(value)) return true;
    for (const auto& [key, member] : value.items()) {
      if (any_object(member, hit)) return true;
    }
  } else if (value.is_array()) {
    for (const auto& element : value) {
      if (any_object(element, hit)) return true;
    }
  }
  return false;
}

using ListCleaner = std::function<Json(const Json& list)>;

// The shared body of the three uninstall variants; `clean` is the list rule for the layout.
Json uninstall_hook_events(const fs::path& path, const std::vector<std::string>& event_names,
                           const common::Clock& clock, const ListCleaner& clean) {
  return edit_hook_file(path, clock, [&](Json& document) {
    const auto existing = document.find("hooks");
    // A missing or non-object "hooks" starts from an empty object, so the document always ends
    // with an object under "hooks".
    Json hooks = (existing != document.end() && existing->is_object()) ? *existing : Json::object();
    for (const auto& event : event_names) {
      const auto current = hooks.find(event);
      // An event the file lacks is cleaned as [], which gives [] and so takes the erase branch; no
      // new key is added.
      const Json cleaned = clean(current == hooks.end() ? Json::array() : *current);
      if (!cleaned.empty()) {
        hooks[event] = cleaned;
      } else {
        hooks.erase(event);
      }
    }
    // Pruning also drops events outside `event_names` whose values are empty, so a user's "Stop":
    // [] goes along with the program's entries.
    document["hooks"] = prune_empty_hook_events(hooks);
    // Always true, so the file is rewritten even when none of the program's entries were found.
    return true;
  });
}

}  // namespace

Json remove_ours_from_nested_groups(const Json& groups) {
  return remove_entries_from_nested_groups(groups, is_our_entry);
}

Json remove_source_from_nested_groups(const Json& groups, std::string_view source_id) {
  const std::string id(source_id);
  return remove_entries_from_nested_groups(
      groups, [&id](const Json& entry) { return tallyglow_command_uses_source(entry, id); });
}

Json remove_ours_from_simple_hooks(const Json& items) {
  Json result = Json::array();
  if (!items.is_array()) return result;
  for (const auto& item : items) {
    if (!is_our_entry(item)) result.push_back(item);
  }
  return result;
}

Json remove_ours_from_hook_list(const Json& items) {
  // Groups hold no "command" of their own and flat entries no "hooks" list, so each rule leaves
  // the other layout's elements as they are.
  return remove_ours_from_simple_hooks(remove_ours_from_nested_groups(items));
}

bool is_empty_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::boolean:
      return !value.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // Every numeric kind is compared as a double, so 0, 0u and 0.0 all count as empty.
      return value.get<double>() == 0.0;
    case Json::value_t::string:
    case Json::value_t::array:
    case Json::value_t::object:
      // The extra string check is what makes "" count as empty; for arrays and objects empty()
      // alone decides.
      return value.empty() || (value.is_string() && value.get_ref<const std::string&>().empty());
    // Any other kind of value counts as not empty.
    default:
      return false;
  }
}

Json prune_empty_hook_events(const Json& hooks) {
  Json result = Json::object();
  if (!hooks.is_object()) return result;
  for (const auto& [event, value] : hooks.items()) {
    if (!is_empty_value(value)) result[event] = value;
  }
  return result;
}

// The backup is taken before the edit, so a copy exists even when `edit` returns false. A missing
// file gives backup "" and is created when `edit` returns true. A non-object document throws
// before anything is copied.
Json edit_hook_file(const fs::path& path, const common::Clock& clock, const DocumentEdit& edit) {
  Json document = read_json_strict(path);
  if (!document.is_object()) throw HookError(path.string() + " must contain a JSON object");
  const std::string backup = backup_file(path, clock);
  if (edit(document)) write_json(path, document);
  return Json{{"backup", backup}, {"path", path.string()}};
}

Json uninstall_nested_hook_events(const fs::path& path, const std::vector<std::string>& event_names,
                                  const common::Clock& clock) {
  return uninstall_hook_events(path, event_names, clock, remove_ours_from_nested_groups);
}

Json uninstall_simple_hook_events(const fs::path& path, const std::vector<std::string>& event_names,
                                  const common::Clock& clock) {
  return uninstall_hook_events(path, event_names, clock, remove_ours_from_simple_hooks);
}

Json uninstall_hook_list_events(const fs::path& path, const std::vector<std::string>& event_names,
                                const common::Clock& clock) {
  return uninstall_hook_events(path, event_names, clock, remove_ours_from_hook_list);
}

bool any_tallyglow_command(const Json& value) {
  // Unlike the detectors built on any_object, this tests only members named "command", using
  // command_belongs_to_us. It still descends into a "command" value that fails the test.
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (key == "command" && command_belongs_to_us(member)) return true;
      if (any_tallyglow_command(member)) return true;
    }
  } else if (value.is_array()) {
    for (const auto& element : value) {
      if (any_tallyglow_command(element)) return true;
    }
  }
  return false;
}

bool tallyglow_commands_missing_source(const Json& value, std::string_view /*source_id*/) {
  // Any object whose own command belongs to the program and has no source flag counts, at any
  // depth.
  return any_object(value, [](const Json& object) {
    const auto command = own_command(object);
    return command && command_line_belongs_to_us(*command) &&
           !common::contains(*command, "--source ") && !common::contains(*command, "--source=");
  });
}

// Example: source_id "codex" builds "--source codex" and "--source=codex"; the test holds when
// either text appears anywhere in a command line of the program.
bool tallyglow_command_uses_source(const Json& value, std::string_view source_id) {
  const std::string spaced = "--source " + std::string(source_id);
  const std::string joined = "--source=" + std::string(source_id);
  return any_object(value, [&](const Json& object) {
    const auto command = own_command(object);
    return command && command_line_belongs_to_us(*command) &&
           (common::contains(*command, spaced) || common::contains(*command, joined));
  });
}

}  // namespace tallyglow::hooks
