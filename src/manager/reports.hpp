#pragma once
// What the user and support see without reading files: the service status summary, the result of
// a start from the control panel, the doctor report, and the log directory opened in the desktop's
// file manager.
#include <functional>
#include <string>
#include <vector>

#include "common/env.hpp"
#include "common/json.hpp"
#include "service/serial_port_info.hpp"

namespace tallyglow::manager {

using common::Json;

// {task_name, install_dir, log_file, autostart, service_running, service_health}; when the
// service does not answer, service_health holds the stored brightness and buzzer settings.
Json status_snapshot();

// Ensures the fixed install, starts the service and reports {ok, error, snapshot}; a failure
// without a reason of its own reads "服务启动失败。".
Json start_result();
// The same with `start` in place of the fixed install and the guarded start: it returns whether
// the service runs, and may leave its reason in last_start_error or throw it.
Json start_result(const std::function<bool()>& start);

// Creates the program's directories and opens the log directory (xdg-open, open, the Windows
// shell); true when an opener was started. A failure to start it or its time-out is thrown.
bool open_log_dir();

// The last `lines` process-launch lines ("[PROC]" or "Blocked cmd/bat") of the current app log,
// in file order; empty when there is no app log.
std::vector<std::string> recent_proc_logs(size_t lines = 50);

// The full diagnostic record: configuration, health, ports, PID files, autostart, command
// templates, the AI tools scan and recent process lines; on Linux also whether the user can open
// the light's serial ports, with advice.
Json doctor_snapshot();

// The Windows process query's output as process records: a JSON list as it is, one object as one
// process, anything else (empty, not JSON) as none.
Json parse_process_query(const std::string& output);
// {tallyglow_process_count, ui_process_count, service_process_count, duplicate_ui_detected,
//  duplicate_service_detected} of the query's process records.
Json count_processes(const Json& processes);

// One serial port's access record for the doctor report: {device, group, can_read_write,
// user_in_group}.
Json serial_access_record(const std::string& device);
// Whether the braille display daemon is installed (it grabs USB serial adapters): an executable
// "brltty" on the PATH of `env` or in /usr/sbin or /sbin.
bool brltty_installed(const common::Env& env);
// The advice for the access records and the braille daemon, in Chinese, one sentence each.
Json serial_access_hints(const Json& access, bool brltty);

}  // namespace tallyglow::manager
