#pragma once
// The hook sender: `TallyGlow-Zidez send STATE [--source ID]`. It posts one state to the light
// service and always answers the AI tool with its reply (see hook_reply) and exit status 0, at
// once: when the service is down it launches a background start and returns without waiting for
// it.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/entry.hpp"
#include "common/env.hpp"
#include "common/json.hpp"

namespace tallyglow::app {

inline constexpr const char* STATUS_ENDPOINT = "http://127.0.0.1:18792/status";

int send_mode(const Args& args);

// The text after --source (or --source=), trimmed; "" when there is none.
std::string parse_send_source(const Args& args);
// (source id, origin): "explicit", "claude_code_inside_cursor" or "inferred".
std::pair<std::string, std::string> resolve_send_source(const std::string& explicit_source,
                                                        const std::vector<std::string>& ancestors,
                                                        const common::Env& env);
// The reply for a hook of `source` (a normalised source id): {"suppressOutput": true} for
// CodeBuddy and WorkBuddy, which would otherwise put it into the model's prompt; "{}" for every
// other tool. Each ends with a line feed.
std::string_view hook_reply(const std::string& source);
// Writes hook_reply(source) in one write; a closed standard output neither kills the process nor
// changes its exit status.
void emit_hook_json(const std::string& source);
// Whether the light service answers, after one guarded (waiting) start when allowed.
bool ensure_service_running(bool allow_start = true);
// Posts one state; the service's reply, or {"ok": false, "error": "service not running"}.
common::Json send_state(const std::string& state, bool allow_start = true,
                        const std::string& source = "control_panel");

}  // namespace tallyglow::app
