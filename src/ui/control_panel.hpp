#pragma once
// The control panel's HTTP API and page server on 127.0.0.1:18793: the browser UI's files, and a
// JSON API that drives the light service, the service manager and the AI tool hooks.
//
// The panel can write hooks that AI tools execute, so nothing but its own page may drive it: every
// request must name the panel's loopback address as its Host, and a POST must come from the
// panel's own origin (Sec-Fetch-Site and Origin) with a JSON body.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/http_server.hpp"
#include "common/json.hpp"
#include "ui/service_client.hpp"
#include "ui/static_files.hpp"

namespace tallyglow::ui {

inline constexpr const char* UI_HOST = "127.0.0.1";
inline constexpr int UI_PORT = 18793;
inline constexpr const char* UI_URL = "http://127.0.0.1:18793";
inline constexpr const char* UI_SERVER_NAME = "TallyGlowZidezControlPanel/1.0";
// Longest request body the panel reads; longer ones get 413.
inline constexpr std::size_t UI_BODY_LIMIT = 1024 * 1024;
inline constexpr const char* UI_JSON_CONTENT_TYPE = "application/json; charset=utf-8";

// Everything the routes do besides talking to the light service, as calls the tests can replace.
struct PanelOperations {
  std::function<Json()> status;           // the control panel status record
  std::function<Json()> sound_settings;   // the sound settings record, from config.json
  std::function<Json()> tools_status;     // the tool status records
  std::function<Json()> tools_scan;       // the tool scan result
  std::function<std::string()> recent_logs;  // the event stream text
  std::function<Json()> start_service;    // {"ok", "error", "snapshot"}
  std::function<int()> stop_service;      // exit statuses: 0 is success
  std::function<int()> restart_service;
  std::function<Json(const std::string& tool_id)> install_tool;
  std::function<Json(const std::string& tool_id)> uninstall_tool;
  // The older Codex and Claude Code operations; they throw on failure.
  std::function<Json()> install_codex;
  std::function<Json()> install_claude;
  std::function<Json()> uninstall_codex;
  std::function<Json()> uninstall_claude;
  std::function<Json()> enable_autostart;
  std::function<Json()> disable_autostart;
  std::function<bool()> open_logs;        // opens the log directory in the file manager
};

// The real operations of this process.
PanelOperations panel_operations();

// {"ok": false, "error": "not found"}.
Json not_found_record();

// A record's "ok" (true when it has none) followed by its other members; any other value gives
// {"ok": its truth value}.
Json enable_wrap(const Json& result);

class ControlPanelHandler final : public common::HttpHandler {
 public:
  // `port` is the port the panel listens on; only Host headers naming it pass the guard.
  ControlPanelHandler(PanelOperations operations, ServiceClient service,
                      std::unique_ptr<StaticFiles> files, int port = UI_PORT);
  // The route table refers to this object.
  ControlPanelHandler(const ControlPanelHandler&) = delete;
  ControlPanelHandler& operator=(const ControlPanelHandler&) = delete;

  // 403 for a foreign Host, or for a POST from another site or origin; 501 for a method other than
  // GET and POST; 415 for a body that is not declared JSON on a route that reads one.
  std::optional<common::HttpResponse> screen(const common::HttpRequest& request) override;
  // The guard again, then the route. Never throws.
  common::HttpResponse handle(const common::HttpRequest& request) override;
  common::HttpResponse refuse(int status, const std::string& reason) override;

 private:
  // How a POST route takes its body: not at all (whatever is sent), as any JSON value, or as a
  // JSON object whose members it reads.
  enum class BodyUse { Ignored, AnyJson, Object };
  struct PostRoute {
    BodyUse body;
    std::function<std::pair<int, Json>(const Json& payload)> run;  // status and reply record
  };
  std::map<std::string, PostRoute> post_routes();

  common::HttpResponse get(const std::string& target);
  common::HttpResponse post(const std::string& target, const std::string& body);

  PanelOperations operations_;
  ServiceClient service_;
  std::unique_ptr<StaticFiles> files_;
  int port_;
  const std::map<std::string, PostRoute> post_routes_;
};

}  // namespace tallyglow::ui
