// GET of update addresses: https to other hosts, plain http to loopback, redirects, time-outs on
// every step. Kept apart from the local client so the hook's path never touches TLS.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <limits>
#include <vector>

#include "common/http_client.hpp"
#include "common/text.hpp"

namespace tallyglow::common {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Error bodies are kept only to explain a failure.
constexpr std::size_t KEPT_ERROR_BODY = 64 * 1024;

// The pieces of a fetched address. authority is the text between "://" and the path as written,
// used for the Host header and to rebuild origins. host has brackets and port removed, and port
// defaults to 443 or 80.
struct Address {
  std::string scheme;  // "http" or "https"
  std::string host;    // without brackets
  std::string authority;
  unsigned short port = 0;
  std::string target;
};

// Only these three spellings match, compared case-insensitively; fetch_once separately keeps only
// loopback endpoints for plain http.
bool is_loopback_host(const std::string& host) {
  const std::string lower = to_lower(host);
  return lower == "localhost" || lower == "127.0.0.1" || lower == "::1";
}

Address parse_address(const std::string& url) {
  Address parsed;
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) throw HttpError("not an http or https address: " + url);
  parsed.scheme = to_lower(url.substr(0, scheme_end));
  if (parsed.scheme != "http" && parsed.scheme != "https")
    throw HttpError("not an http or https address: " + url);
  const auto rest = url.substr(scheme_end + 3);
  const auto path_start = rest.find_first_of("/?#");
  parsed.authority = rest.substr(0, path_start);
  std::string target = path_start == std::string::npos ? "/" : rest.substr(path_start);
  // A fragment is cut from the target and never sent, and a target left without a leading slash
  // gets one.
  target = target.substr(0, target.find('#'));
  if (target.empty() || target.front() != '/') target = "/" + target;
  parsed.target = target;
  if (parsed.authority.find('@') != std::string::npos)
    throw HttpError("address with a user name refused: " + url);
  // The whole URL is scanned, path included, so a space or control byte anywhere is refused before
  // it can reach the request line.
  for (const unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) throw HttpError("address with spaces or control characters: " + url);
  }
  std::string host = parsed.authority;
  std::string port_text;
  // Bracketed IPv6: the host is what lies inside, and anything after ']' must be ':' followed by
  // the port.
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string::npos) throw HttpError("bad host in address: " + url);
    const std::string after = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!after.empty()) {
      if (after.front() != ':') throw HttpError("bad host in address: " + url);
      port_text = after.substr(1);
    }
  } else if (const auto colon = host.find(':'); colon != std::string::npos) {
    port_text = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) throw HttpError("no host in address: " + url);
  parsed.host = host;
  parsed.port = parsed.scheme == "https" ? 443 : 80;
  // An empty port text, as in "h.example:", keeps the scheme's default.
  if (!port_text.empty()) {
    unsigned long port = 0;
    // Five digits at most keeps stoul from overflowing; 0 and anything above 65535 are refused.
    if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos ||
        (port = std::stoul(port_text)) == 0 || port > 65535) {
      throw HttpError("bad port in address: " + url);
    }
    parsed.port = static_cast<unsigned short>(port);
  }
  // Plain http is allowed only for loopback spellings; resolved endpoints are checked again in
  // fetch_once.
  if (parsed.scheme == "http" && !is_loopback_host(parsed.host))
    throw HttpError("refused to fetch without https: " + url);
  return parsed;
}

// The address a Location header points to, seen from `base`.
std::string resolve_location(const Address& base, const std::string& location) {
  // An absolute Location is returned as is; parse_address vets it on the next hop.
  if (location.find("://") != std::string::npos) return location;
  const std::string origin = base.scheme + "://" + base.authority;
  // A scheme-relative "//h2.example/x" keeps the current scheme.
  if (starts_with(location, "//")) return base.scheme + ":" + location;
  if (starts_with(location, "/")) return origin + location;
  // A relative reference replaces the last path segment, with the query removed first: base target
  // "/a/b?x=/y" and "c" give "/a/c".
  std::string directory = base.target.substr(0, base.target.find('?'));
  directory = directory.substr(0, directory.rfind('/') + 1);
  return origin + directory + location;
}

std::chrono::steady_clock::duration seconds(double value) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(value));
}

// Runs one asynchronous step to its end; `start` receives the completion handler.
template <class Start>
beast::error_code run_step(asio::io_context& io, Start&& start) {
  // Starts as an error, so if run() ends without the handler being called, the step counts as
  // failed.
  beast::error_code result = asio::error::would_block;
  start([&result](beast::error_code error, auto&&...) { result = error; });
  // A previous run() that ran out of work leaves the loop stopped, and run() returns at once until
  // restart() is called.
  io.restart();
  io.run();
  return result;
}

std::string describe(const beast::error_code& error) {
  // operation_aborted comes from the lookup timer cancelling the resolver, so it reads as a
  // time-out as well.
  if (error == beast::error::timeout || error == asio::error::operation_aborted) return "timed out";
  return error.message();
}

// One request and its reply over an open stream (plain or TLS).
template <class Stream>
HttpResult exchange(asio::io_context& io, Stream& stream, const Address& address,
                    const std::string& url, const FetchOptions& options, const BodySink* sink) {
  // The tcp_stream at the bottom carries the expiry for both plain and TLS streams.
  auto& lowest = beast::get_lowest_layer(stream);
  http::request<http::empty_body> request{http::verb::get, address.target, 11};
  request.set(http::field::host, address.authority);
  request.set(http::field::user_agent, "TallyGlow-Zidez");
  // set replaces fields, so caller headers can override User-Agent or Host.
  for (const auto& [name, value] : options.headers) request.set(name, value);

  // Each stage gets a full timeout of its own, so a slow reply can take several times
  // timeout_seconds in total as long as every single read makes progress in time.
  lowest.expires_after(seconds(options.timeout_seconds));
  if (const auto error = run_step(io, [&](auto handler) {
        http::async_write(stream, request, std::move(handler));
      })) {
    throw HttpError("sending the request to " + url + " failed: " + describe(error));
  }

  beast::flat_buffer buffer;
  // buffer_body reads the body piece by piece into a caller-given block, so nothing forces the
  // whole reply into memory.
  http::response_parser<http::buffer_body> parser;
  // Size limits are the caller's: the kept body has max_body, a sink checks its own.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  lowest.expires_after(seconds(options.timeout_seconds));
  if (const auto error = run_step(io, [&](auto handler) {
        http::async_read_header(stream, buffer, parser, std::move(handler));
      })) {
    throw HttpError("reading the reply from " + url + " failed: " + describe(error));
  }
  HttpResult result;
  const auto& head = parser.get();
  result.status = static_cast<int>(head.result_int());
  for (const auto& field : head) {
    result.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  // A redirect's body is never read.
  if (result.status >= 300 && result.status < 400) return result;
  // Only a 2xx body goes to the sink; an error body is kept in result.body even when a sink is
  // given.
  const bool streamed = sink && result.status >= 200 && result.status < 300;
  if (streamed && sink->begin) {
    std::optional<std::uint64_t> length;
    // Present only when the server sent Content-Length; a chunked reply gives nullopt.
    if (const auto announced = parser.content_length()) length = *announced;
    sink->begin(length);
  }
  std::array<char, 64 * 1024> block{};
  while (!parser.is_done()) {
    // Before each read the parser is pointed at the whole block. Afterwards body().size is the
    // space left, so 1000 bytes left means 64536 were filled.
    parser.get().body().data = block.data();
    parser.get().body().size = block.size();
    lowest.expires_after(seconds(options.timeout_seconds));
    auto error = run_step(io, [&](auto handler) {
      http::async_read_some(stream, buffer, parser, std::move(handler));
    });
    // need_buffer only means the block is full; the loop hands over a fresh one.
    if (error == http::error::need_buffer) error = {};
    if (error) throw HttpError("reading the reply from " + url + " failed: " + describe(error));
    const std::size_t got = block.size() - parser.get().body().size;
    // A read can consume only framing and fill no body bytes; the loop goes on until the parser is
    // done.
    if (got == 0) continue;
    const std::string_view piece(block.data(), got);
    if (streamed) {
      if (sink->write) sink->write(piece);
    } else if (result.status >= 200 && result.status < 300) {
      // Checked before appending, so the kept body never exceeds max_body. With the default 8 MiB,
      // one byte more fails.
      if (result.body.size() + got > options.max_body)
        throw HttpError("the reply from " + url + " is larger than expected");
      result.body.append(piece);
    } else {
      // The min keeps the subtraction from wrapping below zero. Once KEPT_ERROR_BODY bytes are
      // kept, the loop stops without reading the rest.
      result.body.append(piece.substr(0, KEPT_ERROR_BODY - std::min(KEPT_ERROR_BODY, result.body.size())));
      if (result.body.size() >= KEPT_ERROR_BODY) break;
    }
  }
  return result;
}

// The verification failure OpenSSL recorded, or the error's own text.
std::string tls_failure(SSL* handle, const beast::error_code& error) {
  // Tells a rejected certificate apart from other handshake failures and names OpenSSL's reason.
  const long verdict = SSL_get_verify_result(handle);
  if (verdict != X509_V_OK) return std::string("certificate refused: ") + X509_verify_cert_error_string(verdict);
  return "TLS handshake failed: " + describe(error);
}

HttpResult fetch_once(const Address& address, const std::string& url, const FetchOptions& options,
                      const BodySink* sink) {
  asio::io_context io(1);
  // Builds the unreachable form of HttpError, with the message "host:port: reason".
  const auto unreachable = [&](const std::string& reason) {
    return HttpError(address.host + ":" + std::to_string(address.port) + ": " + reason, 0, true);
  };

  // Name lookup, bounded by a timer (loopback literals resolve without asking anyone).
  tcp::resolver resolver(io);
  tcp::resolver::results_type endpoints;
  asio::steady_timer lookup_deadline(io, seconds(options.timeout_seconds));
  // The timer cancels the resolver only when it really expires, and the resolve handler cancels
  // the timer. Whichever finishes first ends the other, so run() returns.
  lookup_deadline.async_wait([&resolver](beast::error_code error) {
    if (!error) resolver.cancel();
  });
  beast::error_code lookup_error = asio::error::would_block;
  resolver.async_resolve(address.host, std::to_string(address.port),
                         [&](beast::error_code error, tcp::resolver::results_type found) {
                           lookup_error = error;
                           endpoints = std::move(found);
                           lookup_deadline.cancel();
                         });
  io.run();
  if (lookup_error) throw unreachable("name lookup failed: " + describe(lookup_error));
  // Plain http stays on this machine, whatever the name resolves to.
  std::vector<tcp::endpoint> targets;
  for (const auto& entry : endpoints) {
    // For http only loopback endpoints are kept, so a name that resolves off this machine gets no
    // plain traffic. If none remain, the fetch is refused rather than marked unreachable.
    if (address.scheme == "https" || entry.endpoint().address().is_loopback())
      targets.push_back(entry.endpoint());
  }
  if (targets.empty()) throw HttpError("refused to fetch without https: " + url);

  beast::tcp_stream tcp_stream(io);
  tcp_stream.expires_after(seconds(options.timeout_seconds));
  if (const auto error = run_step(io, [&](auto handler) {
        // Tries each endpoint in turn until one connects, all under the one expiry set above.
        tcp_stream.async_connect(targets, std::move(handler));
      })) {
    throw unreachable(describe(error));
  }
  // Plain http goes straight to the exchange, and no TLS context is ever made.
  if (address.scheme == "http") {
    auto result = exchange(io, tcp_stream, address, url, options, sink);
    beast::error_code ignored;
    tcp_stream.socket().close(ignored);
    return result;
  }

  ssl::context context(ssl::context::tls_client);
  // Leaves TLS 1.2 and later as the only protocols allowed.
  context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                      ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  // The system's trusted authorities; SSL_CERT_FILE and SSL_CERT_DIR override them.
  context.set_default_verify_paths();
  // With verify_peer, a chain that fails to verify makes the handshake fail.
  context.set_verify_mode(ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp_stream), context);
  SSL* handle = stream.native_handle();
  beast::error_code address_error;
  // A host that parses as an IP literal is checked against the certificate's IP entries; any other
  // host is treated as a name.
  const auto literal = asio::ip::make_address(address.host, address_error);
  X509_VERIFY_PARAM* check = SSL_get0_param(handle);
  // A wildcard must be a whole label, so "f*.example.com" matches nothing.
  X509_VERIFY_PARAM_set_hostflags(check, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (address_error) {
    // A name: sent as SNI, and the certificate must be made out to it.
    // SSL_set_tlsext_host_name spelled out: the macro's C cast trips the warning set.
    std::string name = address.host;
    if (SSL_ctrl(handle, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, name.data()) !=
            1 ||
        X509_VERIFY_PARAM_set1_host(check, address.host.c_str(), 0) != 1) {
      throw unreachable("host name not usable for TLS");
    }
  } else if (X509_VERIFY_PARAM_set1_ip_asc(check, literal.to_string().c_str()) != 1) {
    throw unreachable("address not usable for TLS");
  }
  // The handshake gets its own full timeout.
  beast::get_lowest_layer(stream).expires_after(seconds(options.timeout_seconds));
  if (const auto error = run_step(io, [&](auto handler) {
        stream.async_handshake(ssl::stream_base::client, std::move(handler));
      })) {
    throw unreachable(tls_failure(handle, error));
  }
  auto result = exchange(io, stream, address, url, options, sink);
  beast::error_code ignored;
  // Only the TCP socket is closed; no TLS close_notify is sent.
  beast::get_lowest_layer(stream).socket().close(ignored);
  return result;
}

}  // namespace

// Each hop is a new connection through fetch_once. A redirect status with a non-empty Location is
// followed, and any other reply is returned as it is.
HttpResult fetch_url(const std::string& url, const FetchOptions& options, const BodySink* sink) {
  std::string current = url;
  Address address = parse_address(current);
  for (int hop = 0;; ++hop) {
    HttpResult result = fetch_once(address, current, options, sink);
    // Other 3xx statuses, such as 300 or 304, are returned as results.
    const bool redirect = result.status == 301 || result.status == 302 || result.status == 303 ||
                          result.status == 307 || result.status == 308;
    if (!redirect) return result;
    const std::string location = trim(result.header("Location"));
    // A redirect without Location is handed back as a 3xx result.
    if (location.empty()) return result;
    // hop counts redirects already followed. With max_redirects 5, the redirect in the sixth reply
    // (hop 5) throws, so at most five are followed.
    if (hop >= options.max_redirects)
      throw HttpError("too many redirects from " + url + " (more than " +
                      std::to_string(options.max_redirects) + ")");
    const std::string next = resolve_location(address, location);
    // A relative Location inherits https and passes; only an absolute non-https target throws.
    if (address.scheme == "https" && !starts_with(to_lower(next), "https://"))
      throw HttpError("redirect from https to http refused: " + next);
    // parse_address applies the same checks as for the first URL: remote plain http, a user name
    // or a bad port is refused here too.
    Address next_address = parse_address(next);
    current = next;
    address = std::move(next_address);
  }
}

}  // namespace tallyglow::common
