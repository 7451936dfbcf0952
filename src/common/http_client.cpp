/*
 * Sends one HTTP/1.1 request to an address given as an IP literal or "localhost" and returns the
 * whole reply. parse_url splits the URL into the Host header text, an IP address, a port and a
 * target, with no name lookup. http_request builds the request, then chains connect, write and
 * read as nested completion handlers on a private one-thread io_context. It records in `step` how
 * far it got. request_json wraps http_request for JSON: it serializes an optional payload, turns a
 * status other than 2xx into HttpError and parses the body.
 */
#include "common/http_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>

#include "common/text.hpp"

namespace tallyglow::common {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Largest reply read; the program's own servers send a few kilobytes.
constexpr std::uint64_t MAX_REPLY_BODY = 8 * 1024 * 1024;

// Output of parse_url: host keeps the brackets and port exactly as written in the URL, while
// address holds the bare IP that is connected to.
struct Url {
  std::string host;  // as written in the Host header
  asio::ip::address address;
  unsigned short port = 80;
  std::string target;
};

Url parse_url(const std::string& url) {
  const std::string scheme = "http://";
  // rfind at position 0 only tests for a prefix, so https or any other scheme is rejected here.
  if (url.rfind(scheme, 0) != 0) throw HttpError("unsupported URL: " + url);
  const auto path_start = url.find('/', scheme.size());
  Url parsed;
  parsed.host = url.substr(scheme.size(), path_start - scheme.size());
  parsed.target = path_start == std::string::npos ? "/" : url.substr(path_start);
  const auto colon = parsed.host.rfind(':');
  // A colon counts as a port separator only when no ']' follows it: "[::1]:9000" has a port, while
  // in "[::1]" the last colon lies inside the brackets.
  const bool has_port =
      colon != std::string::npos && parsed.host.find(']', colon) == std::string::npos;
  std::string name = has_port ? parsed.host.substr(0, colon) : parsed.host;
  // Brackets around an IPv6 literal are stripped so make_address sees the bare address.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  if (has_port) {
    const std::string digits = parsed.host.substr(colon + 1);
    unsigned long port = 0;
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos ||
        (port = std::stoul(digits)) == 0 || port > 65535) {
      throw HttpError("bad port in URL: " + url);
    }
    parsed.port = static_cast<unsigned short>(port);
  }
  if (name.empty()) throw HttpError("no host in URL: " + url);
  // Only the program's own loopback servers are spoken to: no name lookup on the hook's path.
  if (name == "localhost") name = "127.0.0.1";
  boost::system::error_code error;
  // The error_code overload reports a name that is not an IP literal without throwing, and it
  // becomes HttpError below.
  parsed.address = asio::ip::make_address(name, error);
  if (error) throw HttpError("unsupported host in URL: " + url);
  return parsed;
}

}  // namespace

// A linear scan that lowercases both sides; the first match wins, and an absent header reads the
// same as an empty one.
std::string HttpResult::header(std::string_view name) const {
  const std::string wanted = to_lower(name);
  for (const auto& [key, value] : headers) {
    if (to_lower(key) == wanted) return value;
  }
  return "";
}

HttpResult http_request(const std::string& method, const std::string& url,
                        const std::vector<std::pair<std::string, std::string>>& headers,
                        const std::string& body, double timeout_seconds) {
  const Url parsed = parse_url(url);
  http::request<http::string_body> request;
  request.version(11);
  request.target(parsed.target);
  // Known methods map to Beast's verb; any other text is sent as given.
  if (const auto verb = http::string_to_verb(method); verb != http::verb::unknown) {
    request.method(verb);
  } else {
    request.method_string(method);
  }
  request.set(http::field::host, parsed.host);
  // set replaces an existing field, so a caller's header overrides Host and a later duplicate in
  // `headers` replaces an earlier one.
  for (const auto& [name, value] : headers) request.set(name, value);
  // A POST always gets a body, so an empty one still carries "Content-Length: 0"; other methods
  // send a body only when it is non-empty.
  if (!body.empty() || method == "POST") {
    request.body() = body;
    request.prepare_payload();
  }

  asio::io_context io(1);
  beast::tcp_stream stream(io);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A longer reply ends the read with a body_limit error and is reported as a failed read.
  parser.body_limit(MAX_REPLY_BODY);
  beast::error_code failure;
  // Names the stage last started, for the error message and to decide whether the failure counts
  // as unreachable.
  const char* step = "connect";
  // One deadline for the whole exchange: it covers every operation started below.
  stream.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(timeout_seconds)));
  // Each handler starts the next stage only on success; on an error it stores it and returns,
  // which leaves the loop without work so run() ends.
  stream.async_connect(tcp::endpoint(parsed.address, parsed.port), [&](beast::error_code error) {
    if (error) {
      failure = error;
      return;
    }
    step = "write";
    http::async_write(stream, request, [&](beast::error_code write_error, std::size_t) {
      if (write_error) {
        failure = write_error;
        return;
      }
      step = "read";
      http::async_read(stream, buffer, parser,
                       [&](beast::error_code read_error, std::size_t) { failure = read_error; });
    });
  });
  // Blocks until the chain ends or the expiry fires, which makes the pending operation finish with
  // beast::error::timeout.
  io.run();
  beast::error_code ignored;
  stream.socket().close(ignored);
  if (failure) {
    const std::string why =
        failure == beast::error::timeout ? std::string("timed out") : failure.message();
    // Only a failure at connect sets unreachable; status stays 0 because no reply arrived.
    throw HttpError(method + " " + url + " failed (" + step + "): " + why, 0,
                    std::string_view(step) == "connect");
  }
  HttpResult result;
  const auto& response = parser.get();
  result.status = static_cast<int>(response.result_int());
  for (const auto& field : response) {
    result.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  result.body = response.body();
  return result;
}

Json request_json(const std::string& url, const std::optional<Json>& payload,
                  const std::string& method, double timeout_seconds) {
  // Checked before any connection is made.
  if (method != "GET" && method != "POST") throw HttpError("unsupported method: " + method);
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  if (payload) {
    headers.emplace_back("Content-Type", "application/json");
    body = to_line_json(*payload);
  }
  const HttpResult result = http_request(method, url, headers, body, timeout_seconds);
  // The program's own servers never redirect: anything but a success is a failure.
  if (result.status < 200 || result.status >= 300) {
    // The reply's text goes into log lines: a short prefix is enough to tell what went wrong.
    constexpr std::size_t SHOWN = 200;
    // A 500-character error body shows its first 200 characters followed by "..."; the status
    // travels on the exception.
    const std::string shown =
        result.body.size() > SHOWN ? result.body.substr(0, SHOWN) + "..." : result.body;
    throw HttpError("HTTP Error " + std::to_string(result.status) + ": " + shown, result.status);
  }
  // A 2xx reply whose body does not parse throws with status 0.
  auto parsed = parse_json(result.body);
  if (!parsed) throw HttpError("reply from " + url + " is not JSON");
  return *parsed;
}

}  // namespace tallyglow::common
