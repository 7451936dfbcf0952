#pragma once
// A small JSON-over-HTTP client for talking to the program's own local servers.
#include <optional>
#include <stdexcept>
#include <string>

#include "common/json.hpp"

namespace tallyglow::common {

// Any failure of a request: refused, timed out, an HTTP error status, a reply that is not JSON.
class HttpError : public std::runtime_error {
 public:
  explicit HttpError(const std::string& message, int status = 0)
      : std::runtime_error(message), status_(status) {}
  // The HTTP status when the server answered with an error status, else 0.
  int status() const { return status_; }

 private:
  int status_;
};

// Sends one request to an http:// URL and returns the parsed JSON reply. With a payload the body
// is its JSON text with Content-Type "application/json". Throws HttpError.
Json request_json(const std::string& url, const std::optional<Json>& payload = std::nullopt,
                  const std::string& method = "GET", double timeout_seconds = 2.0);

}  // namespace tallyglow::common
