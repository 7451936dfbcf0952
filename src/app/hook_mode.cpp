#include "app/hook_mode.hpp"

#include "common/json.hpp"
#include "common/text.hpp"
#include "hooks/install_serial_hooks.hpp"

namespace tallyglow::app {

namespace {

void print_json(std::ostream& out, const common::Json& value) {
  out << common::to_indented_json(value) << "\n";
  out.flush();
}

}  // namespace

int run_hook_command(const Args& args, const hooks::HookEnvironment& environment,
                     std::ostream& out) {
  namespace entry = hooks::install_serial_hooks;
  const std::string action = args.empty() ? "" : common::to_lower(common::trim(args[0]));
  const std::string tool_id = args.size() < 2 ? "" : common::trim(args[1]);
  if (action == "status") {
    print_json(out, {{"ok", true}, {"tools", entry::ai_tools_status(environment)}});
    return 0;
  }
  if (action == "scan") {
    print_json(out, {{"ok", true}, {"scan", entry::scan_ai_tools(environment)}});
    return 0;
  }
  if ((action != "install" && action != "uninstall") || tool_id.empty()) {
    out << HOOK_USAGE << std::endl;
    return 1;
  }
  const common::Json result = action == "install" ? entry::install_ai_tool(tool_id, environment)
                                                  : entry::uninstall_ai_tool(tool_id, environment);
  print_json(out, result);
  return result.value("ok", false) ? 0 : 1;
}

int hook_mode(const Args& args) {
  return run_hook_command(args, hooks::process_hook_environment(), std::cout);
}

}  // namespace tallyglow::app
