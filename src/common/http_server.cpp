#include "common/http_server.hpp"

#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace tallyglow::common {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Time a reply may take to be written, and how long a closed connection is drained so that a
// client still sending (a refused body) reads the reply instead of a reset.
constexpr auto WRITE_TIMEOUT = 5s;
constexpr auto LINGER_TIMEOUT = 1s;
constexpr std::size_t LINGER_MAX_BYTES = 256 * 1024;
// At stop, replies already being made get this long to go out before every connection is cut.
constexpr auto STOP_GRACE = 500ms;
// How long serve() waits at the end for handler threads still running.
constexpr auto HANDLER_WAIT = 1s;
// Pause after a failed accept (no free descriptors) before the next one.
constexpr auto ACCEPT_RETRY = 100ms;

class Server;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // The server owns the event loop that owns every connection, so it outlives them.
  Connection(Server& server, tcp::socket socket);
  void start();
  // Cuts the connection off; pending operations end with operation_aborted.
  void close();
  // True while a handler works on the request or its reply is written.
  bool busy() const { return busy_; }

 private:
  void on_header(beast::error_code error);
  void on_body(beast::error_code error);
  void run_handler();
  void refuse(int status, const std::string& reason);
  void write(HttpResponse response);
  void linger();
  void finish();

  Server* server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request_parser<http::string_body> parser_;
  http::response<http::string_body> response_;
  HttpRequest request_;
  std::array<char, 4096> drain_{};
  std::size_t drained_ = 0;
  bool busy_ = false;
  bool finished_ = false;
};

class Server : public HttpServer, public std::enable_shared_from_this<Server> {
 public:
  explicit Server(const HttpServerOptions& options) : options_(options), io_(1), acceptor_(io_) {}

  void open(const HandlerFactory& make_handler) {
    const tcp::endpoint endpoint(asio::ip::make_address(options_.host),
                                 static_cast<unsigned short>(options_.port));
    acceptor_.open(endpoint.protocol());
#ifdef _WIN32
    // Windows lets a second socket share the port with SO_REUSEADDR; exclusive use instead.
    acceptor_.set_option(
        asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true));
#else
    // A quick restart may bind while old connections linger; SO_REUSEPORT is never set, so a
    // second service instance still finds the port taken.
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
#endif
    acceptor_.bind(endpoint);
    acceptor_.listen(asio::socket_base::max_listen_connections);
    port_ = acceptor_.local_endpoint().port();
    handler_ = make_handler(port_);
  }

  int port() const override {
    return port_;
  }

  void serve() override {
    // A stop that came first has posted the shut-down already: the loop then ends at once.
    accept();
    io_.run();
    {
      std::unique_lock lock(handlers_mutex_);
      handlers_done_.wait_for(lock, HANDLER_WAIT, [&] { return running_handlers_ == 0; });
    }
    // Cut what is left and let the loop finish every aborted operation, so that nothing it holds
    // keeps a connection (and through it the server) alive.
    close_everything();
    io_.restart();
    io_.poll();
  }

  void stop() override {
    if (stopping_.exchange(true)) return;
    asio::post(io_, [this] { shut_down(); });
  }

  const HttpServerOptions& options() const {
    return options_;
  }
  HttpHandler& handler() {
    return *handler_;
  }
  asio::io_context& io() {
    return io_;
  }
  bool stopping() const {
    return stopping_;
  }

  void forget(Connection* connection) {
    connections_.erase(connection);
    if (stopping_ && !any_busy()) io_.stop();
  }

  // Runs `work` on a thread of its own, counted so that serve() can wait for it.
  bool spawn(std::function<void()> work) {
    {
      std::lock_guard lock(handlers_mutex_);
      ++running_handlers_;
    }
    try {
      // The thread keeps the server (and so the loop) alive while it works; it lets go of the
      // connection before the server, which may be the last owner of both.
      std::thread([self = shared_from_this(), work = std::move(work)]() mutable {
        work();
        work = nullptr;
        std::lock_guard lock(self->handlers_mutex_);
        if (--self->running_handlers_ == 0) self->handlers_done_.notify_all();
      }).detach();
      return true;
    } catch (const std::system_error&) {
      std::lock_guard lock(handlers_mutex_);
      --running_handlers_;
      return false;
    }
  }

 private:
  void accept() {
    // Handlers on the loop hold no reference to the server: it owns the loop, and destroying it
    // destroys whatever the loop still holds.
    acceptor_.async_accept(io_, [self = this](beast::error_code error, tcp::socket socket) {
      if (self->stopping_ || error == asio::error::operation_aborted) return;
      if (error) {
        // Out of descriptors or another passing failure: try again shortly, never spin.
        self->retry_timer_.expires_after(ACCEPT_RETRY);
        self->retry_timer_.async_wait([self](beast::error_code wait_error) {
          if (!wait_error && !self->stopping_) self->accept();
        });
        return;
      }
      if (self->connections_.size() >= self->options_.max_connections) {
        beast::error_code ignored;
        socket.close(ignored);
      } else {
        auto connection = std::make_shared<Connection>(*self, std::move(socket));
        self->connections_[connection.get()] = connection;
        connection->start();
      }
      self->accept();
    });
  }

  bool any_busy() const {
    for (const auto& [pointer, weak] : connections_) {
      if (auto connection = weak.lock(); connection && connection->busy()) return true;
    }
    return false;
  }

  // Closes the listening socket and every connection still reading; replies being made get a
  // short grace before the loop ends.
  void shut_down() {
    beast::error_code ignored;
    acceptor_.close(ignored);
    retry_timer_.cancel();
    for (const auto& [pointer, weak] : connections_) {
      if (auto connection = weak.lock(); connection && !connection->busy()) connection->close();
    }
    if (!any_busy()) {
      io_.stop();
      return;
    }
    retry_timer_.expires_after(STOP_GRACE);
    retry_timer_.async_wait([this](beast::error_code) { io_.stop(); });
  }

  void close_everything() {
    beast::error_code ignored;
    acceptor_.close(ignored);
    retry_timer_.cancel();
    for (const auto& [pointer, weak] : connections_) {
      if (auto connection = weak.lock()) connection->close();
    }
  }

  HttpServerOptions options_;
  std::shared_ptr<HttpHandler> handler_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  asio::steady_timer retry_timer_{io_};
  // Open connections; touched on the event loop only.
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections_;

  std::mutex handlers_mutex_;
  std::condition_variable handlers_done_;
  int running_handlers_ = 0;
};

Connection::Connection(Server& server, tcp::socket socket)
    : server_(&server), stream_(std::move(socket)) {}

void Connection::start() {
  parser_.header_limit(static_cast<std::uint32_t>(server_->options().header_limit));
  parser_.body_limit(server_->options().body_limit);
  stream_.expires_after(server_->options().read_timeout);
  http::async_read_header(stream_, buffer_, parser_,
                          [self = shared_from_this()](beast::error_code error, std::size_t) {
                            self->on_header(error);
                          });
}

void Connection::close() {
  beast::error_code ignored;
  stream_.socket().close(ignored);
}

// A parse failure the client should hear about, or nullopt when the connection just ends (time-out,
// the client went away, the server stops).
std::optional<std::pair<int, std::string>> parse_failure(beast::error_code error) {
  if (error == http::error::header_limit) return {{431, "request header fields too large"}};
  if (error == http::error::body_limit) return {{413, "request body too large"}};
  if (error == http::error::end_of_stream || error == http::error::partial_message) {
    return std::nullopt;
  }
  if (error.category() == http::make_error_code(http::error::bad_target).category()) {
    return {{400, "bad request"}};
  }
  return std::nullopt;
}

void Connection::on_header(beast::error_code error) {
  if (error) {
    if (auto failure = parse_failure(error)) return refuse(failure->first, failure->second);
    return finish();
  }
  const auto& head = parser_.get();
  request_.method = std::string(head.method_string());
  request_.target = std::string(head.target());
  for (const auto& field : head) {
    request_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  if (auto refused = server_->handler().screen(request_)) return write(std::move(*refused));
  http::async_read(stream_, buffer_, parser_,
                   [self = shared_from_this()](beast::error_code read_error, std::size_t) {
                     self->on_body(read_error);
                   });
}

void Connection::on_body(beast::error_code error) {
  if (error) {
    if (auto failure = parse_failure(error)) return refuse(failure->first, failure->second);
    return finish();
  }
  request_.body = std::move(parser_.get().body());
  run_handler();
}

void Connection::run_handler() {
  busy_ = true;
  stream_.expires_never();
  const bool started = server_->spawn([self = shared_from_this()] {
    HttpResponse response = self->server_->handler().handle(self->request_);
    asio::post(self->server_->io(), [self, response = std::move(response)]() mutable {
      self->write(std::move(response));
    });
  });
  if (!started) {
    busy_ = false;
    finish();
  }
}

void Connection::refuse(int status, const std::string& reason) {
  write(server_->handler().refuse(status, reason));
}

void Connection::write(HttpResponse response) {
  if (finished_) return;
  busy_ = true;
  response_ = http::response<http::string_body>(static_cast<http::status>(response.status), 10);
  response_.set(http::field::server, server_->options().server_name);
  if (!response.content_type.empty())
    response_.set(http::field::content_type, response.content_type);
  for (const auto& [name, value] : response.headers) response_.insert(name, value);
  response_.set(http::field::connection, "close");
  response_.body() = std::move(response.body);
  response_.prepare_payload();
  stream_.expires_after(WRITE_TIMEOUT);
  http::async_write(stream_, response_,
                    [self = shared_from_this()](beast::error_code error, std::size_t) {
                      self->busy_ = false;
                      if (error) return self->finish();
                      self->linger();
                    });
}

void Connection::linger() {
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (server_->stopping()) return finish();
  stream_.expires_after(LINGER_TIMEOUT);
  stream_.async_read_some(asio::buffer(drain_),
                          [self = shared_from_this()](beast::error_code error, std::size_t n) {
                            self->drained_ += n;
                            if (error || self->drained_ > LINGER_MAX_BYTES) return self->finish();
                            self->linger();
                          });
}

void Connection::finish() {
  if (finished_) return;
  finished_ = true;
  busy_ = false;
  close();
  server_->forget(this);
}

}  // namespace

std::shared_ptr<HttpServer> HttpServer::bind(const HttpServerOptions& options,
                                             const HandlerFactory& make_handler) {
  auto server = std::make_shared<Server>(options);
  try {
    server->open(make_handler);
  } catch (const boost::system::system_error& error) {
    throw std::system_error(error.code().value(), std::generic_category(), error.what());
  }
  return server;
}

std::string http_reason(int status) {
  return std::string(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status))));
}

bool HttpServerHolder::wait_until_bound(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return server_ != nullptr || gave_up_; });
  return server_ != nullptr;
}

int HttpServerHolder::port() const {
  std::lock_guard lock(mutex_);
  return port_;
}

bool HttpServerHolder::empty() const {
  std::lock_guard lock(mutex_);
  return server_ == nullptr;
}

void HttpServerHolder::stop() {
  std::lock_guard lock(mutex_);
  stop_requested_ = true;
  if (server_) server_->stop();
}

void HttpServerHolder::store(std::shared_ptr<HttpServer> server) {
  std::lock_guard lock(mutex_);
  server_ = std::move(server);
  port_ = server_->port();
  // A stop asked before the server existed ends it as soon as it serves.
  if (stop_requested_) server_->stop();
  changed_.notify_all();
}

void HttpServerHolder::give_up() {
  std::lock_guard lock(mutex_);
  gave_up_ = true;
  changed_.notify_all();
}

std::vector<std::string> header_values(const HttpHeaders& headers, std::string_view name) {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (boost::beast::iequals(key, boost::beast::string_view(name.data(), name.size())))
      values.push_back(value);
  }
  return values;
}

std::string bind_error_text(int error) {
  if (error == 0) return "could not bind the address";
  return "[Errno " + std::to_string(error) + "] " + std::strerror(error);
}

}  // namespace tallyglow::common
