#pragma once
// The control panel's status record, which the `status` command prints as well: built in the
// calling process, so it needs no control panel to run.
#include "common/json.hpp"

namespace tallyglow::app {

// {"ok": true, "bindings": the sound binding table of config.json}; readable while the service
// is down.
common::Json sound_settings_payload();

// {"ok": true, "app_version", "service": the service status summary, "hooks": {}, "recent_logs":
// the event stream text, "sound_settings"}.
common::Json status_payload();

}  // namespace tallyglow::app
