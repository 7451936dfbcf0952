#include "app/entry.hpp"

#include <unistd.h>

#include <iostream>

#include "app/app_log.hpp"
#include "common/text.hpp"

namespace tallyglow::app {

int run_main(const Args& args, const std::vector<Command>& table) {
  setup_app_logger();
  const std::string mode = args.empty() ? "ui" : common::to_lower(args.front());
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
