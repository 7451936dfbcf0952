#pragma once
// The light service's one in-memory record of what the light should show and what the link to it
// is doing. HTTP request threads write clients' wishes into it; the transport worker reads them,
// writes the differences to the light and records link progress; every status report is a
// snapshot of it. One lock guards every field.
//
// The worker never has to poll for wishes: every accepted state, setting, raw command, transport
// change, rescan and stop wakes `wait_for_work` at once.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "service/serial_port_info.hpp"

namespace tallyglow::service {

using common::Json;

inline constexpr double INITIAL_SCANNING_SECONDS = 12.0;
inline constexpr double RECONNECTING_SECONDS = 20.0;
inline constexpr double EVENT_WINDOW_SECONDS = 2.5;
inline constexpr const char* DEFAULT_SELECTION_MESSAGE = "发现多个设备，请选择要连接的设备";
inline constexpr const char* BLE_SELECTION_MESSAGE = "发现多个蓝牙设备，请选择要连接的设备";

// The current switch and volume after a buzzer change.
struct BuzzerSettings {
  bool enabled;
  int volume;
};

// (differs from what the current link last got, desired value)
template <typename T>
using SendDecision = std::pair<bool, T>;

class SharedState {
 public:
  // Loads the persisted settings from config.json.
  explicit SharedState(common::Clock clock = common::system_clock());

  // --- client wishes (HTTP threads) ---
  // Validates, stores and returns the canonical state; a ValidationError changes nothing.
  std::string set_desired_state(const Json& state);
  // Persists the normalised table, installs it and forgets which state's sound was last queued.
  Json set_sound_bindings(const Json& bindings);
  // "SOUND:<sound>:<mode>" for `state`, unless it is the state whose sound was queued last.
  std::optional<std::string> queue_sound_for_state(const std::string& state);
  // False (and nothing recorded) when the same source and state were logged within the window.
  bool should_log_event(const std::string& source, const std::string& state,
                        double window_seconds = EVENT_WINDOW_SECONDS);
  int set_brightness(const Json& brightness);
  BuzzerSettings set_buzzer(const std::optional<Json>& enabled, const std::optional<Json>& volume);
  // Trims and queues one raw command in the single slot (replacing a waiting one); brightness and
  // buzzer commands also change the desired settings. Fails with "command is empty".
  std::string queue_raw_command(const Json& command);
  std::string set_transport_mode(const Json& mode);
  void request_rescan();
  void request_stop();

  // --- reports (any thread) ---
  Json snapshot() const;
  std::string get_transport_mode() const;
  long long get_transport_generation() const;
  bool has_selection_required() const;
  bool is_stop_requested() const;

  // --- device selection ---
  void set_device_candidates(const Json& candidates,
                             const std::string& message = DEFAULT_SELECTION_MESSAGE);
  void clear_device_candidates();

  // --- link progress (transport worker) ---
  void mark_connected(const SerialPortInfo& port);
  void mark_ble_connected(const std::string& name = "", const std::string& address = "");
  void mark_ble_supported(bool supported, const std::string& error_message = "");
  void mark_disconnected(const std::string& error_message = "");
  void mark_searching();
  void mark_error(const std::string& message);
  SendDecision<std::string> should_send_state() const;
  SendDecision<int> should_send_brightness() const;
  SendDecision<bool> should_send_buzzer_enabled() const;
  SendDecision<int> should_send_buzzer_volume() const;
  SendDecision<std::string> should_send_raw_command() const;
  void mark_sent_state(const std::string& state);
  void mark_sent_brightness(int value);
  void mark_sent_buzzer_enabled(bool value);
  void mark_sent_buzzer_volume(int value);
  // Records the written command; the slot is emptied only when it still holds that command, so a
  // command queued while the previous one was being written is not lost.
  void mark_sent_raw_command(const std::string& command);
  bool consume_rescan_requested();

  // What ends a worker's pause early. A wish is any client change (state, setting, raw command);
  // control is a rescan or a transport change; a stop ends every pause.
  enum Wake : unsigned { WAKE_ON_WISH = 1, WAKE_ON_CONTROL = 2, WAKE_ON_STOP = 4 };
  // Waits up to `seconds`, returning early when one of `reasons` happened since the last wait for
  // it (a stop is never forgotten).
  void wait_for(double seconds, unsigned reasons);
  // Called (under the state's lock, so it must only signal) at every wake-up: lets a worker that
  // sleeps on a device rather than in `wait_for` hear of new work. An empty function removes it.
  void set_wake_listener(std::function<void()> listener);
  // The connected loop's pause: any wish, control change or stop ends it.
  void wait_for_work(double seconds) {
    wait_for(seconds, WAKE_ON_WISH | WAKE_ON_CONTROL | WAKE_ON_STOP);
  }

 private:
  void clear_last_sent_locked();
  void wake_locked(unsigned reasons);

  common::Clock clock_;
  // Held from writing a setting to config.json until memory holds it too, so concurrent changes
  // of one setting leave the file and the service agreeing. Taken before `mutex_`, never after.
  std::mutex persist_mutex_;
  mutable std::mutex mutex_;
  std::condition_variable wake_cv_;
  unsigned wake_pending_ = 0;
  std::function<void()> wake_listener_;

  std::string desired_state_ = "IDLE";
  std::optional<std::string> last_sent_state_;
  std::string current_state_ = "IDLE";
  int brightness_percent_;
  std::optional<int> last_sent_brightness_;
  bool buzzer_enabled_;
  std::optional<bool> last_sent_buzzer_enabled_;
  int buzzer_volume_percent_;
  std::optional<int> last_sent_buzzer_volume_;
  Json sound_bindings_;
  std::optional<std::string> last_sound_state_;
  std::string pending_raw_command_;
  std::string last_raw_command_;
  std::string transport_mode_;
  long long transport_generation_ = 0;
  std::optional<bool> ble_supported_;
  std::string ble_device_name_;
  std::string ble_device_address_;
  bool connected_ = false;
  std::string device_status_ = "scanning";
  bool ever_connected_ = false;
  double scan_started_at_;
  double disconnected_at_ = 0;
  std::string port_name_;
  std::string port_description_;
  std::string port_vid_;
  std::string port_pid_;
  std::string last_error_;
  Json device_candidates_ = Json::array();
  bool selection_required_ = false;
  double updated_at_;
  bool stop_requested_ = false;
  bool rescan_requested_ = false;
  std::string last_event_source_;
  std::string last_event_state_;
  double last_event_at_ = 0;
};

// Four upper-case hex digits ("303A"), "" when absent.
std::string hex4(const std::optional<int>& id);

}  // namespace tallyglow::service
