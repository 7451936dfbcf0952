#pragma once
// A small HTTP client for talking to the program's own local servers.
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace tallyglow::common {

// Any failure of a request: refused, timed out, an HTTP error status, a reply that is not JSON.
class HttpError : public std::runtime_error {
 public:
  explicit HttpError(const std::string& message, int status = 0, bool unreachable = false)
      : std::runtime_error(message), status_(status), unreachable_(unreachable) {}
  // The HTTP status when the server answered with an error status, else 0.
  int status() const { return status_; }
  // True when no connection could be made at all (nothing listens, or the connect timed out).
  bool unreachable() const { return unreachable_; }

 private:
  int status_;
  bool unreachable_;
};

// A reply as received.
struct HttpResult {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first value of header `name` (compared without regard to case), "" when absent.
  std::string header(std::string_view name) const;
};

// One request to an http:// URL with a plain IP address or "localhost" as host. `timeout_seconds`
// bounds the whole exchange (connect, write, read) whatever the server does. Any status is
// returned; only a failure to get a complete reply throws HttpError.
HttpResult http_request(const std::string& method, const std::string& url,
                        const std::vector<std::pair<std::string, std::string>>& headers = {},
                        const std::string& body = "", double timeout_seconds = 2.0);

// Sends one request and returns the parsed JSON reply. With a payload the body is its JSON text
// with Content-Type "application/json". A status other than 2xx (redirects are not followed), or a
// reply that is not JSON, throws HttpError.
Json request_json(const std::string& url, const std::optional<Json>& payload = std::nullopt,
                  const std::string& method = "GET", double timeout_seconds = 2.0);

// Where a fetched body goes as it arrives. `begin` is called once, before the first piece, with
// the Content-Length the server announced (nullopt when it sent none); an exception thrown by
// either callback ends the transfer and reaches the caller unchanged.
struct BodySink {
  std::function<void(std::optional<std::uint64_t>)> begin;
  std::function<void(std::string_view)> write;
};

struct FetchOptions {
  std::vector<std::pair<std::string, std::string>> headers;
  // Bounds the name lookup, the connection (with the TLS handshake), the request, and every
  // single read of the reply.
  double timeout_seconds = 10.0;
  int max_redirects = 5;
  // Largest body kept in HttpResult::body (a longer one fails); a sink sets its own limits.
  std::uint64_t max_body = 8 * 1024 * 1024;
};

// GET of an address on another host: https with the certificate checked against the system's
// trusted authorities (SSL_CERT_FILE and SSL_CERT_DIR name others) and the host name checked;
// plain http only for a loopback host (127.0.0.1, ::1, localhost). Redirects are followed up to
// `max_redirects` hops; one from https to http is refused. A 2xx body goes to `sink` when one is
// given (HttpResult::body stays empty), any other body is kept in HttpResult::body, cut to 64 KiB.
// Throws HttpError with unreachable() set when no connection could be made (lookup, refused,
// time-out, TLS failure; the message is the reason alone), and for every other failure.
// TLS is set up only when an https address is fetched.
HttpResult fetch_url(const std::string& url, const FetchOptions& options = {},
                     const BodySink* sink = nullptr);

}  // namespace tallyglow::common
