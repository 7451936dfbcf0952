#include "app/send_mode.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "app/app_log.hpp"
#include "app/event_sources.hpp"
#include "common/clock.hpp"
#include "common/http_client.hpp"
#include "common/text.hpp"
#include "manager/service_control.hpp"
#include "manager/start_lock.hpp"
#include "platform/paths.hpp"
#include "platform/process_locks.hpp"
#include "platform/process_tree.hpp"
#include "service/pending_state.hpp"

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

std::string_view hook_reply(const std::string& source) {
  // CodeBuddy and WorkBuddy append a hook's output to the model's prompt on some events; this
  // reply asks them not to.
  if (source == "codebuddy" || source == "workbuddy") return "{\"suppressOutput\": true}\n";
  return "{}\n";
}

void emit_hook_json(const std::string& source) {
  // A reader that went away must not kill us with SIGPIPE; the write then simply fails.
  ::signal(SIGPIPE, SIG_IGN);
  const std::string_view reply = hook_reply(source);
  size_t done = 0;
  while (done < reply.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, reply.data() + done, reply.size() - done);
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

// The AI tool waits for the hook: all of it (the state post, and when that fails the start
// trigger's health probes) ends within this long, whatever the service (or a program squatting on
// its port) does. The post gets most of it; the probes share what is left.
constexpr double HOOK_DEADLINE_SECONDS = 3.0;
constexpr double POST_TIMEOUT_SECONDS = 2.0;
constexpr double MIN_PROBE_SECONDS = 0.05;

using SteadyClock = std::chrono::steady_clock;

// Seconds left until `deadline`, never less than `floor`.
double seconds_left(SteadyClock::time_point deadline, double floor) {
  return std::max(floor, std::chrono::duration<double>(deadline - SteadyClock::now()).count());
}

// Posts the state within one deadline. A service that cannot be reached at all is not running:
// that answer comes from the post itself, so a hook makes one round trip, not a probe and a post.
// Throws for every other failure.
common::Json deliver_state(const std::string& state, const std::string& source) {
  try {
    return common::request_json(
        STATUS_ENDPOINT, common::Json{{"state", state}, {"source", normalize_event_source(source)}},
        "POST", POST_TIMEOUT_SECONDS);
  } catch (const common::HttpError& error) {
    if (error.unreachable()) return common::Json{{"ok", false}, {"error", "service not running"}};
    throw;
  }
}

// Leaves the state for the service to show once it is up; the hook does not wait for that.
void record_undelivered_state(const std::string& state, const std::string& source) {
  service::record_pending_state(platform::paths().run_dir / service::PENDING_STATE_FILE_NAME,
                                {state, normalize_event_source(source), common::system_now()});
}

// The background start never fails the hook: whatever goes wrong is already in the app log. Its
// three health probes (before and after taking the start lock, and the fixed install's check)
// share what is left of the hook's deadline.
void trigger_background_start(SteadyClock::time_point deadline) {
  try {
    manager::trigger_service_start_process(std::nullopt,
                                           seconds_left(deadline, 3 * MIN_PROBE_SECONDS) / 3);
  } catch (const std::exception& error) {
    log_event("Async service start exception: %s", {error.what()});
  }
}
}  // namespace

int send_mode(const Args& args) {
  const auto deadline =
      SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                               std::chrono::duration<double>(HOOK_DEADLINE_SECONDS));
  const long long pid = platform::current_pid();
  if (args.empty()) {
    log_event("Send mode ignored missing state. pid=%s", {pid});
    emit_hook_json("");
    return 0;
  }
  const std::string& state = args.front();
  common::Json reply;
  // The source the hook named, until the full resolution (which also reads the process tree)
  // has run: the reply depends on it on every path.
  std::string source = normalize_event_source(parse_send_source(args));
  try {
    const auto resolved = resolve_send_source(
        parse_send_source(args), platform::process_tree_names(16), common::current_env());
    source = resolved.first;
    log_event("Send mode invoked. pid=%s state=%s source=%s origin=%s",
              {pid, state, source, resolved.second});
    reply = deliver_state(state, source);
  } catch (const common::HttpError& error) {
    // A state the service refused (an error status) is not kept: it would be refused again.
    if (error.status() == 0) record_undelivered_state(state, source);
    trigger_background_start(deadline);
    log_event("Send mode deferred because service is not ready. pid=%s state=%s", {pid, state});
    emit_hook_json(source);
    return 0;
  } catch (const std::exception&) {
    trigger_background_start(deadline);
    log_event("Send mode deferred because service is not ready. pid=%s state=%s", {pid, state});
    emit_hook_json(source);
    return 0;
  }
  if (!reply.is_object() || reply.value("ok", false) != true) {
    const common::Json error =
        reply.is_object() ? reply.value("error", common::Json()) : common::Json();
    log_event(
        "Send mode rejected. pid=%s state=%s error=%s",
        {pid, state, error.is_string() ? error.get<std::string>() : common::to_line_json(error)});
    if (error == "service not running") {
      record_undelivered_state(state, source);
      trigger_background_start(deadline);
      log_event("Send mode triggered async service start after rejection. pid=%s state=%s",
                {pid, state});
    }
    emit_hook_json(source);
    return 0;
  }
  const auto accepted = reply.find("accepted_state");
  log_event("Send mode succeeded. pid=%s accepted=%s",
            {pid, accepted != reply.end() && accepted->is_string() ? accepted->get<std::string>()
                                                                   : state});
  emit_hook_json(source);
  return 0;
}

}  // namespace tallyglow::app
