#include "app/send_mode.hpp"

#include <signal.h>
#include <unistd.h>

#include "app/app_log.hpp"
#include "app/event_sources.hpp"
#include "common/http_client.hpp"
#include "common/text.hpp"
#include "manager/service_control.hpp"
#include "manager/start_lock.hpp"
#include "platform/process_locks.hpp"
#include "platform/process_tree.hpp"

namespace tallyglow::app {

std::string parse_send_source(const Args& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--source" && i + 1 < args.size()) return common::trim(args[i + 1]);
    if (common::starts_with(args[i], "--source="))
      return common::trim(args[i].substr(args[i].find('=') + 1));
  }
  return "";
}

std::pair<std::string, std::string> resolve_send_source(const std::string& explicit_source,
                                                        const std::vector<std::string>& ancestors,
                                                        const common::Env& env) {
  if (!explicit_source.empty()) {
    const std::string source = normalize_event_source(explicit_source);
    if (source == "claude_code" && host_ide_from_process_names(ancestors) == "cursor") {
      return {"cursor", "claude_code_inside_cursor"};
    }
    return {source, "explicit"};
  }
  return {normalize_event_source(infer_send_source(ancestors, env)), "inferred"};
}

void emit_hook_json() {
  // A reader that went away must not kill us with SIGPIPE; the write then simply fails.
  ::signal(SIGPIPE, SIG_IGN);
  static constexpr char REPLY[] = "{}\n";
  size_t done = 0;
  while (done < sizeof REPLY - 1) {
    const ssize_t n = ::write(STDOUT_FILENO, REPLY + done, sizeof REPLY - 1 - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

bool ensure_service_running(bool allow_start) {
  if (manager::service_is_running()) return true;
  if (!allow_start) return false;
  log_event("Service not running; attempting one guarded service start.");
  return manager::start_service_process();
}

common::Json send_state(const std::string& state, bool allow_start, const std::string& source) {
  if (!ensure_service_running(allow_start))
    return common::Json{{"ok", false}, {"error", "service not running"}};
  return common::request_json(
      STATUS_ENDPOINT, common::Json{{"state", state}, {"source", normalize_event_source(source)}},
      "POST", 5.0);
}

namespace {
// The background start never fails the hook: whatever goes wrong is already in the app log.
void trigger_background_start() {
  try {
    manager::trigger_service_start_process();
  } catch (const std::exception& error) {
    log_event("Async service start exception: %s", {error.what()});
  }
}
}  // namespace

int send_mode(const Args& args) {
  const long long pid = platform::current_pid();
  if (args.empty()) {
    log_event("Send mode ignored missing state. pid=%s", {pid});
    emit_hook_json();
    return 0;
  }
  const std::string& state = args.front();
  common::Json reply;
  try {
    const auto [source, origin] = resolve_send_source(
        parse_send_source(args), platform::process_tree_names(16), common::current_env());
    log_event("Send mode invoked. pid=%s state=%s source=%s origin=%s",
              {pid, state, source, origin});
    reply = send_state(state, false, source);
  } catch (const std::exception&) {
    trigger_background_start();
    log_event("Send mode deferred because service is not ready. pid=%s state=%s", {pid, state});
    emit_hook_json();
    return 0;
  }
  if (!reply.is_object() || reply.value("ok", false) != true) {
    const common::Json error =
        reply.is_object() ? reply.value("error", common::Json()) : common::Json();
    log_event(
        "Send mode rejected. pid=%s state=%s error=%s",
        {pid, state, error.is_string() ? error.get<std::string>() : common::to_line_json(error)});
    if (error == "service not running") {
      trigger_background_start();
      log_event("Send mode triggered async service start after rejection. pid=%s state=%s",
                {pid, state});
    }
    emit_hook_json();
    return 0;
  }
  const auto accepted = reply.find("accepted_state");
  log_event("Send mode succeeded. pid=%s accepted=%s",
            {pid, accepted != reply.end() && accepted->is_string() ? accepted->get<std::string>()
                                                                   : state});
  emit_hook_json();
  return 0;
}

}  // namespace tallyglow::app
