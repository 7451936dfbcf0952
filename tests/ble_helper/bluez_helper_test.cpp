// The BLE helper program against a mocked BlueZ on a private D-Bus bus: what the light service
// sees on the helper's standard output, and what reaches the light's characteristics.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "ble/ble_client.hpp"
#include "common/json.hpp"
#include "support/bluez_mock.hpp"
#include "support/child_process.hpp"
#include "support/piped_process.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"

namespace tallyglow::testing {
namespace {

using common::Json;
using namespace std::chrono_literals;

constexpr auto EVENT_TIMEOUT = std::chrono::milliseconds(20s);
const std::string LIGHT_A = "AA:BB:CC:DD:EE:01";
const std::string LIGHT_B = "AA:BB:CC:DD:EE:02";

Json light(const std::string& address, const std::string& name, int rssi,
           bool fail_command = false) {
  return {{"address", address},
          {"name", name},
          {"rssi", rssi},
          {"uuids", Json::array({ble::BLE_SERVICE_UUID})},
          {"fail_command", fail_command}};
}

std::optional<Json> event_of(const std::string& line) {
  auto parsed = common::parse_json(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

class BluezHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto python = dbusmock_python();
    if (!python) GTEST_SKIP() << "needs dbus-daemon and a Python 3 with python-dbusmock";
    mock_ = std::make_unique<BluezMock>(*python, home_.root());
  }

  void setup(const std::string& adapter, Json devices = Json::array()) {
    mock_->command({{"cmd", "setup"}, {"adapter", adapter}, {"devices", std::move(devices)}});
  }

  common::Env helper_env(const std::string& bus) {
    common::Env env = home_.env();
    env["DBUS_SYSTEM_BUS_ADDRESS"] = bus;
    env["TALLYGLOW_BLE_SCAN_SECONDS"] = "0.5";
    return env;
  }

  void start_helper(const std::string& address = "", std::string bus = "") {
    if (bus.empty()) bus = mock_->bus_address();
    helper_ = std::make_unique<PipedProcess>(
        std::vector<std::string>{TALLYGLOW_BLE_HELPER_EXE, "--name-prefix", "TallyGlow-Zidez",
                                 "--service-uuid", ble::BLE_SERVICE_UUID, "--address", address},
        helper_env(bus), home_.root() / "helper.err");
  }

  // The next event named `name` after the last one waited for (or after `from`).
  Json expect_event(const std::string& name, std::optional<size_t> from = std::nullopt) {
    const auto at = helper_->wait_for_line(
        [&](const std::string& line) {
          const auto event = event_of(line);
          return event && event->value("event", "") == name;
        },
        EVENT_TIMEOUT, from.value_or(next_));
    if (!at) {
      ADD_FAILURE() << "no \"" << name << "\" event; helper printed:\n" << printed();
      return Json::object();
    }
    next_ = *at + 1;
    return *event_of(helper_->lines()[*at]);
  }

  bool printed_event(const std::string& name) {
    for (const std::string& line : helper_->lines()) {
      const auto event = event_of(line);
      if (event && event->value("event", "") == name) return true;
    }
    return false;
  }

  std::string printed() {
    std::string text;
    for (const std::string& line : helper_->lines()) text += line + "\n";
    return text;
  }

  void act(const Json& action) { ASSERT_TRUE(helper_->write_line(common::to_line_json(action))); }

  int calls(const std::string& address, const std::string& method) {
    return mock_->command({{"cmd", "calls"}, {"address", address}, {"method", method}})
        .value("count", -1);
  }

  TempHome home_;
  std::unique_ptr<BluezMock> mock_;
  std::unique_ptr<PipedProcess> helper_;
  size_t next_ = 0;
};

TEST_F(BluezHelperTest, OneLightIsConnectedAndRelaysLinesBothWays) {
  setup("on", Json::array({light(LIGHT_A, "TallyGlow-Zidez-7", -60)}));
  start_helper();
  const Json ready = expect_event("ready");
  EXPECT_EQ(ready["service_uuid"], ble::BLE_SERVICE_UUID);
  EXPECT_EQ(ready["name_prefix"], "TallyGlow-Zidez");
  EXPECT_EQ(expect_event("scan_result")["count"], 1);
  const Json connected = expect_event("connected");
  EXPECT_EQ(connected["address"], LIGHT_A);
  EXPECT_EQ(connected["name"], "TallyGlow-Zidez-7");

  act({{"line", "IDLE"}, {"action", "write"}});
  EXPECT_EQ(expect_event("sent")["line"], "IDLE");
  const Json writes = mock_->command({{"cmd", "writes"}, {"address", LIGHT_A}})["writes"];
  EXPECT_EQ(writes, Json::array({{{"type", "command"}, {"value", "IDLE\n"}}}));

  // The light's notifications arrive once the helper subscribed; keep notifying until it has.
  ASSERT_TRUE(eventually([&] {
    mock_->command({{"cmd", "notify"}, {"address", LIGHT_A}, {"data", "a\r\nb\n"}});
    return printed_event("notify");
  }));
  EXPECT_EQ(expect_event("notify")["line"], "a");
  EXPECT_EQ(expect_event("notify")["line"], "b");
}

TEST_F(BluezHelperTest, TwoLightsWaitForTheUsersChoiceStrongestFirst) {
  setup("on", Json::array({light(LIGHT_A, "TallyGlow-Zidez-1", -70),
                           light(LIGHT_B, "tallyglow-zidez-2", -50)}));
  start_helper();
  const Json candidates = expect_event("selection_required")["candidates"];
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0]["address"], LIGHT_B);
  EXPECT_EQ(candidates[0]["rssi"], -50);
  EXPECT_EQ(candidates[1]["address"], LIGHT_A);
  EXPECT_FALSE(printed_event("not_found"));
  EXPECT_EQ(calls(LIGHT_A, "Connect") + calls(LIGHT_B, "Connect"), 0);

  act({{"address", LIGHT_A}, {"action", "select"}});
  EXPECT_EQ(expect_event("connected")["address"], LIGHT_A);
  EXPECT_EQ(calls(LIGHT_B, "Connect"), 0);
}

TEST_F(BluezHelperTest, AnAbsentBoundLightIsNotReplacedByAScan) {
  setup("on", Json::array({light(LIGHT_A, "TallyGlow-Zidez-1", -40)}));
  start_helper("11:22:33:44:55:66");
  expect_event("not_found");
  expect_event("not_found");  // and again after the pause
  EXPECT_FALSE(printed_event("scan_result")) << printed();
  EXPECT_FALSE(printed_event("connected"));
  EXPECT_EQ(calls(LIGHT_A, "Connect"), 0);
}

TEST_F(BluezHelperTest, AWriteRefusedWithoutResponseIsSentWithResponse) {
  setup("on", Json::array({light(LIGHT_A, "TallyGlow-Zidez-1", -40, true)}));
  start_helper(LIGHT_A);
  expect_event("connected");
  act({{"line", "BRIGHTNESS:80"}, {"action", "write"}});
  EXPECT_EQ(expect_event("sent")["line"], "BRIGHTNESS:80");
  EXPECT_FALSE(printed_event("disconnected"));
  const Json writes = mock_->command({{"cmd", "writes"}, {"address", LIGHT_A}})["writes"];
  EXPECT_EQ(writes, Json::array({{{"type", "command"}, {"value", "BRIGHTNESS:80\n"}},
                                 {{"type", "request"}, {"value", "BRIGHTNESS:80\n"}}}));
}

TEST_F(BluezHelperTest, RescanWhileConnectedDisconnectsAndConnectsAgain) {
  setup("on", Json::array({light(LIGHT_A, "TallyGlow-Zidez-1", -40)}));
  start_helper();
  expect_event("connected");
  act({{"action", "rescan"}});
  expect_event("rescan");
  EXPECT_EQ(expect_event("connected")["address"], LIGHT_A);
  EXPECT_EQ(calls(LIGHT_A, "Disconnect"), 1);
  EXPECT_EQ(calls(LIGHT_A, "Connect"), 2);
  EXPECT_FALSE(printed_event("disconnected"));
}

TEST_F(BluezHelperTest, ALostLinkIsReportedAndTakenUpAgain) {
  setup("on", Json::array({light(LIGHT_A, "TallyGlow-Zidez-1", -40)}));
  start_helper();
  expect_event("connected");
  mock_->command({{"cmd", "drop"}, {"address", LIGHT_A}});
  EXPECT_FALSE(expect_event("disconnected").value("error", "").empty());
  EXPECT_EQ(expect_event("connected")["address"], LIGHT_A);
}

TEST_F(BluezHelperTest, UnusableBluetoothIsFatalWithAMessageTheUserCanActOn) {
  struct Case {
    const char* adapter;
    const char* message;
  };
  for (const Case& c : {Case{"none", "未找到蓝牙适配器"}, Case{"off", "蓝牙已关闭"}}) {
    SCOPED_TRACE(c.adapter);
    mock_.reset();
    mock_ = std::make_unique<BluezMock>(*dbusmock_python(), home_.root());
    setup(c.adapter);
    start_helper();
    next_ = 0;
    EXPECT_NE(expect_event("fatal").value("message", "").find(c.message), std::string::npos);
    helper_.reset();
  }
}

TEST_F(BluezHelperTest, StopsPromptlyOnEndOfInputStopAndSignals) {
  setup("on", Json::array({light(LIGHT_A, "TallyGlow-Zidez-1", -40)}));
  for (const std::string how : {"eof", "stop", "sigterm", "sigint"}) {
    SCOPED_TRACE(how);
    start_helper();
    next_ = 0;
    expect_event("connected");
    if (how == "eof") helper_->close_stdin();
    if (how == "stop") act({{"action", "stop"}});
    if (how == "sigterm") helper_->signal(SIGTERM);
    if (how == "sigint") helper_->signal(SIGINT);
    EXPECT_EQ(helper_->wait(5s), 0);
    helper_.reset();
  }
  EXPECT_EQ(calls(LIGHT_A, "Disconnect"), 4);
}

TEST_F(BluezHelperTest, GarbageOnStandardInputIsIgnored) {
  setup("on", Json::array({light(LIGHT_A, "TallyGlow-Zidez-1", -40)}));
  start_helper();
  act({{"action", "write"}});
  act({{"action", "select"}, {"address", Json::array()}});
  act(Json::array({1, 2}));
  ASSERT_TRUE(helper_->write_line("not json at all \xff"));
  ASSERT_TRUE(helper_->write_line(std::string(200000, '[')));
  ASSERT_TRUE(helper_->write_line(std::string(1000, '[') + std::string(1000, ']')));
  expect_event("connected");
  act({{"line", "IDLE"}, {"action", "write"}});
  EXPECT_EQ(expect_event("sent")["line"], "IDLE");
}

// A bus that takes the connection and then never answers: the helper reports Bluetooth as
// unusable instead of hanging, and still ends at once when told to.
TEST_F(BluezHelperTest, ASilentBusIsFatalAndDoesNotHoldTheHelper) {
  const std::string path = (home_.root() / "silent.sock").string();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  start_helper("", "unix:path=" + path);
  expect_event("ready");
  EXPECT_NE(expect_event("fatal").value("message", "").find("D-Bus"), std::string::npos);
  helper_->close_stdin();
  EXPECT_EQ(helper_->wait(5s), 0);
  ::close(listener);
}

TEST(BluezHelperCommandLine, MissingOrUnknownOptionsAreRefused) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{},
        {"--name-prefix", "x", "--service-uuid", "y"},
        {"--name-prefix", "x", "--service-uuid", "y", "--address"},
        {"--name-prefix", "x", "--service-uuid", "y", "--address", "", "--verbose"}}) {
    std::vector<std::string> argv{TALLYGLOW_BLE_HELPER_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProcessResult result = run_process(argv, {});
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_NE(result.err.find("usage:"), std::string::npos);
    EXPECT_EQ(result.out, "");
  }
}

}  // namespace
}  // namespace tallyglow::testing
