/*
 * Tests SharedState, the store that sits between the HTTP-side setters and the transport worker.
 * For each setting, the state and a raw command, there is a should_send/mark_sent pair. flush
 * plays the worker: it sends each pending value in a fixed order and marks it sent. post_state
 * plays the status endpoint. The clock is the member now, which the tests advance to drive the
 * time-based device status and the event-log window. A temporary home gives each test its own
 * config file, which some setters write.
 */
#include "service/shared_state.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "service/config_file.hpp"
#include "service/vocabulary.hpp"
#include "support/temp_home.hpp"

namespace tallyglow::service {
namespace {

// A shared state with a clock the test moves, and a tiny stand-in for the transport worker that
// writes every pending item in the light's fixed order and records the lines.
class SharedStateTest : public ::testing::Test {
 protected:
  testing::TempHome home;
  double now = 1000.0;
  SharedState state{[this] { return now; }};
  // Aggregate order puts vid 0x303A and pid 0x1001 last. The snapshot reports them as "303A" and
  // "1001".
  const SerialPortInfo board{
      "/dev/ttyACM0", "USB JTAG/serial debug unit", "Espressif", "", "", "", 0x303A, 0x1001};

  // The order of the lines is fixed: brightness, buzzer volume, buzzer on/off, state, raw command.
  // The tests compare exact sequences, so this order matters.
  std::vector<std::string> flush() {
    std::vector<std::string> lines;
    // Marking the value sent right after it is taken keeps the next flush from sending it again
    // unless it changes.
    if (auto [send, value] = state.should_send_brightness(); send) {
      lines.push_back("BRIGHTNESS:" + std::to_string(value));
      state.mark_sent_brightness(value);
    }
    if (auto [send, value] = state.should_send_buzzer_volume(); send) {
      lines.push_back("BUZZER_VOLUME:" + std::to_string(value));
      state.mark_sent_buzzer_volume(value);
    }
    if (auto [send, value] = state.should_send_buzzer_enabled(); send) {
      lines.push_back(value ? "BUZZER:ON" : "BUZZER:OFF");
      state.mark_sent_buzzer_enabled(value);
    }
    if (auto [send, value] = state.should_send_state(); send) {
      lines.push_back(value);
      state.mark_sent_state(value);
    }
    if (auto [send, value] = state.should_send_raw_command(); send) {
      lines.push_back(value);
      state.mark_sent_raw_command(value);
    }
    return lines;
  }

  // What POST /status does with a state.
  void post_state(const std::string& name) {
    const std::string accepted = state.set_desired_state(name);
    // The sound is queued as a raw command, which is why it follows the state line in flush.
    if (auto sound = state.queue_sound_for_state(accepted)) state.queue_raw_command(*sound);
  }
};

using Lines = std::vector<std::string>;

TEST_F(SharedStateTest, NewLinkGetsEverySettingThenTheStateOnce) {
  state.mark_connected(board);
  // The defaults are 100, 100, ON and IDLE, and a new link receives all four.
  EXPECT_EQ(flush(), (Lines{"BRIGHTNESS:100", "BUZZER_VOLUME:100", "BUZZER:ON", "IDLE"}));
  post_state("THINKING");
  EXPECT_EQ(flush(), (Lines{"THINKING", "SOUND:OFF:once"}));
  post_state("THINKING");
  // Posting the state that is already sent queues neither the state nor its sound.
  EXPECT_EQ(flush(), Lines{});
  state.mark_disconnected("gone");
  state.mark_connected(board);
  post_state("THINKING");  // the sound is queued again after a reconnect
  // A reconnect resends every setting, and the repeated THINKING now brings its state line and
  // sound again.
  EXPECT_EQ(flush(), (Lines{"BRIGHTNESS:100", "BUZZER_VOLUME:100", "BUZZER:ON", "THINKING",
                            "SOUND:OFF:once"}));
}

TEST_F(SharedStateTest, StatesWhileDisconnectedSendOnlyTheLatestWithItsSound) {
  post_state("THINKING");
  post_state("BUSY");
  state.mark_connected(board);
  // Only the latest state posted while disconnected is sent, with that state's sound. THINKING's
  // sound is dropped with it.
  EXPECT_EQ(flush(),
            (Lines{"BRIGHTNESS:100", "BUZZER_VOLUME:100", "BUZZER:ON", "BUSY", "SOUND:OFF:once"}));
  post_state("done");
  // "done" is accepted as SUCCESS, and its sound is UP.
  EXPECT_EQ(flush(), (Lines{"SUCCESS", "SOUND:UP:once"}));
}

TEST_F(SharedStateTest, RawCommandsReplaceEachOtherAndCarrySettings) {
  state.mark_connected(board);
  flush();
  state.queue_raw_command("LED:1");
  // A second raw command replaces the first before it is sent, and it is trimmed.
  EXPECT_EQ(state.queue_raw_command("  LED:2 "), "LED:2");
  EXPECT_EQ(flush(), Lines{"LED:2"});

  state.queue_raw_command("BUZZER:off");  // buzzer on: the setting line, then the raw text
  // BUZZER:off is also read as a setting change: it is saved to the config as false, and the
  // setting line goes out before the raw text.
  EXPECT_EQ(flush(), (Lines{"BUZZER:OFF", "BUZZER:off"}));
  EXPECT_EQ(read_config()["buzzer_enabled"], false);
  state.queue_raw_command("BUZZER:off");  // already off: the raw text alone
  EXPECT_EQ(flush(), Lines{"BUZZER:off"});

  // A value that cannot be parsed changes no setting, but the raw text is still sent.
  state.queue_raw_command("BRIGHTNESS:abc");  // a rejected value is still passed on unchanged
  EXPECT_EQ(flush(), Lines{"BRIGHTNESS:abc"});
  EXPECT_THROW(state.queue_raw_command("   "), ValidationError);
}

TEST_F(SharedStateTest, CommandQueuedDuringAWriteIsNotLost) {
  state.queue_raw_command("FIRST");
  const auto [send, first] = state.should_send_raw_command();
  state.queue_raw_command("SECOND");  // arrives while FIRST is being written
  // Marking FIRST sent does not clear SECOND, which was queued during the write, because only the
  // value that was written counts as sent.
  state.mark_sent_raw_command(first);
  EXPECT_EQ(state.should_send_raw_command(), (SendDecision<std::string>{true, "SECOND"}));
}

TEST_F(SharedStateTest, SameTransportOnlyRequestsARescan) {
  state.mark_connected(board);
  flush();
  state.consume_rescan_requested();
  // "usb" means serial, the current mode. The generation stays 0, the link stays connected,
  // nothing is resent, and only a one-shot rescan request is raised.
  EXPECT_EQ(state.set_transport_mode("usb"), "serial");
  EXPECT_EQ(state.get_transport_generation(), 0);
  EXPECT_TRUE(state.snapshot()["connected"]);
  EXPECT_EQ(flush(), Lines{});
  EXPECT_TRUE(state.consume_rescan_requested());
  EXPECT_FALSE(state.consume_rescan_requested());

  EXPECT_EQ(state.set_transport_mode("ble"), "ble");
  // A real switch bumps the generation, drops the connection, forgets the last sent state and
  // saves the mode to the config.
  EXPECT_EQ(state.get_transport_generation(), 1);
  const Json s = state.snapshot();
  EXPECT_EQ(s["connected"], false);
  EXPECT_EQ(s["device_status"], "scanning");
  EXPECT_EQ(s["last_sent_state"], "");
  EXPECT_EQ(read_config()["transport_mode"], "ble");
}

TEST_F(SharedStateTest, EventLogWindow) {
  // Within one second the same event is suppressed. At three seconds it is logged again.
  EXPECT_TRUE(state.should_log_event("cursor", "BUSY"));
  now += 1;
  EXPECT_FALSE(state.should_log_event("cursor", "BUSY"));
  now += 2;  // 3 s after the logged one: the suppressed call did not move the window
  EXPECT_TRUE(state.should_log_event("cursor", "BUSY"));
  EXPECT_TRUE(state.should_log_event("claude_code", "BUSY"));
  // An event from another source came in between, so the same event is logged again at the same
  // instant.
  EXPECT_TRUE(state.should_log_event("cursor", "BUSY"));
}

TEST_F(SharedStateTest, DeviceStatusFollowsTheClock) {
  const auto status = [&] { return state.snapshot()["device_status"].get<std::string>(); };
  now += 12;
  state.mark_searching();
  // 12 seconds after start the status is still scanning. By 12.5 seconds it is disconnected.
  EXPECT_EQ(status(), "scanning");
  now += 0.5;
  state.mark_searching();
  EXPECT_EQ(status(), "disconnected");

  state.mark_connected(board);
  EXPECT_EQ(status(), "connected");
  state.mark_searching();
  // While connected, searching does not change the status.
  EXPECT_EQ(status(), "connected");
  state.mark_disconnected("Serial connection lost: x");
  now += 20;
  state.mark_searching();
  // 20 seconds after a lost connection the status is reconnecting. At 21 seconds it is
  // disconnected. A rescan request brings back reconnecting.
  EXPECT_EQ(status(), "reconnecting");
  now += 1;
  state.mark_searching();
  EXPECT_EQ(status(), "disconnected");
  state.request_rescan();
  EXPECT_EQ(status(), "reconnecting");

  state.set_device_candidates(Json::array({Json{{"id", "a"}}, Json{{"id", "b"}}}));
  // Two candidates mean the status is selection_required, with the default message as last_error.
  // Clearing them returns to scanning with an empty error.
  EXPECT_EQ(status(), "selection_required");
  EXPECT_EQ(state.snapshot()["last_error"], DEFAULT_SELECTION_MESSAGE);
  state.clear_device_candidates();
  EXPECT_EQ(status(), "scanning");
  EXPECT_EQ(state.snapshot()["last_error"], "");
}

TEST_F(SharedStateTest, FreshSnapshotInOrder) {
  const Json s = state.snapshot();
  std::vector<std::string> keys;
  for (const auto& [key, value] : s.items()) keys.push_back(key);
  // The snapshot keeps this key order, which appears in its serialized form.
  EXPECT_EQ(keys, (std::vector<std::string>{"connected",
                                            "device_status",
                                            "desired_state",
                                            "last_sent_state",
                                            "current_state",
                                            "brightness_percent",
                                            "last_sent_brightness",
                                            "buzzer_enabled",
                                            "last_sent_buzzer_enabled",
                                            "buzzer_volume_percent",
                                            "sound_bindings",
                                            "last_sent_buzzer_volume",
                                            "last_raw_command",
                                            "transport_mode",
                                            "ble_supported",
                                            "ble_device_name",
                                            "ble_device_address",
                                            "port_name",
                                            "port_description",
                                            "port_vid",
                                            "port_pid",
                                            "last_error",
                                            "updated_at",
                                            "stop_requested",
                                            "log_path",
                                            "pid_path",
                                            "device_candidates",
                                            "selection_required"}));
  for (const char* key : {"last_sent_state", "last_sent_brightness", "last_sent_buzzer_enabled",
                          "last_sent_buzzer_volume"}) {
    // The last-sent fields start as empty strings, not null or zero.
    EXPECT_EQ(s[key], "") << key;
  }
  EXPECT_TRUE(s["ble_supported"].is_null());
  // updated_at comes from the injected clock.
  EXPECT_EQ(s["updated_at"], 1000.0);
  EXPECT_EQ(s["pid_path"], home.paths().pid_path.string());

  state.mark_connected(board);
  EXPECT_EQ(state.snapshot()["port_vid"], "303A");
  EXPECT_EQ(state.snapshot()["port_pid"], "1001");
  // With an empty name, the address is shown as port_name and port_vid reads "BLE".
  state.mark_ble_connected("", "AA:BB");
  EXPECT_EQ(state.snapshot()["port_name"], "AA:BB");
  EXPECT_EQ(state.snapshot()["port_vid"], "BLE");
}

TEST_F(SharedStateTest, PersistedSettingsAreLoadedAtStart) {
  // Loading normalizes these values: the string "off" is read as false, and "bluetooth" as "ble".
  testing::write_text(
      home.paths().config_path,
      R"({"brightness_percent": 80, "buzzer_enabled": "off", "buzzer_volume_percent": 60,
                          "transport_mode": "bluetooth"})");
  // A second instance is needed because settings are loaded only at construction.
  SharedState loaded([this] { return now; });
  loaded.mark_connected(board);
  const Json s = loaded.snapshot();
  EXPECT_EQ(s["brightness_percent"], 80);
  EXPECT_EQ(s["buzzer_enabled"], false);
  EXPECT_EQ(s["buzzer_volume_percent"], 60);
  EXPECT_EQ(s["transport_mode"], "ble");
}

TEST_F(SharedStateTest, WishesWakeTheWorker) {
  // The poster comes after the worker went to sleep; a lost wake-up would sleep the whole 10 s.
  std::thread poster([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    state.set_desired_state("BUSY");
  });
  const auto started = std::chrono::steady_clock::now();
  // Returns when the other thread's set_desired_state wakes the waiter. The 10-second timeout is
  // only a bound.
  state.wait_for_work(10.0);
  const auto slept = std::chrono::steady_clock::now() - started;
  poster.join();
  EXPECT_LT(slept, std::chrono::seconds(5));
  // The posted state is then pending for the worker.
  EXPECT_EQ(state.should_send_state().second, "BUSY");
}

}  // namespace
}  // namespace tallyglow::service
