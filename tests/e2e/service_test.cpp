// The light service as a process, driving the light simulator over a pseudo-terminal.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "common/http_client.hpp"
#include "support/child_process.hpp"
#include "support/light_simulator.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"

namespace tallyglow::testing {
namespace {
using namespace std::chrono_literals;
using common::Json;
using Lines = std::vector<std::string>;

constexpr auto kLineWait = 20s;

class ServiceTest : public ::testing::Test {
 protected:
  TempHome home;
  LightSimulator light{home.root() / "light"};
  std::vector<std::unique_ptr<ChildProcess>> services;

  common::Env env() const {
    common::Env e = home.env();
    e["TALLYGLOW_SERIAL_PORTS_FILE"] = light.ports_file().string();
    return e;
  }

  ChildProcess& start_service() {
    const auto name = "service-" + std::to_string(services.size());
    services.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{app_path(), "service", "--background"}, env(),
        home.root() / name));
    return *services.back();
  }

  static std::optional<Json> health() {
    try {
      return common::request_json("http://127.0.0.1:18792/health", std::nullopt, "GET", 1.0);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  static Json post(const std::string& path, const Json& body) {
    return common::request_json("http://127.0.0.1:18792" + path, body, "POST", 5.0);
  }

  ChildProcess& start_healthy_service() {
    ChildProcess& service = start_service();
    EXPECT_TRUE(eventually([] { return health().has_value(); })) << service_log();
    return service;
  }

  std::string service_log() const { return read_text(home.paths().service_log_path); }
  std::string app_log() const { return read_text(home.paths().app_log_path); }

  // The lines the light received from index `from` on.
  Lines texts_from(size_t from) const {
    const Lines all = light.texts();
    return from >= all.size() ? Lines{} : Lines(all.begin() + static_cast<long>(from), all.end());
  }
};

TEST_F(ServiceTest, NewLinkGetsSettingsThenStateAndStatesArriveWithTheirSound) {
  write_text(home.paths().config_path,
             R"({"brightness_percent": 80, "buzzer_volume_percent": 60, "buzzer_enabled": true,
                 "sound_bindings": {"THINKING": {"sound": "MELODY_CALM", "mode": "once"}}})");
  start_healthy_service();
  ASSERT_TRUE(light.wait_for_lines(4, kLineWait)) << service_log();
  EXPECT_EQ(light.texts(), (Lines{"BRIGHTNESS:80", "BUZZER_VOLUME:60", "BUZZER:ON", "IDLE"}));

  EXPECT_EQ(post("/status", {{"state", "THINKING"}, {"source", "codex"}})["accepted_state"],
            "THINKING");
  ASSERT_TRUE(light.wait_for_lines(6, kLineWait));
  post("/status", {{"state", "thinking"}, {"source", "codex"}});  // a repeat writes nothing
  post("/status", {{"state", "done"}, {"source", "codex"}});
  // The light has one slot for raw commands: a command posted before the sound went out would
  // replace it, so wait for the sound first.
  ASSERT_TRUE(light.wait_for_line("SOUND:UP:once", kLineWait));
  post("/command", {{"command", "LED:ON"}});
  ASSERT_TRUE(light.wait_for_line("LED:ON", kLineWait));
  EXPECT_EQ(texts_from(4),
            (Lines{"THINKING", "SOUND:MELODY_CALM:once", "SUCCESS", "SOUND:UP:once", "LED:ON"}));
  EXPECT_NE(service_log().find("[INFO] EVENT source=codex state=THINKING"), std::string::npos);
}

TEST_F(ServiceTest, UnplugAndReplugSendsEverythingAgain) {
  start_healthy_service();
  ASSERT_TRUE(light.wait_for_lines(4, kLineWait));
  light.unplug();
  ASSERT_TRUE(eventually([] { return health()->at("connected") == false; })) << service_log();
  EXPECT_EQ(health()->at("device_status"), "reconnecting");
  post("/status", {{"state", "BUSY"}, {"source", "cursor"}});
  light.replug();
  ASSERT_TRUE(light.wait_for_lines(9, kLineWait)) << service_log();
  EXPECT_EQ(texts_from(4),
            (Lines{"BRIGHTNESS:100", "BUZZER_VOLUME:100", "BUZZER:ON", "BUSY", "SOUND:OFF:once"}));
  EXPECT_NE(service_log().find("Serial connection lost: "), std::string::npos);
}

// A rescan, and a selection of the same port, open a new link: the light gets every setting and
// the state again, as after a replug.
TEST_F(ServiceTest, RescanAndReselectSendEverythingAgain) {
  start_healthy_service();
  ASSERT_TRUE(light.wait_for_lines(4, kLineWait));
  const Lines everything = {"BRIGHTNESS:100", "BUZZER_VOLUME:100", "BUZZER:ON", "IDLE"};
  post("/rescan", Json::object());
  ASSERT_TRUE(light.wait_for_lines(8, kLineWait)) << service_log();
  EXPECT_EQ(texts_from(4), everything);
  EXPECT_EQ(post("/select", {{"port", light.device().string()}})["ok"], true);
  ASSERT_TRUE(light.wait_for_lines(12, kLineWait)) << service_log();
  EXPECT_EQ(texts_from(8), everything);
}

TEST_F(ServiceTest, BootLinesFromTheLightAreLogged) {
  start_healthy_service();
  ASSERT_TRUE(light.wait_for_lines(4, kLineWait));
  light.send("boot ok\r\nready\r\n\xff");
  EXPECT_TRUE(eventually(
      [&] { return service_log().find("[INFO] [ESP32] ready\n") != std::string::npos; }));
  EXPECT_NE(service_log().find("[INFO] [ESP32] boot ok\n"), std::string::npos);
}

TEST_F(ServiceTest, StalledLightIsDroppedAfterThreeTimedOutWritesAndReconnected) {
  start_healthy_service();
  ASSERT_TRUE(light.wait_for_lines(4, kLineWait));
  light.stall();
  post("/status", {{"state", "ERROR"}, {"source", "codex"}});
  ASSERT_TRUE(eventually(
      [&] {
        return service_log().find("Serial connection lost: Serial write timeout on ") !=
               std::string::npos;
      },
      60s))
      << service_log();
  const std::string log = service_log();
  EXPECT_NE(log.find("(count=1/3)"), std::string::npos);
  EXPECT_NE(log.find("(count=3/3)"), std::string::npos);
  EXPECT_EQ(log.find("(count=4/3)"), std::string::npos) << "the third time-out drops the link";
  light.resume();
  EXPECT_TRUE(eventually([] { return health()->at("last_sent_state") == "ERROR"; }, 60s))
      << service_log();
}

// Posts `body` as it is and returns the whole raw reply ("" when the connection failed).
std::string post_raw(const std::string& route, const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(18792);
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  std::string reply;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "POST " + route +
                                " HTTP/1.1\r\nHost: 127.0.0.1:18792\r\nContent-Type: "
                                "application/json\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    for (size_t sent = 0; sent < request.size();) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      reply.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

TEST_F(ServiceTest, DeeplyNestedBodyIsRefusedAndTheServiceLivesOn) {
  start_healthy_service();
  // 24,000 levels: 48 KB, well under the body limit; each request runs on a thread of its own.
  const std::string body =
      R"({"state": )" + std::string(24000, '[') + std::string(24000, ']') + "}";
  for (const char* route : {"/status", "/brightness", "/command"}) {
    const std::string reply = post_raw(route, body);
    EXPECT_TRUE(reply.starts_with("HTTP/1.0 400")) << route << ": " << reply.substr(0, 200);
    EXPECT_TRUE(reply.ends_with(R"({"ok": false, "error": "bad json"})")) << route;
  }
  EXPECT_TRUE(health().has_value()) << service_log();
}

TEST_F(ServiceTest, SecondServiceLeavesTheFirstInCharge) {
  start_healthy_service();
  ChildProcess& second = start_service();
  EXPECT_EQ(second.wait(20s), 0);
  EXPECT_NE(service_log().find("TallyGlow Serial Service already running before lock. pid=" +
                               std::to_string(second.pid()) + " exiting."),
            std::string::npos);
  EXPECT_TRUE(health().has_value());
}

TEST_F(ServiceTest, TwoStartedTogetherLeaveExactlyOne) {
  ChildProcess& a = start_service();
  ChildProcess& b = start_service();
  ASSERT_TRUE(eventually([&] { return a.wait(0ms).has_value() || b.wait(0ms).has_value(); }));
  ChildProcess& loser = a.wait(0ms) ? a : b;
  ChildProcess& winner = a.wait(0ms) ? b : a;
  EXPECT_EQ(loser.wait(0ms), 0);
  EXPECT_FALSE(winner.wait(0ms).has_value());
  EXPECT_TRUE(eventually([] { return health().has_value(); }));
  EXPECT_EQ(read_text(home.paths().pid_path), std::to_string(winner.pid()));
}

TEST_F(ServiceTest, BusyPortMeansNoService) {
  const int squatter = ::socket(AF_INET, SOCK_STREAM, 0);
  // An earlier test's connections may linger in TIME_WAIT on this port.
  const int yes = 1;
  ::setsockopt(squatter, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // Listening but never answering: health probes time out, and the port stays taken even for a
  // socket with address reuse.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(18792);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(squatter, 16), 0);
  ChildProcess& service = start_service();
  EXPECT_EQ(service.wait(20s), 0);
  ::close(squatter);
  const std::string log = service_log();
  EXPECT_NE(log.find("Local status endpoint bind failed on 127.0.0.1:18792: "), std::string::npos)
      << log;
  EXPECT_NE(log.find("Local status endpoint unavailable, service exits before serial loop. pid="),
            std::string::npos);
  EXPECT_NE(
      app_log().find("[WARN] Service endpoint unavailable, service exits before serial loop."),
      std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(home.paths().pid_path));
}

TEST_F(ServiceTest, SigtermStopsCleanly) {
  ChildProcess& service = start_healthy_service();
  ASSERT_TRUE(light.wait_for_lines(4, kLineWait));
  EXPECT_EQ(read_text(home.paths().pid_path), std::to_string(service.pid()));
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(20s), 0);
  const std::string log = service_log();
  EXPECT_NE(log.find("[INFO] Received stop signal: 15\n"), std::string::npos);
  EXPECT_TRUE(log.ends_with("[INFO] TallyGlow Serial Service stopped.\n")) << log;
  EXPECT_FALSE(std::filesystem::exists(home.paths().pid_path));
  EXPECT_NE(app_log().find("Entering service mode. pid=" + std::to_string(service.pid())),
            std::string::npos);
}

TEST_F(ServiceTest, ShutdownRequestStopsTheService) {
  ChildProcess& service = start_healthy_service();
  EXPECT_EQ(post("/shutdown", Json::object())["message"], "shutting down");
  EXPECT_EQ(service.wait(20s), 0);
  EXPECT_FALSE(std::filesystem::exists(home.paths().pid_path));
}

TEST_F(ServiceTest, SwitchingToBleAndBackReopensTheLight) {
  start_healthy_service();
  ASSERT_TRUE(light.wait_for_lines(4, kLineWait));
  EXPECT_EQ(post("/transport", {{"mode", "ble"}})["transport_mode"], "ble");
  ASSERT_TRUE(eventually([] {
    const auto h = health();
    return h && h->at("ble_supported") == false && h->at("connected") == false;
  })) << service_log();
  EXPECT_NE(health()->at("last_error").get<std::string>().find("蓝牙"), std::string::npos);
  post("/transport", {{"mode", "serial"}});
  ASSERT_TRUE(light.wait_for_lines(8, kLineWait)) << service_log();
  EXPECT_EQ(texts_from(4), (Lines{"BRIGHTNESS:100", "BUZZER_VOLUME:100", "BUZZER:ON", "IDLE"}));
}

TEST_F(ServiceTest, UsageErrors) {
  const auto bad = run_app({"service", "--frobnicate"}, env());
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("usage: TallyGlow-Zidez service [-h] [--background]"), std::string::npos);
  const auto help = run_app({"service", "--help"}, env());
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("--background  Run without console logging"), std::string::npos);
}

}  // namespace
}  // namespace tallyglow::testing
