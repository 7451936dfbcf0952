/*
 * Gives every tool adapter its default behavior from the AdapterInfo it was built with. The
 * configuration path lies under the environment's home, and hook detection parses that file.
 * status and scan build records for the control panel, and install and uninstall throw until a
 * subclass overrides them. status and scan call the virtual detect, so a subclass's own detection
 * shows in both.
 */
#include "hooks/adapter.hpp"

#include <system_error>

#include "hooks/hook_command.hpp"
#include "hooks/hook_files.hpp"
#include "hooks/hook_lists.hpp"

namespace tallyglow::hooks {
namespace fs = std::filesystem;

fs::path BaseAdapter::config_path(const HookEnvironment& environment) const {
  return environment.home / info_.config_relpath;
}

bool BaseAdapter::detect(const HookEnvironment& environment) const {
  try {
    // Any exception while reading, parsing or checking the file gives false, so detection never
    // stops a status or scan record from being built.
    return any_tallyglow_command(read_json_strict(config_path(environment)));
  } catch (const std::exception&) {
    return false;
  }
}

Json BaseAdapter::status(const HookEnvironment& environment) const {
  const fs::path path = config_path(environment);
  std::error_code ec;
  // The && with supported keeps an unsupported tool hidden and not installed without running
  // detect for it; an error from exists goes to ec and gives false.
  return Json{{"id", info_.id},
              {"name", info_.name},
              {"supported", info_.supported},
              {"visible", info_.visible && info_.supported},
              {"installed", info_.supported && detect(environment)},
              {"config_path", path.string()},
              {"config_exists", fs::exists(path, ec)},
              {"notes", info_.notes},
              {"install_action", "install_" + info_.id},
              {"icon_path", info_.icon_path}};
}

Json BaseAdapter::scan(const HookEnvironment& environment) const {
  const fs::path path = config_path(environment);
  const fs::path directory = path.parent_path();
  std::error_code ec;
  Json record = {{"id", info_.id},
                 {"name", info_.name},
                 {"supported", info_.supported},
                 {"directory", directory.string()},
                 {"directory_exists", fs::exists(directory, ec)}};
  record["config"] = scan_json_file(path);
  record["installed"] = info_.supported && detect(environment);
  record["notes"] = info_.notes;
  return record;
}

// Throws rather than returning a record, so a tool with no override reaches the user as a message
// naming the tool.
Json BaseAdapter::install(const HookEnvironment& /*environment*/) const {
  throw HookError(info_.name + " install is not implemented");
}

Json BaseAdapter::uninstall(const HookEnvironment& /*environment*/) const {
  throw HookError(info_.name + " uninstall is not implemented");
}

}  // namespace tallyglow::hooks
