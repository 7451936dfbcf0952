// The light service in BLE mode with the real BLE helper program beside it, against a mocked
// BlueZ on a private D-Bus bus; and back to the simulated USB light.
#include <gtest/gtest.h>

#include <memory>

#include "ble/ble_client.hpp"
#include "common/http_client.hpp"
#include "support/bluez_mock.hpp"
#include "support/child_process.hpp"
#include "support/light_simulator.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"

namespace tallyglow::testing {
namespace {
using namespace std::chrono_literals;
using common::Json;
using Lines = std::vector<std::string>;

// Address of the one device the BlueZ setup advertises. The test reads the BLE writes made to it
// and looks for it in config.json once the light is bound.
const std::string LIGHT = "AA:BB:CC:DD:EE:07";

// Sends JSON to the service's fixed local port with a 5-second timeout. Errors are not caught, so
// a failed request fails the test.
Json post(const std::string& path, const Json& body) {
  return common::request_json("http://127.0.0.1:18792" + path, body, "POST", 5.0);
}

// Any request error becomes nullopt, so a service that is not listening reads as empty instead of
// throwing.
std::optional<Json> health() {
  try {
    return common::request_json("http://127.0.0.1:18792/health", std::nullopt, "GET", 1.0);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The service talks to the BLE light only over the private bus, and to the USB light only through
// the ports file. A 0.5-second scan keeps the BLE search short.
TEST(BleHelperEndToEnd, StatusReachesTheBleLightAndSerialTakesOverAgain) {
  const auto python = dbusmock_python();
  if (!python) GTEST_SKIP() << "needs dbus-daemon and a Python 3 with python-dbusmock";
  TempHome home;
  LightSimulator usb_light{home.root() / "light"};
  BluezMock bluez(*python, home.root());
  bluez.command({{"cmd", "setup"},
                 {"adapter", "on"},
                 {"devices", Json::array({{{"address", LIGHT},
                                           {"name", "TallyGlow-Zidez-7"},
                                           {"rssi", -55},
                                           {"uuids", Json::array({ble::BLE_SERVICE_UUID})}}})}});
  common::Env env = home.env();
  env["TALLYGLOW_SERIAL_PORTS_FILE"] = usb_light.ports_file().string();
  env["DBUS_SYSTEM_BUS_ADDRESS"] = bluez.bus_address();
  env["TALLYGLOW_BLE_SCAN_SECONDS"] = "0.5";
  ChildProcess service({app_path(), "service", "--background"}, env, home.root() / "service");
  const auto service_log = [&] { return read_text(home.paths().service_log_path); };
  // Waits for the USB light's first four lines, which shows the service started in serial mode
  // before the switch to BLE.
  ASSERT_TRUE(usb_light.wait_for_lines(4, 20s)) << service_log();

  const auto ble_lines = [&] {
    Lines lines;
    const Json reply = bluez.command({{"cmd", "writes"}, {"address", LIGHT}});
    for (const Json& write : reply["writes"]) {
      lines.push_back(write["value"].get<std::string>());
    }
    return lines;
  };
  EXPECT_EQ(post("/transport", {{"mode", "ble"}})["transport_mode"], "ble");
  // The BLE writes build up over time, so the test waits for four before checking exactly which
  // four arrived.
  ASSERT_TRUE(eventually([&] { return ble_lines().size() >= 4; }, 30s)) << service_log();
  EXPECT_EQ(ble_lines(),
            (Lines{"BRIGHTNESS:100\n", "BUZZER_VOLUME:100\n", "BUZZER:ON\n", "IDLE\n"}));
  const auto h = health();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->at("connected"), true);
  EXPECT_NE(read_text(home.paths().config_path).find(LIGHT), std::string::npos)
      << "the light is bound";

  post("/status", {{"state", "THINKING"}, {"source", "codex"}});
  ASSERT_TRUE(eventually([&] { return ble_lines().size() >= 5; }, 20s)) << service_log();
  // A status post becomes the fifth BLE write, after the four from connecting.
  EXPECT_EQ(ble_lines().at(4), "THINKING\n");

  post("/transport", {{"mode", "serial"}});
  ASSERT_TRUE(usb_light.wait_for_line("THINKING", 20s)) << service_log();
  // Switching back to serial resends the current state, THINKING, to the USB light.
  EXPECT_EQ(usb_light.texts().back(), "THINKING");
}

}  // namespace
}  // namespace tallyglow::testing
