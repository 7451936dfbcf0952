#pragma once
// The HTTP/1.0 server under both of the program's local servers (the light service and the
// control panel). It reads one request per connection, hands it to a handler that never touches
// a socket, writes the reply and closes the connection.
//
// Idle or slow clients cost a socket each and nothing else: all socket I/O runs on one event loop,
// every request has one deadline for all of its reading, and only a fully read request takes a
// thread (its own, so a slow handler never holds up another request).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallyglow::common {

// Request headers as received: (name, value) pairs, names compared without regard to case.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// One request: the method word as sent ("GET", "PUT", "FOO"), the raw target, the headers and the
// body (empty until it has been read).
struct HttpRequest {
  std::string method;
  std::string target;
  HttpHeaders headers;
  std::string body;
};

// One reply; Server, Content-Length and "Connection: close" are added by the server.
struct HttpResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  HttpHeaders headers;  // further headers, in order
};

class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  // Called once the request line and headers are in (`request.body` is empty): a reply refuses the
  // request before its body is read; nullopt lets it go on to `handle`.
  virtual std::optional<HttpResponse> screen(const HttpRequest& request) = 0;
  // The whole answer to a fully read request; runs on a thread of its own and must not throw.
  virtual HttpResponse handle(const HttpRequest& request) = 0;
  // The reply to a request the server refuses itself: 400 (malformed), 413 (body too large),
  // 431 (request line and headers too large). `reason` is a short English text.
  virtual HttpResponse refuse(int status, const std::string& reason) = 0;
};

struct HttpServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;                                  // 0 picks a free port
  std::string server_name;                       // the Server header
  std::size_t header_limit = 8 * 1024;           // request line and all headers together
  std::size_t body_limit = 64 * 1024;            // chunked bodies included
  std::chrono::milliseconds read_timeout{5000};  // for the whole request
  std::size_t max_connections = 512;             // open at once; more are closed at once
};

// A bound listening socket and its event loop. Create with `bind`, then `serve` on the thread that
// should run it; `stop` from any thread.
class HttpServer {
 public:
  // Makes the handler once the port is known (a handler checks Host headers against it).
  using HandlerFactory = std::function<std::shared_ptr<HttpHandler>(int port)>;
  // Binds host:port (address reuse for a quick restart, never a second listener on the same
  // port). Throws std::system_error with the system's error when the address cannot be bound.
  static std::shared_ptr<HttpServer> bind(const HttpServerOptions& options,
                                          const HandlerFactory& make_handler);
  virtual ~HttpServer() = default;

  // The port actually bound.
  virtual int port() const = 0;
  // Serves until `stop`. Returns at once when `stop` came first.
  virtual void serve() = 0;
  // Closes the listening socket and every open connection (requests in flight are cut off), lets
  // `serve` return, and waits up to a second for handlers still running. Safe from any thread,
  // at any time, repeatedly.
  virtual void stop() = 0;
};

// Hands a running server from the thread that binds and serves it to the threads that stop it.
// Every member may be called from any thread; a stop asked before the server runs makes it stop
// as soon as it does.
class HttpServerHolder {
 public:
  // Waits up to `timeout` until the server is bound (true) or its binder gave up (false).
  bool wait_until_bound(std::chrono::milliseconds timeout);
  // The port the server is bound to; 0 while the holder is empty.
  int port() const;
  bool empty() const;
  // Stops serving within a second: the listening socket and idle connections close at once,
  // replies being made get a moment, then everything is cut off. Safe at any time, repeatedly.
  void stop();

  // For the binder: the bound server (stopped at once when a stop came first), or that the bind
  // failed and no server will come.
  void store(std::shared_ptr<HttpServer> server);
  void give_up();

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<HttpServer> server_;
  int port_ = 0;
  bool gave_up_ = false;
  bool stop_requested_ = false;
};

// Every value of request header `name`, compared without regard to case, in order.
std::vector<std::string> header_values(const HttpHeaders& headers, std::string_view name);

// The text of a failed bind for the log: "[Errno 98] Address already in use".
std::string bind_error_text(int error);

// The standard reason phrase of an HTTP status ("OK", "Not Implemented").
std::string http_reason(int status);

}  // namespace tallyglow::common
