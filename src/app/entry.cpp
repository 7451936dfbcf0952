#include "app/entry.hpp"

#include <unistd.h>

#include <iostream>

#include "app/app_log.hpp"
#include "app/event_sources.hpp"
#include "app/send_mode.hpp"
#include "common/text.hpp"
#include "platform/paths.hpp"

namespace tallyglow::app {

int run_main(const Args& args, const std::vector<Command>& table) {
  const std::string mode = args.empty() ? "ui" : common::to_lower(args.front());
  if (!platform::has_home()) {
    // Every per-user file would land relative to the working directory: refuse, create nothing.
    std::cerr << "TallyGlow-Zidez: cannot find your home directory: HOME is not set and your user "
                 "account has no home directory. Set HOME and try again.\n";
    // An AI tool's hook still gets its answer and is never failed; the source it names is
    // enough to choose the reply.
    if (mode == "send") {
      emit_hook_json(normalize_event_source(parse_send_source(Args(args.begin() + 1, args.end()))));
      return 0;
    }
    return 1;
  }
  setup_app_logger();
  log_event("[INFO] App start mode=%s pid=%s argv=%s frozen=%s",
            {mode, static_cast<long>(::getpid()), args, true});
  const Args rest = args.empty() ? Args{} : Args(args.begin() + 1, args.end());
  for (const auto& row : table) {
    if (mode == row.name) return row.run(rest);
  }
  std::cout << "Unknown command: " << mode << std::endl;
  return 1;
}

}  // namespace tallyglow::app
