#pragma once
// A small HTTP client for talking to the program's own local servers.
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

}  // namespace tallyglow::common
