#include "common/http_client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/http_server.hpp"
#include "support/expect_failure.hpp"
#include "support/raw_connection.hpp"

namespace tallyglow::common {
namespace {
using namespace std::chrono_literals;

// A few canned replies.
class CannedHandler : public HttpHandler {
 public:
  std::optional<HttpResponse> screen(const HttpRequest&) override { return std::nullopt; }
  HttpResponse handle(const HttpRequest& request) override {
    if (request.target == "/ok") return {200, "application/json", R"({"ok": true})", {}};
    if (request.target == "/echo") {
      std::string type;
      for (const auto& [name, value] : request.headers) {
        if (name == "Content-Type") type = value;
      }
      return {200, "application/json", Json{{"type", type}, {"body", request.body}}.dump(), {}};
    }
    if (request.target == "/bad") return {400, "application/json", R"({"ok": false})", {}};
    if (request.target == "/redirect") return {302, "application/json", "{}", {{"Location", "/"}}};
    return {200, "text/plain", "hello", {}};
  }
  HttpResponse refuse(int status, const std::string& reason) override {
    return {status, "text/plain", reason, {}};
  }
};

// A loopback server on a free port.
class HttpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    HttpServerOptions options;
    options.server_name = "test";
    server_ = HttpServer::bind(options, [](int) { return std::make_shared<CannedHandler>(); });
    thread_ = std::thread([this] { server_->serve(); });
  }
  void TearDown() override {
    server_->stop();
    thread_.join();
  }
  std::string url(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(server_->port()) + path;
  }

  std::shared_ptr<HttpServer> server_;
  std::thread thread_;
};

TEST_F(HttpClient, GetAndPostJson) {
  EXPECT_EQ(request_json(url("127.0.0.1", "/ok")), (Json{{"ok", true}}));
  EXPECT_EQ(request_json(url("localhost", "/ok")), (Json{{"ok", true}}));
  const Json echoed =
      request_json(url("127.0.0.1", "/echo"), Json{{"state", "BUSY"}, {"note", "中"}}, "POST");
  EXPECT_EQ(echoed["type"], "application/json");
  EXPECT_EQ(echoed["body"], R"({"state": "BUSY", "note": "中"})");
  // any status comes back from the plain request
  EXPECT_EQ(http_request("GET", url("127.0.0.1", "/redirect")).status, 302);
}

TEST_F(HttpClient, FailuresCarryTheirReason) {
  try {
    request_json(url("127.0.0.1", "/bad"));
    FAIL() << "an error status must fail";
  } catch (const HttpError& error) {
    EXPECT_EQ(error.status(), 400);
    EXPECT_FALSE(error.unreachable());
  }
  try {
    request_json("http://127.0.0.1:1/health");
    FAIL() << "nothing listens there";
  } catch (const HttpError& error) {
    EXPECT_TRUE(error.unreachable());  // what the hook sender reads as "service not running"
  }
  const auto fails = [](const std::string& target) {
    return !testing::failure_message<HttpError>([&] {
              request_json(target, std::nullopt, "GET", 1.0);
            }).empty();
  };
  EXPECT_TRUE(fails(url("127.0.0.1", "/text")));        // not JSON
  EXPECT_TRUE(fails(url("127.0.0.1", "/redirect")));    // not followed, not a success
  EXPECT_TRUE(fails("http://127.0.0.1:1/health"));      // refused
  EXPECT_TRUE(fails("https://127.0.0.1/health"));       // only plain http to our own servers
  EXPECT_TRUE(fails("http://127.0.0.1:port/health"));   // unreadable port
  EXPECT_TRUE(fails("http://127.0.0.1:99999/health"));  // no such port
  EXPECT_TRUE(fails("http://:18792/health"));           // no host
  EXPECT_TRUE(fails("http://example.com/health"));      // no name lookups
}

// A listening socket whose peer is accepted and then fed one byte every 200 ms, forever.
class DrippingServer {
 public:
  DrippingServer() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 4);
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      const int peer = ::accept(fd_, nullptr, nullptr);
      const std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: 100000\r\n\r\n";
      for (size_t i = 0; !done_ && peer >= 0; ++i) {
        ::send(peer, i < reply.size() ? &reply[i] : " ", 1, MSG_NOSIGNAL);
        std::this_thread::sleep_for(200ms);
      }
      if (peer >= 0) ::close(peer);
    });
  }
  ~DrippingServer() {
    done_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The time-out bounds the whole exchange: a server that answers a byte at a time cannot hold
// the caller beyond it.
TEST(HttpClientDeadline, CoversTheWholeExchange) {
  DrippingServer server;
  const auto started = std::chrono::steady_clock::now();
  const std::string message = testing::failure_message<HttpError>([&] {
    http_request("GET", "http://127.0.0.1:" + std::to_string(server.port()) + "/health", {}, "",
                 1.0);
  });
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_NE(message.find("timed out"), std::string::npos) << message;
  EXPECT_LT(took, 5s);  // a generous bound: only a deadline per read would run for minutes
}

}  // namespace
}  // namespace tallyglow::common
