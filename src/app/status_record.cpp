/*
 * Builds the status and sound-settings records in the calling process, from the service manager's
 * snapshot, the recent logs and the saved sound bindings.
 */
#include "app/status_record.hpp"

#include "app/activity_log.hpp"
#include "manager/reports.hpp"
#include "platform/paths.hpp"
#include "service/settings.hpp"

namespace tallyglow::app {

using common::Json;

Json sound_settings_payload() {
  return Json{{"ok", true}, {"bindings", service::load_sound_bindings()}};
}

Json status_payload() {
  const Json service = manager::status_snapshot();
  // The snapshot's "log_file" is used only when it is a string; otherwise the default service log
  // path is read.
  const auto* log_file = service["log_file"].get_ptr<const std::string*>();
  const std::string recent = log_file != nullptr
                                 ? combined_recent_logs(*log_file)
                                 : combined_recent_logs(platform::paths().service_log_path);
  return Json{{"ok", true},
              {"app_version", platform::APP_VERSION},
              {"service", service},
              {"hooks", Json::object()},
              {"recent_logs", recent},
              {"sound_settings", sound_settings_payload()}};
}

}  // namespace tallyglow::app
