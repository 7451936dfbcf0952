#include "ui/control_panel.hpp"

#include <exception>
#include <map>
#include <utility>

#include "app/activity_log.hpp"
#include "app/app_log.hpp"
#include "app/status_record.hpp"
#include "app/update_check.hpp"
#include "app/update_install.hpp"
#include "app/update_progress.hpp"
#include "common/http_client.hpp"
#include "common/text.hpp"
#include "hooks/install_serial_hooks.hpp"
#include "hooks/registry.hpp"
#include "manager/autostart.hpp"
#include "manager/reports.hpp"
#include "manager/service_control.hpp"
#include "platform/paths.hpp"
#include "service/vocabulary.hpp"

namespace tallyglow::ui {
namespace {

using common::HttpRequest;
using common::HttpResponse;

// Sent with every reply: no other site may frame the panel, load anything into it, or sniff its
// replies into another type.
const common::HttpHeaders SECURITY_HEADERS = {
    {"Content-Security-Policy", "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'"},
    {"X-Frame-Options", "DENY"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
};

HttpResponse reply(int status, std::string content_type, std::string body) {
  return HttpResponse{status, std::move(content_type), std::move(body), SECURITY_HEADERS};
}

HttpResponse json_reply(int status, const Json& record) {
  return reply(status, UI_JSON_CONTENT_TYPE, common::to_line_json(record));
}

HttpResponse error_reply(int status, const std::string& message) {
  return json_reply(status, Json{{"ok", false}, {"error", message}});
}

// The single value of a header; nullopt when absent, "" (matching nothing) when repeated.
std::optional<std::string> single_header(const common::HttpHeaders& headers, std::string_view name) {
  const auto values = common::header_values(headers, name);
  if (values.empty()) return std::nullopt;
  return values.size() == 1 ? values.front() : std::string();
}

// True when the request declares a body (a length above zero, or a chunked one).
bool declares_body(const common::HttpHeaders& headers) {
  if (!common::header_values(headers, "Transfer-Encoding").empty()) return true;
  for (const std::string& length : common::header_values(headers, "Content-Length")) {
    if (length.find_first_not_of('0') != std::string::npos) return true;
  }
  return false;
}

// Merges `extra` into `base`: members of the same name are replaced in place, others appended.
Json merged(Json base, const Json& extra) {
  if (extra.is_object()) {
    for (const auto& [key, value] : extra.items()) base[key] = value;
  }
  return base;
}

// A member of the request object, or nullopt when missing.
std::optional<Json> member(const Json& payload, const char* name) {
  if (!payload.is_object() || !payload.contains(name)) return std::nullopt;
  return payload.at(name);
}

Json member_or_null(const Json& payload, const char* name) {
  return member(payload, name).value_or(Json());
}

// The first of two members that is not empty (missing, null, false, 0 or ""), else the second
// one's value.
Json first_given(const Json& payload, const char* first, const char* second) {
  Json value = member_or_null(payload, first);
  if (!service::value_text(value).empty()) return value;
  return member_or_null(payload, second);
}

// The tool id of an install or uninstall request: "tool_id", or "tool" when that is empty.
std::string tool_id_of(const Json& payload) {
  const Json value = first_given(payload, "tool_id", "tool");
  if (value.is_string()) return value.get<std::string>();
  return service::value_text(value);
}

// A failure while answering a route: its status and text.
struct RouteFailure {
  int status;
  std::string message;
};

RouteFailure classify(const std::exception& error) {
  if (const auto* http = dynamic_cast<const common::HttpError*>(&error); http && http->status()) {
    return {502, "HTTP Error " + std::to_string(http->status()) + ": " +
                     common::http_reason(http->status())};
  }
  return {500, error.what()};
}

// The request body as a JSON value; the empty body is {}. Anything else that is not JSON (or not
// UTF-8) fails the request.
Json read_json_body(const std::string& body) {
  if (body.empty()) return Json::object();
  std::string error;
  auto parsed = common::parse_json(body, &error);
  if (!parsed) throw std::runtime_error("request body is not valid JSON: " + error);
  return std::move(*parsed);
}

// The request object of a route that reads members.
Json read_json_object(const std::string& body) {
  Json payload = read_json_body(body);
  if (!payload.is_object()) throw std::runtime_error("request body must be a JSON object");
  return payload;
}

bool is_json_media_type(const std::string& content_type) {
  const std::string media = common::to_lower(common::trim(content_type.substr(0, content_type.find(';'))));
  return media == "application/json";
}

}  // namespace

Json not_found_record() {
  return Json{{"ok", false}, {"error", "not found"}};
}

Json enable_wrap(const Json& result) {
  if (!result.is_object()) {
    const bool truth = !(result.is_null() || result == false || result == 0 || result == "" ||
                         (result.is_array() && result.empty()));
    return Json{{"ok", truth}};
  }
  Json wrapped = Json::object();
  wrapped["ok"] = result.contains("ok") ? result.at("ok") : Json(true);
  for (const auto& [key, value] : result.items()) {
    if (key != "ok") wrapped[key] = value;
  }
  return wrapped;
}

PanelOperations panel_operations() {
  PanelOperations operations;
  operations.status = [] { return app::status_payload(); };
  operations.sound_settings = [] { return app::sound_settings_payload(); };
  operations.tools_status = [] { return hooks::ai_tools_status(hooks::process_hook_environment()); };
  operations.tools_scan = [] { return hooks::scan_ai_tools(hooks::process_hook_environment()); };
  operations.recent_logs = [] { return app::combined_recent_logs(); };
  operations.start_service = [] { return manager::start_result(); };
  operations.stop_service = [] { return manager::stop(); };
  operations.restart_service = [] { return manager::restart(); };
  operations.install_tool = [](const std::string& id) {
    return hooks::install_ai_tool(hooks::process_hook_environment(), id);
  };
  operations.uninstall_tool = [](const std::string& id) {
    return hooks::uninstall_ai_tool(hooks::process_hook_environment(), id);
  };
  operations.install_codex = [] { return hooks::install_serial_hooks::install_codex(); };
  operations.install_claude = [] { return hooks::install_serial_hooks::install_claude(); };
  operations.uninstall_codex = [] { return hooks::install_serial_hooks::uninstall_codex(); };
  operations.uninstall_claude = [] { return hooks::install_serial_hooks::uninstall_claude(); };
  operations.enable_autostart = [] { return manager::enable_autostart(); };
  operations.disable_autostart = [] { return manager::disable_autostart(); };
  operations.open_logs = [] { return manager::open_log_dir(); };
  return operations;
}

ControlPanelHandler::ControlPanelHandler(PanelOperations operations, ServiceClient service,
                                         std::unique_ptr<StaticFiles> files, int port)
    : operations_(std::move(operations)),
      service_(std::move(service)),
      files_(std::move(files)),
      port_(port),
      post_routes_(post_routes()) {}

std::optional<HttpResponse> ControlPanelHandler::screen(const HttpRequest& request) {
  const std::string port = ":" + std::to_string(port_);
  const std::string host = common::to_lower(single_header(request.headers, "Host").value_or(""));
  if (host != "127.0.0.1" + port && host != "localhost" + port && host != "[::1]" + port) {
    return error_reply(403, "forbidden");
  }
  if (request.method != "GET" && request.method != "POST") {
    return error_reply(501, "unsupported method");
  }
  if (request.method != "POST") return std::nullopt;
  // A POST must come from the panel's own page (or from a program that is no browser at all).
  if (const auto site = single_header(request.headers, "Sec-Fetch-Site")) {
    if (*site != "same-origin" && *site != "none") return error_reply(403, "cross-site request refused");
  }
  if (const auto origin = single_header(request.headers, "Origin")) {
    if (*origin != "http://127.0.0.1" + port && *origin != "http://localhost" + port)
      return error_reply(403, "foreign origin refused");
  }
  const auto route = post_routes_.find(request.target);
  if (route != post_routes_.end() && route->second.body != BodyUse::Ignored) {
    const auto type = single_header(request.headers, "Content-Type");
    // A form or a text body is what a page of another site can send without asking; only JSON
    // is read. A bodiless call without a type stays allowed.
    const bool allowed = type ? is_json_media_type(*type) : !declares_body(request.headers);
    if (!allowed) return error_reply(415, "request body must be application/json");
  }
  return std::nullopt;
}

HttpResponse ControlPanelHandler::handle(const HttpRequest& request) {
  if (auto refused = screen(request)) return *refused;
  try {
    return request.method == "GET" ? get(request.target) : post(request.target, request.body);
  } catch (const std::exception& error) {
    const RouteFailure failure = classify(error);
    return error_reply(failure.status, failure.message);
  } catch (...) {
    return error_reply(500, "unexpected failure");
  }
}

HttpResponse ControlPanelHandler::refuse(int status, const std::string& reason) {
  return error_reply(status, reason);
}

HttpResponse ControlPanelHandler::get(const std::string& target) {
  if (target == "/" || target == "/index.html")
    return reply(200, "text/html; charset=utf-8", files_->page("index.html"));
  if (target == "/app.js")
    return reply(200, "application/javascript; charset=utf-8", files_->page("app.js"));
  if (target == "/style.css") return reply(200, "text/css; charset=utf-8", files_->page("style.css"));
  if (common::starts_with(target, "/assets/")) {
    if (auto bytes = files_->asset(target))
      return reply(200, asset_content_type(target), std::move(*bytes));
    return json_reply(404, not_found_record());
  }
  if (target == "/api/status") return json_reply(200, operations_.status());
  if (target == "/api/sound-settings") return json_reply(200, operations_.sound_settings());
  if (target == "/api/version") {
    return json_reply(
        200, Json{{"ok", true}, {"version", platform::APP_VERSION}, {"update_available", false}});
  }
  if (target == "/api/update/check") return json_reply(200, app::update_check_reply());
  if (target == "/api/update/progress") return json_reply(200, app::update_progress().record());
  if (target == "/api/ai-tools/status")
    return json_reply(200, Json{{"ok", true}, {"tools", operations_.tools_status()}});
  if (target == "/api/ai-tools/scan")
    return json_reply(200, Json{{"ok", true}, {"scan", operations_.tools_scan()}});
  if (target == "/api/logs/recent")
    return json_reply(200, Json{{"ok", true}, {"logs", operations_.recent_logs()}});
  if (target == "/api/devices") return json_reply(200, service_.device_candidates());
  return json_reply(404, not_found_record());
}

std::map<std::string, ControlPanelHandler::PostRoute> ControlPanelHandler::post_routes() {
  using Result = std::pair<int, Json>;
  const auto ok = [](Json record) { return Result{200, std::move(record)}; };
  const auto plain = [](std::function<Result()> run) {
    return PostRoute{BodyUse::Ignored, [run = std::move(run)](const Json&) { return run(); }};
  };
  const auto reading = [](std::function<Result(const Json&)> run) {
    return PostRoute{BodyUse::Object, std::move(run)};
  };
  const auto tool_result = [](const char* message, const std::string& tool_id, Json result) {
    const bool succeeded = result.is_object() && result.value("ok", false) == true;
    app::log_event(message, {tool_id, succeeded});
    return Result{succeeded ? 200 : 400, std::move(result)};
  };
  const auto logged = [](const char* line, auto run) {
    return [line, run] {
      app::log_event(line);
      return run();
    };
  };
  // The routes run on request threads: each reaches this handler's members, never the request.
  return {
      {"/api/service/start", plain([=, this] { return ok(operations_.start_service()); })},
      {"/api/service/stop", plain([=, this] { return ok(Json{{"ok", operations_.stop_service() == 0}}); })},
      {"/api/service/restart",
       plain([=, this] { return ok(Json{{"ok", operations_.restart_service() == 0}}); })},
      {"/api/device/rescan", plain([=, this] { return ok(service_.request_rescan()); })},
      {"/api/device/select",
       {BodyUse::AnyJson, [=, this](const Json& payload) { return ok(service_.select_device(payload)); }}},
      {"/api/device/unbind", plain([=, this] { return ok(service_.unbind_device()); })},
      {"/api/transport", reading([=, this](const Json& payload) {
         return ok(service_.set_transport_mode(first_given(payload, "mode", "transport")));
       })},
      {"/api/zidez/state", reading([=, this](const Json& payload) {
         return ok(service_.send_state(member_or_null(payload, "state")));
       })},
      {"/api/zidez/brightness", reading([=, this](const Json& payload) {
         return ok(service_.send_brightness(member_or_null(payload, "brightness")));
       })},
      {"/api/buzzer/settings", reading([=, this](const Json& payload) {
         return ok(service_.send_buzzer_settings(member(payload, "enabled"),
                                                 member(payload, "volume")));
       })},
      {"/api/sound-settings", reading([=, this](const Json& payload) {
         return ok(service_.save_sound_settings(member(payload, "bindings").value_or(Json::object())));
       })},
      {"/api/zidez/command", reading([=, this](const Json& payload) {
         return ok(service_.send_raw_command(member_or_null(payload, "command")));
       })},
      {"/api/hooks/install_codex", plain([=, this] {
         operations_.install_codex();
         return ok(Json{{"ok", true}});
       })},
      {"/api/hooks/install_claude", plain([=, this] {
         operations_.install_claude();
         return ok(Json{{"ok", true}});
       })},
      {"/api/hooks/uninstall_codex",
       plain([=, this] { return ok(merged(Json{{"ok", true}}, operations_.uninstall_codex())); })},
      {"/api/hooks/uninstall_claude",
       plain([=, this] { return ok(merged(Json{{"ok", true}}, operations_.uninstall_claude())); })},
      {"/api/ai-tools/install", reading([=, this](const Json& payload) {
         const std::string id = tool_id_of(payload);
         return tool_result("AI tool install requested. tool_id=%s ok=%s", id,
                            operations_.install_tool(id));
       })},
      {"/api/ai-tools/uninstall", reading([=, this](const Json& payload) {
         const std::string id = tool_id_of(payload);
         return tool_result("AI tool uninstall requested. tool_id=%s ok=%s", id,
                            operations_.uninstall_tool(id));
       })},
      {"/api/autostart/enable", plain(logged("[INFO] 开启开机自启动", [=, this] {
         return ok(enable_wrap(operations_.enable_autostart()));
       }))},
      {"/api/autostart/disable", plain(logged("[INFO] 关闭开机自启动", [=, this] {
         return ok(enable_wrap(operations_.disable_autostart()));
       }))},
      {"/api/update/install", plain([=] {
         // One update at a time: a second click while one runs is refused, not run twice.
         if (!app::update_progress().begin())
           return Result{409, Json{{"ok", false}, {"error", "在线更新正在进行中，请稍候。"}}};
         app::log_event("[INFO] 在线更新开始");
         return ok(app::install_update_reporting(app::update_progress()));
       })},
      {"/api/logs/open", plain(logged("[INFO] 打开日志目录", [=, this] {
         return ok(Json{{"ok", operations_.open_logs()}});
       }))},
  };
}

HttpResponse ControlPanelHandler::post(const std::string& target, const std::string& body) {
  const auto route = post_routes_.find(target);
  if (route == post_routes_.end()) return json_reply(404, not_found_record());
  const BodyUse use = route->second.body;
  const Json payload = use == BodyUse::Ignored ? Json::object()
                       : use == BodyUse::AnyJson  ? read_json_body(body)
                                               : read_json_object(body);
  const auto [status, record] = route->second.run(payload);
  return json_reply(status, record);
}

}  // namespace tallyglow::ui
