#pragma once
// The light service's JSON-over-HTTP API on the loopback interface: the one way into the running
// service for the hook sender, the control panel and the service manager.
//
// `TallyGlowHandler` answers one request (method, raw target, headers, body) with a status and a
// body and never touches a socket; `run_http_server` puts it on the program's HTTP server bound to
// 127.0.0.1, which reads one request per connection.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/http_server.hpp"
#include "platform/paths.hpp"

namespace tallyglow::service {

class SharedState;

inline constexpr const char* HTTP_HOST = "127.0.0.1";
using platform::HTTP_PORT;
// The start of the Server header of every reply.
inline constexpr const char* SERVER_IDENTIFICATION = "TallyGlowSerialService/2.0";
inline constexpr const char* JSON_CONTENT_TYPE = "application/json; charset=utf-8";
// Longest request body the service reads; longer ones get 413.
inline constexpr std::size_t MAX_BODY_BYTES = 64 * 1024;

// Request headers as received: (name, value) pairs, names compared without regard to case.
using RequestHeaders = common::HttpHeaders;

// A reply: status code and the JSON body text (service style).
struct HttpReply {
  int status;
  std::string body;

  bool operator==(const HttpReply&) const = default;
};

class TallyGlowHandler {
 public:
  // `port` is the port the server listens on; only Host headers naming it pass the guard.
  explicit TallyGlowHandler(SharedState& state, int port = HTTP_PORT);

  // The whole answer to one request. Never throws: validation failures give 400, unexpected
  // failures 500, both with {"ok": false, "error": text}.
  HttpReply handle(const std::string& method, const std::string& target,
                   const RequestHeaders& headers, const std::string& body);

  // The answer a request gets before its body is read, or nullopt when it may be routed: 403 when
  // the Host header is not this server's loopback address or an Origin header is present (no web
  // page may drive the light), then 501 for a method other than GET and POST.
  std::optional<HttpReply> refusal(const std::string& method, const RequestHeaders& headers) const;

 private:
  HttpReply get(const std::string& target);
  HttpReply post(const std::string& target, const std::string& body);

  SharedState& state_;
  int port_;
};

// The reply {"ok": false, "error": message} with `status`.
HttpReply error_reply(int status, const std::string& message);

// The service's handler for the HTTP server on `port`: refusals before the body is read, every
// other request answered by TallyGlowHandler.
std::shared_ptr<common::HttpHandler> make_service_http_handler(SharedState& state, int port);

// The service's server, handed from `run_http_server` to the thread that stops it.
using common::HttpServerHolder;

// Binds `host`:`port` (port 0 picks a free one) and serves until `holder.stop()`. When the bind
// fails it logs the error, asks the service to stop and returns with the holder left empty.
void run_http_server(SharedState& state, const std::string& host, int port,
                     HttpServerHolder& holder);
// The service's own endpoint, 127.0.0.1:18792.
void run_http_server(SharedState& state, HttpServerHolder& holder);

}  // namespace tallyglow::service
