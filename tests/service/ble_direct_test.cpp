/*
 * Drives the in-process BLE connection loop on a worker thread against a fake radio, and checks
 * what it writes, stores and logs. Rig installs a client loader that builds FakeBleClient objects
 * over its radio and a log sink that collects lines under log_mutex, then sets the mode to "ble".
 * Its destructor requests a stop, joins the worker and clears both hooks. Once the loop runs,
 * tests read the radio through with() and poll with eventually, because the loop runs
 * concurrently. The cases cover a single match being bound, several matches awaiting the user, an
 * absent bound device, rescans, recovery after failures, the switch to serial, and a missing
 * loader.
 */
#include "service/ble_direct.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/ble_binding.hpp"
#include "service/ble_worker.hpp"
#include "service/config_file.hpp"
#include "service/service_log.hpp"
#include "service/shared_state.hpp"
#include "support/fake_ble_client.hpp"
#include "support/temp_home.hpp"

namespace tallyglow::service {
namespace {
using testing::ble_device;
using testing::FakeBleClient;
using testing::FakeBleRadio;
using Lines = std::vector<std::string>;

const std::string A = "AA:BB:CC:DD:EE:01";
const std::string B = "AA:BB:CC:DD:EE:02";

// The in-process loop on a worker thread against a fake radio, in a temporary home, with the
// service log captured.
struct Rig {
  testing::TempHome home;
  SharedState state;
  std::shared_ptr<FakeBleRadio> radio = std::make_shared<FakeBleRadio>();
  std::mutex log_mutex;
  Lines log;
  std::thread worker;
  // Written by the worker under log_mutex, so readers must take the same lock, as the switch test
  // does.
  bool worker_done = false;

  Rig() {
    // `radio = radio` copies the shared pointer into the loader, so every client it builds works
    // on this Rig's radio.
    set_ble_client_loader([radio = radio] { return std::make_unique<FakeBleClient>(radio); });
    set_service_log_sink([this](const std::string& level, const std::string& message) {
      std::lock_guard lock(log_mutex);
      log.push_back(level + " " + message);
    });
    state.set_transport_mode("ble");
  }
  ~Rig() {
    // The stop request must come before the join, or the join would wait on a loop that never
    // ends.
    state.request_stop();
    if (worker.joinable()) worker.join();
    // The hooks are cleared only after the join, so no callback reaches this Rig once it is
    // destroyed.
    set_service_log_sink({});
    set_ble_client_loader({});
  }

  void start(double retry_seconds = 0.05) {
    worker = std::thread([this, retry_seconds] {
      // retry_seconds sets the pause between attempts; the default of 0.05 keeps retries quick in
      // tests.
      ble_connection_loop(state, retry_seconds);
      std::lock_guard lock(log_mutex);
      worker_done = true;
    });
  }
  // Waits up to five seconds for `condition`.
  static bool eventually(const std::function<bool()>& condition) {
    // A five-second ceiling polled every 5 ms. It returns false instead of failing, so callers
    // wrap it in ASSERT_TRUE.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  Json field(const char* name) { return state.snapshot().at(name); }
  bool connected() { return field("connected") == true; }
  size_t connects() {
    return radio->with([](FakeBleRadio& r) { return r.connects.size(); });
  }
  Lines writes() {
    return radio->with([](FakeBleRadio& r) {
      Lines lines;
      for (const auto& write : r.writes) lines.push_back(write.bytes);
      return lines;
    });
  }
  bool logged(const std::string& record) {
    std::lock_guard lock(log_mutex);
    return std::find(log.begin(), log.end(), record) != log.end();
  }
};

// Inheriting Rig gives each test a fresh rig that is built before the test body and torn down
// after it.
class BleDirect : public ::testing::Test, protected Rig {};

TEST_F(BleDirect, OneLightIsConnectedBoundAndGetsTheSettingsThenTheState) {
  state.set_brightness(80);
  state.set_buzzer(Json(true), Json(60));
  radio->scan_result = {ble_device("aa:bb:cc:dd:ee:07", "TallyGlow-Zidez 7", -61)};
  start();
  // Four writes are expected: brightness, buzzer volume, buzzer on or off, and then the state, as
  // the next check pins down.
  ASSERT_TRUE(eventually([&] { return writes().size() == 4; }));
  EXPECT_EQ(writes(), (Lines{"BRIGHTNESS:80\n", "BUZZER_VOLUME:60\n", "BUZZER:ON\n", "IDLE\n"}));
  EXPECT_TRUE(connected());
  EXPECT_EQ(field("ble_device_name"), "TallyGlow-Zidez 7");
  const Json config = read_config();
  EXPECT_EQ(config.value("ble_device_address", ""), "aa:bb:cc:dd:ee:07");
  EXPECT_EQ(config.value("ble_device_name", ""), "TallyGlow-Zidez 7");
  EXPECT_TRUE(logged("INFO BLE scan matched: name=TallyGlow-Zidez 7 address=aa:bb:cc:dd:ee:07 "
                     "rssi=-61"));
  EXPECT_TRUE(logged("INFO In-process BLE connected to TallyGlow-Zidez 7 (aa:bb:cc:dd:ee:07)."));

  // A new state goes out alone; the light's notifications reach the log line by line.
  state.set_desired_state(Json("THINKING"));
  ASSERT_TRUE(eventually([&] { return writes().size() == 5; }));
  EXPECT_EQ(writes().back(), "THINKING\n");
  // The handler is copied out and called outside with(), acting as a notification from the light.
  // One call carrying both CRLF and LF endings must yield two log lines.
  auto handler = radio->with([](FakeBleRadio& r) { return r.notify_handler; });
  ASSERT_TRUE(handler);
  handler("boot ok\r\nready\n");
  EXPECT_TRUE(logged("INFO [ESP32-BLE] boot ok"));
  EXPECT_TRUE(logged("INFO [ESP32-BLE] ready"));
  // Switching to "ble" asked for a rescan; the first search answered it, so the link stayed.
  EXPECT_EQ(connects(), 1u);
}

TEST_F(BleDirect, TwoLightsWaitForTheUserAndNothingIsConnected) {
  radio->scan_result = {ble_device(A, "TallyGlow-Zidez-1", -70),
                        ble_device(B, "TallyGlow-Zidez-2", -50)};
  start();
  // Waiting for a second scan shows the loop searched again instead of connecting when two devices
  // matched.
  ASSERT_TRUE(eventually([&] {
    return radio->with([](FakeBleRadio& r) { return r.scans.size() >= 2; });
  }));
  const Json snapshot = state.snapshot();
  EXPECT_EQ(snapshot.at("selection_required"), true);
  EXPECT_EQ(snapshot.at("last_error"), BLE_SELECTION_MESSAGE);
  ASSERT_EQ(snapshot.at("device_candidates").size(), 2u);
  // B (-50) is listed before A (-70), so the candidate list does not keep the scan order.
  EXPECT_EQ(snapshot.at("device_candidates")[0].at("address"), B);
  EXPECT_EQ(connects(), 0u);
  EXPECT_TRUE(logged("WARNING Multiple BLE devices found; waiting for user selection."));

  // The user's pick binds the device; the next search looks only for it and connects.
  radio->with([&](FakeBleRadio& r) { return r.by_address = r.scan_result, 0; });
  save_ble_binding(state, A);
  ASSERT_TRUE(eventually([&] { return connected(); }));
  EXPECT_EQ(field("ble_device_address"), A);
  EXPECT_EQ(connects(), 1u);
}

TEST_F(BleDirect, AbsentBoundDeviceIsRetriedWithoutAScan) {
  // A is bound in advance while only B is in range. The loop must look A up by address, never
  // scan, and never fall back to B.
  save_ble_address(A, "TallyGlow-Zidez-1");
  radio->scan_result = {ble_device(B, "TallyGlow-Zidez-2", -40)};
  start();
  ASSERT_TRUE(eventually([&] {
    return radio->with([](FakeBleRadio& r) { return r.lookups.size() >= 2; });
  }));
  EXPECT_EQ(field("last_error"), BLE_NOT_FOUND_MESSAGE);
  EXPECT_EQ(field("ble_supported"), true);
  EXPECT_TRUE(radio->with([](FakeBleRadio& r) { return r.scans.empty(); }));
  EXPECT_EQ(connects(), 0u);
  EXPECT_TRUE(logged("WARNING BLE bound device not found: " + A +
                     "; refusing automatic fallback to another device."));
}

TEST_F(BleDirect, RescanWhileConnectedDropsTheLinkAndSearchesTheBoundAddressAtOnce) {
  radio->scan_result = {ble_device(A, "TallyGlow-Zidez-1", -60)};
  radio->by_address = radio->scan_result;
  start();
  ASSERT_TRUE(eventually([&] { return writes().size() == 4; }));
  state.request_rescan();
  // Eight writes means the four-line sequence went out again over a new link. The record then
  // shows a second connect to A found by one lookup, no extra scan, and a single link still open.
  ASSERT_TRUE(eventually([&] { return writes().size() == 8; }));
  radio->with([&](FakeBleRadio& r) {
    EXPECT_EQ(r.connects, (Lines{A, A}));
    EXPECT_EQ(r.lookups, Lines{A});
    EXPECT_EQ(r.scans.size(), 1u);
    EXPECT_EQ(r.open_links, 1);
    return 0;
  });
}

TEST(BleDirectFailures, AreReportedAndTheLinkIsBuiltAgain) {
  struct Case {
    const char* what;
    std::function<void(FakeBleRadio&)> break_it;
    bool after_connect;
    std::string error;
  };
  // Each case breaks the radio before start or after connecting, waits for the warning, repairs
  // the radio, and expects a new link that has been sent IDLE again.
  const Case cases[] = {
      {"connect fails", [](FakeBleRadio& r) { r.connect_fails = true; }, false,
       "connection timed out"},
      {"both writes fail",
       [](FakeBleRadio& r) {
         // With one failure of each write kind, the reported error is the one from the write with
         // response.
         r.failing_writes_without_response = 1;
         r.failing_writes_with_response = 1;
       },
       false, "write with response failed"},
      {"link lost", [](FakeBleRadio& r) { r.link_up = false; }, true, "BLE client disconnected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own Rig with its own radio, state and home, and its destructor stops and
    // joins before the next case begins.
    Rig rig;
    rig.radio->scan_result = {ble_device(A, "TallyGlow-Zidez-1", -60)};
    rig.radio->by_address = rig.radio->scan_result;
    const auto break_it = [&] {
      rig.radio->with([&](FakeBleRadio& r) { return c.break_it(r), 0; });
    };
    if (!c.after_connect) break_it();
    rig.start();
    if (c.after_connect) {
      ASSERT_TRUE(Rig::eventually([&] { return rig.connected(); }));
      break_it();
    }
    const std::string message = "蓝牙连接中断：" + c.error;
    // The log keeps the report; last_error holds it only until the next link is up.
    ASSERT_TRUE(Rig::eventually([&] { return rig.logged("WARNING " + message); }));
    // Repairing the radio lets the loop's next attempt succeed.
    rig.radio->with([](FakeBleRadio& r) { return r.connect_fails = false, r.link_up = true; });
    // Connected again, and the new link got the state once more.
    ASSERT_TRUE(Rig::eventually(
        [&] { return rig.connected() && rig.field("last_sent_state") == "IDLE"; }));
  }
}

TEST(BleDirectSwitch, ToSerialEndsTheLoopWithinOneTickAndClosesTheLink) {
  // While connected, and while pausing (for a minute here) after a search that found nothing.
  for (const bool light_in_range : {true, false}) {
    SCOPED_TRACE(light_in_range);
    Rig rig;
    if (light_in_range) rig.radio->scan_result = {ble_device(A, "TallyGlow-Zidez-1", -60)};
    rig.start(60.0);
    ASSERT_TRUE(Rig::eventually([&] {
      return light_in_range ? rig.writes().size() == 4
                            : rig.field("last_error") == BLE_NOT_FOUND_MESSAGE;
    }));
    rig.state.set_transport_mode("serial");
    const auto switched = std::chrono::steady_clock::now();
    ASSERT_TRUE(Rig::eventually([&] {
      std::lock_guard lock(rig.log_mutex);
      return rig.worker_done;
    }));
    // The time from the switch to the loop returning must stay under BLE_LOOP_TICK_SECONDS.
    EXPECT_LT(std::chrono::steady_clock::now() - switched,
              std::chrono::duration<double>(BLE_LOOP_TICK_SECONDS));
    // Ending the loop must leave no link open.
    EXPECT_EQ(rig.radio->with([](FakeBleRadio& r) { return r.open_links; }), 0);
  }
}

TEST_F(BleDirect, ThisProgramsOwnClientIsUnavailable) {
  // With the loader cleared there is no client, so the loop throws BleUnavailable after recording
  // the reason and marking BLE unsupported.
  set_ble_client_loader({});
  EXPECT_THROW(ble_connection_loop(state), ble::BleUnavailable);
  const std::string reason =
      "Bluetooth is not available inside this program: it reaches Bluetooth only through its BLE "
      "helper program TallyGlow-Zidez-BLE-Helper";
  EXPECT_EQ(field("last_error"), "蓝牙运行库不可用：" + reason);
  EXPECT_EQ(field("ble_supported"), false);

  // ble_worker returns normally on the same failure and reports it under a different prefix,
  // leaving connected false.
  ble_worker(state, 0);
  EXPECT_EQ(field("last_error"), "蓝牙连接失败：" + reason);
  EXPECT_EQ(field("ble_supported"), false);
  EXPECT_EQ(field("connected"), false);

  // A loader that hands back nothing is no client either.
  set_ble_client_loader([] { return std::unique_ptr<ble::BleClient>(); });
  EXPECT_THROW(ble_connection_loop(state), ble::BleUnavailable);
}

}  // namespace
}  // namespace tallyglow::service
