#include "service/http_api.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <initializer_list>
#include <stdexcept>

#include "common/json.hpp"
#include "common/text.hpp"
#include "service/serial_discovery.hpp"
#include "service/service_log.hpp"
#include "service/shared_state.hpp"
#include "service/vocabulary.hpp"

namespace tallyglow::service {
namespace {

using common::Json;

// Empty when `text` is valid UTF-8, else the decoder's message.
std::optional<std::string> utf8_error(std::string_view text) {
  size_t i = 0;
  const auto fail = [&](const char* why) {
    char message[160];
    std::snprintf(message, sizeof message,
                  "request body is not valid UTF-8: %s byte 0x%02x at position %zu", why,
                  static_cast<unsigned>(static_cast<unsigned char>(text[i])), i);
    return std::optional<std::string>(message);
  };
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t length = 0;
    unsigned lowest_second = 0x80;
    unsigned highest_second = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) lowest_second = 0xA0;   // no overlong forms
      if (lead == 0xED) highest_second = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) lowest_second = 0x90;
      if (lead == 0xF4) highest_second = 0x8F;  // nothing beyond U+10FFFF
    } else {
      return fail("invalid start");
    }
    for (size_t k = 1; k < length; ++k) {
      if (i + k >= text.size()) return fail("unexpected end after");
      const auto next = static_cast<unsigned char>(text[i + k]);
      const unsigned low = k == 1 ? lowest_second : 0x80;
      const unsigned high = k == 1 ? highest_second : 0xBF;
      if (next < low || next > high) return fail("invalid continuation after");
    }
    i += length;
  }
  return std::nullopt;
}

// The body as JSON text: decoded as UTF-8 (a failure is a validation error with the decoder's
// message); empty text stands for the empty object.
std::string body_text(const std::string& body) {
  if (auto error = utf8_error(body)) throw ValidationError(*error);
  return body.empty() ? std::string("{}") : body;
}

// The request object of a route with members. Invalid JSON (nesting deeper than the parser's
// limit included) is "bad json", or the parser's own message when `parser_messages` is set.
Json read_object(const std::string& body, bool parser_messages = false) {
  const std::string text = body_text(body);
  std::string error;
  std::optional<Json> parsed = common::parse_json(text, &error);
  if (!parsed) throw ValidationError(parser_messages ? error : "bad json");
  // Valid JSON of another kind is no request this service understands; it is answered as a
  // failure of the service (500), not as a rejected value.
  if (!parsed->is_object()) throw std::runtime_error("request body must be a JSON object");
  return std::move(*parsed);
}

// A member, or null when it is missing.
Json member(const Json& payload, const char* name) {
  const auto it = payload.find(name);
  return it == payload.end() ? Json() : *it;
}

// The first of `names` whose value is not empty (missing, null, false, 0, ""), else the value of
// the last one.
Json first_given(const Json& payload, std::initializer_list<const char*> names) {
  Json value;
  for (const char* name : names) {
    value = member(payload, name);
    if (!value_text(value).empty()) return value;
  }
  return value;
}

// True when `text` (valid UTF-8) holds no control character (C0, DEL, C1) and no Unicode line or
// paragraph separator: what the light reads as one command line.
bool is_single_line(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return false;
    // U+0080..U+009F are C2 80..C2 9F; U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
    if (byte == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
      const auto last = static_cast<unsigned char>(text[i + 2]);
      if (last == 0xA8 || last == 0xA9) return false;
    }
  }
  return true;
}

HttpReply ok_reply(Json members) {
  Json reply = Json::object();
  reply["ok"] = true;
  for (auto& [key, value] : members.items()) reply[key] = std::move(value);
  return {200, common::to_service_json(reply)};
}

// --- POST routes ---

HttpReply post_status(SharedState& state, const std::string& body) {
  const Json payload = read_object(body);
  const Json requested = first_given(payload, {"state", "status", "command"});
  const std::string source = normalize_source(member(payload, "source"));
  const std::string accepted = state.set_desired_state(requested);
  if (const auto sound = state.queue_sound_for_state(accepted)) state.queue_raw_command(*sound);
  log_info("Accepted state request: %s", {accepted});
  if (state.should_log_event(source, accepted)) {
    log_info("EVENT source=%s state=%s", {source, accepted});
  } else {
    log_info("Suppressed duplicate event source=%s state=%s", {source, accepted});
  }
  return ok_reply({{"accepted_state", accepted}, {"source", source}});
}

HttpReply post_brightness(SharedState& state, const std::string& body) {
  const Json payload = read_object(body);
  const int brightness = state.set_brightness(member(payload, "brightness"));
  log_info("Accepted brightness request: %s", {brightness});
  return ok_reply({{"brightness", brightness}});
}

HttpReply post_buzzer(SharedState& state, const std::string& body) {
  const Json payload = read_object(body);
  std::optional<Json> enabled;
  if (!member(payload, "enabled").is_null()) enabled = member(payload, "enabled");
  // A present "volume" wins even when null, and then hides "volume_percent".
  const Json volume_value =
      payload.contains("volume") ? member(payload, "volume") : member(payload, "volume_percent");
  std::optional<Json> volume;
  if (!volume_value.is_null()) volume = volume_value;
  if (!enabled && !volume) throw ValidationError("enabled or volume is required");
  const BuzzerSettings current = state.set_buzzer(enabled, volume);
  log_info("Accepted buzzer request: enabled=%s volume=%s", {current.enabled, current.volume});
  return ok_reply({{"buzzer_enabled", current.enabled}, {"buzzer_volume", current.volume}});
}

HttpReply post_sound_settings(SharedState& state, const std::string& body) {
  const Json payload = read_object(body);
  const Json bindings = member(payload, "bindings");
  if (!bindings.is_object()) throw ValidationError("bindings must be an object");
  Json table = state.set_sound_bindings(bindings);
  log_info("Updated sound bindings.");
  return ok_reply({{"bindings", std::move(table)}});
}

HttpReply post_transport(SharedState& state, const std::string& body) {
  const Json payload = read_object(body);
  const std::string mode =
      state.set_transport_mode(first_given(payload, {"mode", "transport", "transport_mode"}));
  log_info("Transport mode changed to: %s", {mode});
  return ok_reply({{"transport_mode", mode}});
}

// Longest raw command line, in bytes, the light takes.
constexpr size_t MAX_COMMAND_BYTES = 512;

HttpReply post_command(SharedState& state, const std::string& body) {
  const Json payload = read_object(body);
  const Json command = member(payload, "command");
  // The light reads one command per line: white space around the command is dropped, a line
  // break or other control character inside it would smuggle in a second command.
  const std::string line = common::trim(value_text(command));
  if (!is_single_line(line)) throw ValidationError("command must be a single line");
  // The light's line buffer is small: a longer line would be cut off or overrun there.
  if (line.size() > MAX_COMMAND_BYTES) throw ValidationError("command too long");
  const std::string queued = state.queue_raw_command(command);
  log_info("Accepted raw command: %s", {queued});
  return ok_reply({{"command", queued}});
}

HttpReply post_select(SharedState& state, const std::string& body) {
  const Json payload = read_object(body, /*parser_messages=*/true);
  return ok_reply({{"binding", select_device_binding(state, payload)}});
}

HttpReply post_unbind(SharedState& state, const std::string&) {
  Json record = clear_device_binding(state);
  return {200, common::to_service_json(record)};
}

HttpReply post_rescan(SharedState& state, const std::string&) {
  state.request_rescan();
  log_info("Manual rescan requested.");
  return ok_reply(Json::object());
}

HttpReply post_shutdown(SharedState& state, const std::string&) {
  state.request_stop();
  log_info("Received local shutdown request.");
  return ok_reply({{"message", "shutting down"}});
}

using PostRoute = HttpReply (*)(SharedState&, const std::string&);

struct PostRouteEntry {
  const char* path;
  PostRoute route;
};

constexpr PostRouteEntry POST_ROUTES[] = {
    {"/status", post_status},       {"/brightness", post_brightness},
    {"/buzzer", post_buzzer},       {"/sound-settings", post_sound_settings},
    {"/transport", post_transport}, {"/command", post_command},
    {"/select", post_select},       {"/unbind", post_unbind},
    {"/rescan", post_rescan},       {"/shutdown", post_shutdown},
};

}  // namespace

HttpReply error_reply(int status, const std::string& message) {
  Json reply = Json::object();
  reply["ok"] = false;
  reply["error"] = message;
  return {status, common::to_service_json(reply)};
}

TallyGlowHandler::TallyGlowHandler(SharedState& state, int port) : state_(state), port_(port) {}

std::optional<HttpReply> TallyGlowHandler::refusal(const std::string& method,
                                                   const RequestHeaders& headers) const {
  const std::vector<std::string> hosts = common::header_values(headers, "Host");
  const std::string port = ":" + std::to_string(port_);
  const bool loopback_host =
      hosts.size() == 1 && (hosts[0] == "127.0.0.1" + port || hosts[0] == "localhost" + port ||
                            hosts[0] == "[::1]" + port);
  if (!loopback_host || !common::header_values(headers, "Origin").empty()) {
    return error_reply(403, "forbidden");
  }
  if (method != "GET" && method != "POST") return error_reply(501, "unsupported method");
  return std::nullopt;
}

HttpReply TallyGlowHandler::handle(const std::string& method, const std::string& target,
                                   const RequestHeaders& headers, const std::string& body) {
  if (auto refused = refusal(method, headers)) return *refused;
  if (body.size() > MAX_BODY_BYTES) return error_reply(413, "request body too large");
  try {
    return method == "GET" ? get(target) : post(target, body);
  } catch (const ValidationError& e) {
    return error_reply(400, e.what());
  } catch (const std::exception& e) {
    return error_reply(500, e.what());
  } catch (...) {
    return error_reply(500, "internal error");
  }
}

HttpReply TallyGlowHandler::get(const std::string& target) {
  if (target == "/health") return ok_reply(state_.snapshot());
  if (target == "/devices") {
    const Json snapshot = state_.snapshot();
    return ok_reply({{"transport_mode", snapshot.at("transport_mode")},
                     {"selection_required", snapshot.at("selection_required")},
                     {"candidates", snapshot.at("device_candidates")}});
  }
  if (target == "/sound-settings") {
    return ok_reply({{"bindings", state_.snapshot().at("sound_bindings")}});
  }
  return error_reply(404, "not found");
}

HttpReply TallyGlowHandler::post(const std::string& target, const std::string& body) {
  for (const auto& entry : POST_ROUTES) {
    if (target == entry.path) return entry.route(state_, body);
  }
  return error_reply(404, "not found");
}

// --- the HTTP server ---

namespace {

// Request line and headers together; longer ones get 431.
constexpr std::size_t MAX_HEADER_BYTES = 8 * 1024;
// Time a client has for its whole request.
constexpr auto CLIENT_TIMEOUT = std::chrono::seconds(5);

common::HttpResponse to_response(const HttpReply& reply) {
  return {reply.status, JSON_CONTENT_TYPE, reply.body, {}};
}

// Puts the service's handler behind the HTTP server: refusals are answered before a body is
// read, every other request on its own thread once it is complete.
class ServiceHttpHandler final : public common::HttpHandler {
 public:
  explicit ServiceHttpHandler(std::shared_ptr<TallyGlowHandler> handler)
      : handler_(std::move(handler)) {}

  std::optional<common::HttpResponse> screen(const common::HttpRequest& request) override {
    if (auto refused = handler_->refusal(request.method, request.headers)) {
      return to_response(*refused);
    }
    return std::nullopt;
  }

  common::HttpResponse handle(const common::HttpRequest& request) override {
    return to_response(
        handler_->handle(request.method, request.target, request.headers, request.body));
  }

  common::HttpResponse refuse(int status, const std::string& reason) override {
    return to_response(error_reply(status, reason));
  }

 private:
  std::shared_ptr<TallyGlowHandler> handler_;
};

}  // namespace

std::shared_ptr<common::HttpHandler> make_service_http_handler(SharedState& state, int port) {
  return std::make_shared<ServiceHttpHandler>(std::make_shared<TallyGlowHandler>(state, port));
}

void run_http_server(SharedState& state, const std::string& host, int port,
                     HttpServerHolder& holder) {
  common::HttpServerOptions options;
  options.host = host;
  options.port = port;
  options.server_name = SERVER_IDENTIFICATION;
  options.header_limit = MAX_HEADER_BYTES;
  options.body_limit = MAX_BODY_BYTES;
  options.read_timeout = CLIENT_TIMEOUT;
  std::shared_ptr<common::HttpServer> server;
  try {
    server = common::HttpServer::bind(
        options, [&state](int bound_port) { return make_service_http_handler(state, bound_port); });
  } catch (const std::system_error& error) {
    log_error("Local status endpoint bind failed on %s:%s: %s",
              {host, port, common::bind_error_text(error.code().value())});
    state.request_stop();
    holder.give_up();
    return;
  }
  // Logged before the hand-over, so whoever waits for the server finds the line written.
  log_info("Local status endpoint listening at http://%s:%s", {host, server->port()});
  holder.store(server);
  server->serve();
}

void run_http_server(SharedState& state, HttpServerHolder& holder) {
  run_http_server(state, HTTP_HOST, HTTP_PORT, holder);
}

}  // namespace tallyglow::service
