#include "common/http_client.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "support/expect_failure.hpp"

namespace tallyglow::common {
namespace {

// A loopback server on a free port with a few canned replies.
class HttpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"ok": true})", "application/json");
    });
    server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(
          Json{{"type", req.get_header_value("Content-Type")}, {"body", req.body}}.dump(),
          "application/json");
    });
    server_.Get("/bad", [](const httplib::Request&, httplib::Response& res) {
      res.status = 400;
      res.set_content(R"({"ok": false})", "application/json");
    });
    server_.Get("/text", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Bound and listening already: requests wait in the backlog until the loop runs.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  void TearDown() override {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(HttpClient, GetAndPostJson) {
  EXPECT_EQ(request_json(url("127.0.0.1", "/ok")), (Json{{"ok", true}}));
  EXPECT_EQ(request_json(url("localhost", "/ok")), (Json{{"ok", true}}));
  const Json echoed =
      request_json(url("127.0.0.1", "/echo"), Json{{"state", "BUSY"}, {"note", "中"}}, "POST");
  EXPECT_EQ(echoed["type"], "application/json");
  EXPECT_EQ(echoed["body"], R"({"state": "BUSY", "note": "中"})");
}

TEST_F(HttpClient, FailuresCarryTheirReason) {
  try {
    request_json(url("127.0.0.1", "/bad"));
    FAIL() << "an error status must fail";
  } catch (const HttpError& error) {
    EXPECT_EQ(error.status(), 400);
  }
  const auto fails = [](const std::string& target) {
    return !testing::failure_message<HttpError>([&] {
              request_json(target, std::nullopt, "GET", 1.0);
            }).empty();
  };
  EXPECT_TRUE(fails(url("127.0.0.1", "/text")));       // not JSON
  EXPECT_TRUE(fails("http://127.0.0.1:1/health"));     // refused
  EXPECT_TRUE(fails("https://127.0.0.1/health"));      // only plain http to our own servers
  EXPECT_TRUE(fails("http://127.0.0.1:port/health"));  // unreadable port
  EXPECT_TRUE(fails("http://:18792/health"));          // no host
}

}  // namespace
}  // namespace tallyglow::common
