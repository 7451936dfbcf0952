#include "app/modes.hpp"

#include "app/app_log.hpp"
#include "manager/service_control.hpp"
#include "platform/process_locks.hpp"
#include "service/service_main.hpp"

namespace tallyglow::app {

int service_mode(const Args& args) {
  log_event("Entering service mode. pid=%s", {platform::current_pid()});
  return service::service_main(args);
}

int start_mode(const Args&) {
  return manager::start();
}

int stop_mode(const Args&) {
  return manager::stop();
}

int restart_mode(const Args&) {
  return manager::restart();
}

}  // namespace tallyglow::app
