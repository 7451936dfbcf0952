/*
 * Implements SharedState. Public methods hold mutex_ while they touch fields, and setting changes
 * take persist_mutex_ first, so config.json is written before memory changes. Client setters
 * record the wish, stamp updated_at_ and call wake_locked. The transport worker compares wishes
 * with what was sent through the should_send_* pairs and records progress with the mark_* methods.
 * Clearing the last-sent values on each new link or transport change makes every setting differ
 * from what was sent, so every setting is written again.
 */
#include "service/shared_state.hpp"

#include <chrono>
#include <cstdio>

#include "common/text.hpp"
#include "platform/paths.hpp"
#include "service/settings.hpp"
#include "service/vocabulary.hpp"

namespace tallyglow::service {

// Keeps the low 16 bits: 12346 becomes "303A", and -1 becomes "FFFF".
std::string hex4(const std::optional<int>& id) {
  if (!id) return "";
  char text[16];
  std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(*id) & 0xFFFFu);
  return text;
}

// Each loader reads config.json on its own. Members are initialised in declaration order, so
// clock_ is ready before the body calls it.
SharedState::SharedState(common::Clock clock)
    : clock_(std::move(clock)),
      brightness_percent_(load_persisted_brightness()),
      buzzer_enabled_(load_persisted_buzzer_enabled()),
      buzzer_volume_percent_(load_persisted_buzzer_volume()),
      sound_bindings_(load_sound_bindings()),
      transport_mode_(load_transport_mode()) {
  const double now = clock_();
  scan_started_at_ = now;
  updated_at_ = now;
}

// Bits build up until a wait_for that names them clears them, so a wake that comes before the
// worker starts waiting is not lost. The listener runs with mutex_ held.
void SharedState::wake_locked(unsigned reasons) {
  wake_pending_ |= reasons;
  wake_cv_.notify_all();
  if (wake_listener_) wake_listener_();
}

void SharedState::set_wake_listener(std::function<void()> listener) {
  std::lock_guard lock(mutex_);
  wake_listener_ = std::move(listener);
}

void SharedState::clear_last_sent_locked() {
  last_sent_state_.reset();
  last_sent_brightness_.reset();
  last_sent_buzzer_enabled_.reset();
  last_sent_buzzer_volume_.reset();
}

// Validation runs before the lock is taken, so a ValidationError leaves every field as it was.
// current_state_ follows the wish at once; mark_sent_state sets it again once the light has the
// state.
std::string SharedState::set_desired_state(const Json& state) {
  const std::string name = normalize_state(state);
  std::lock_guard lock(mutex_);
  desired_state_ = name;
  current_state_ = name;
  updated_at_ = clock_();
  wake_locked(WAKE_ON_WISH);
  return name;
}

// Does not wake the worker. Forgetting last_sound_state_ lets the next queue_sound_for_state for
// the same state return the new binding.
Json SharedState::set_sound_bindings(const Json& bindings) {
  std::lock_guard persisting(persist_mutex_);
  Json table = persist_sound_bindings(bindings);
  std::lock_guard lock(mutex_);
  sound_bindings_ = table;
  last_sound_state_.reset();
  updated_at_ = clock_();
  return table;
}

// The state is recorded before the lookup, so a second call for the same state returns nullopt.
// With bindings {"LIVE": {"sound": "A", "mode": "loop"}}, LIVE gives SOUND:A:loop, and a state
// with no object entry gives SOUND:OFF:once.
std::optional<std::string> SharedState::queue_sound_for_state(const std::string& state) {
  std::lock_guard lock(mutex_);
  if (last_sound_state_ == state) return std::nullopt;
  last_sound_state_ = state;
  std::string sound = "OFF";
  std::string mode = "once";
  const auto it = sound_bindings_.find(state);
  if (it != sound_bindings_.end() && it->is_object()) {
    sound = it->value("sound", "OFF");
    mode = it->value("mode", "once");
  }
  return "SOUND:" + sound + ":" + mode;
}

bool SharedState::should_log_event(const std::string& source, const std::string& state,
                                   double window_seconds) {
  std::lock_guard lock(mutex_);
  const double now = clock_();
  // The window is inclusive and counts from the last logged event, because a suppressed call
  // records nothing. After 10.0 with a 2.5 s window, a repeat at 12.5 is suppressed and one at
  // 12.6 is logged.
  if (source == last_event_source_ && state == last_event_state_ &&
      now - last_event_at_ <= window_seconds) {
    return false;
  }
  last_event_source_ = source;
  last_event_state_ = state;
  last_event_at_ = now;
  return true;
}

int SharedState::set_brightness(const Json& brightness) {
  std::lock_guard persisting(persist_mutex_);
  // Invalid input throws here, before any field changes. persist_mutex_ keeps two concurrent
  // changes from leaving the file and memory holding different values.
  const int value = persist_brightness(brightness);
  std::lock_guard lock(mutex_);
  brightness_percent_ = value;
  updated_at_ = clock_();
  wake_locked(WAKE_ON_WISH);
  return value;
}

BuzzerSettings SharedState::set_buzzer(const std::optional<Json>& enabled,
                                       const std::optional<Json>& volume) {
  std::lock_guard persisting(persist_mutex_);
  const auto [enabled_value, volume_value] = persist_buzzer(enabled, volume);
  std::lock_guard lock(mutex_);
  if (enabled_value) buzzer_enabled_ = *enabled_value;
  if (volume_value) buzzer_volume_percent_ = *volume_value;
  updated_at_ = clock_();
  wake_locked(WAKE_ON_WISH);
  return {buzzer_enabled_, buzzer_volume_percent_};
}

std::string SharedState::queue_raw_command(const Json& command) {
  const std::string text = common::trim(command.is_null() ? "" : value_text(command));
  if (text.empty()) throw ValidationError("command is empty");
  std::optional<int> brightness;
  // Text that is neither a brightness nor a buzzer command is still queued as raw. Only these
  // parsers' ValidationErrors are ignored.
  try {
    brightness = parse_brightness_command(text);
  } catch (const ValidationError&) {
  }
  std::pair<std::optional<bool>, std::optional<int>> buzzer;
  try {
    buzzer = parse_buzzer_command(text);
  } catch (const ValidationError&) {
  }
  std::lock_guard persisting(persist_mutex_);
  std::lock_guard lock(mutex_);
  if (brightness) brightness_percent_ = persist_brightness(*brightness);
  if (buzzer.first || buzzer.second) {
    const auto [enabled, volume] =
        persist_buzzer(buzzer.first ? std::optional<Json>(*buzzer.first) : std::nullopt,
                       buzzer.second ? std::optional<Json>(*buzzer.second) : std::nullopt);
    if (enabled) buzzer_enabled_ = *enabled;
    if (volume) buzzer_volume_percent_ = *volume;
  }
  // There is one slot: a command still waiting is replaced, not queued behind.
  pending_raw_command_ = text;
  updated_at_ = clock_();
  wake_locked(WAKE_ON_WISH);
  return text;
}

std::string SharedState::set_transport_mode(const Json& mode) {
  std::lock_guard persisting(persist_mutex_);
  const std::string value = persist_transport_mode(mode);
  std::lock_guard lock(mutex_);
  const double now = clock_();
  // Only a real change bumps the generation, drops the link details and clears what was sent. The
  // new transport then starts as a fresh scan and resends every setting.
  if (value != transport_mode_) {
    ++transport_generation_;
    connected_ = false;
    device_status_ = "scanning";
    scan_started_at_ = now;
    ever_connected_ = false;
    port_name_.clear();
    port_description_.clear();
    port_vid_.clear();
    port_pid_.clear();
    clear_last_sent_locked();
  }
  transport_mode_ = value;
  // Set even when the mode is unchanged, so choosing the current mode also acts as a rescan.
  rescan_requested_ = true;
  device_candidates_ = Json::array();
  selection_required_ = false;
  updated_at_ = now;
  wake_locked(WAKE_ON_WISH | WAKE_ON_CONTROL);
  return value;
}

void SharedState::request_rescan() {
  std::lock_guard lock(mutex_);
  const double now = clock_();
  rescan_requested_ = true;
  // A connected link keeps its status. Otherwise the scan clock restarts; mark_searching uses that
  // clock for a device never connected.
  if (!connected_) {
    scan_started_at_ = now;
    device_status_ = ever_connected_ ? "reconnecting" : "scanning";
  }
  updated_at_ = now;
  wake_locked(WAKE_ON_WISH | WAKE_ON_CONTROL);
}

void SharedState::request_stop() {
  std::lock_guard lock(mutex_);
  stop_requested_ = true;
  // Sets all three bits, and stop_requested_ also satisfies every wait_for predicate, so every
  // pause ends.
  wake_locked(WAKE_ON_WISH | WAKE_ON_CONTROL | WAKE_ON_STOP);
}

Json SharedState::snapshot() const {
  std::lock_guard lock(mutex_);
  // Settings not yet sent on the current link show as an empty string, not null. ble_supported
  // stays null until mark_ble_supported runs.
  const auto or_empty = [](const auto& optional) -> Json {
    return optional ? Json(*optional) : Json("");
  };
  Json s = Json::object();
  s["connected"] = connected_;
  s["device_status"] = device_status_;
  s["desired_state"] = desired_state_;
  s["last_sent_state"] = or_empty(last_sent_state_);
  s["current_state"] = current_state_;
  s["brightness_percent"] = brightness_percent_;
  s["last_sent_brightness"] = or_empty(last_sent_brightness_);
  s["buzzer_enabled"] = buzzer_enabled_;
  s["last_sent_buzzer_enabled"] = or_empty(last_sent_buzzer_enabled_);
  s["buzzer_volume_percent"] = buzzer_volume_percent_;
  s["sound_bindings"] = sound_bindings_;
  s["last_sent_buzzer_volume"] = or_empty(last_sent_buzzer_volume_);
  s["last_raw_command"] = last_raw_command_;
  s["transport_mode"] = transport_mode_;
  s["ble_supported"] = ble_supported_ ? Json(*ble_supported_) : Json();
  s["ble_device_name"] = ble_device_name_;
  s["ble_device_address"] = ble_device_address_;
  s["port_name"] = port_name_;
  s["port_description"] = port_description_;
  s["port_vid"] = port_vid_;
  s["port_pid"] = port_pid_;
  s["last_error"] = last_error_;
  s["updated_at"] = updated_at_;
  s["stop_requested"] = stop_requested_;
  s["log_path"] = platform::paths().service_log_path.string();
  s["pid_path"] = platform::paths().pid_path.string();
  s["device_candidates"] = device_candidates_;
  s["selection_required"] = selection_required_;
  return s;
}

std::string SharedState::get_transport_mode() const {
  std::lock_guard lock(mutex_);
  return transport_mode_;
}

long long SharedState::get_transport_generation() const {
  std::lock_guard lock(mutex_);
  return transport_generation_;
}

bool SharedState::has_selection_required() const {
  std::lock_guard lock(mutex_);
  return selection_required_;
}

bool SharedState::is_stop_requested() const {
  std::lock_guard lock(mutex_);
  return stop_requested_;
}

void SharedState::set_device_candidates(const Json& candidates, const std::string& message) {
  std::lock_guard lock(mutex_);
  // A non-array becomes an empty list. An empty list clears the selection flag but leaves the
  // status and last_error_ as they were.
  device_candidates_ = candidates.is_array() ? candidates : Json::array();
  selection_required_ = !device_candidates_.empty();
  if (selection_required_) {
    connected_ = false;
    device_status_ = "selection_required";
    last_error_ = message;
  }
  updated_at_ = clock_();
}

void SharedState::clear_device_candidates() {
  std::lock_guard lock(mutex_);
  device_candidates_ = Json::array();
  selection_required_ = false;
  if (device_status_ == "selection_required") device_status_ = "scanning";
  last_error_.clear();
  updated_at_ = clock_();
}

void SharedState::mark_connected(const SerialPortInfo& port) {
  std::lock_guard lock(mutex_);
  connected_ = true;
  device_status_ = "connected";
  ever_connected_ = true;
  port_name_ = port.device;
  port_description_ = port.description;
  port_vid_ = hex4(port.vid);
  port_pid_ = hex4(port.pid);
  last_error_.clear();
  // Clearing the last-sent values makes every should_send_* report a difference, so the new link
  // gets every setting. Resetting last_sound_state_ lets the current state's sound be queued
  // again.
  clear_last_sent_locked();
  last_sound_state_.reset();
}

void SharedState::mark_ble_connected(const std::string& name, const std::string& address) {
  std::lock_guard lock(mutex_);
  connected_ = true;
  device_status_ = "connected";
  ever_connected_ = true;
  port_name_ = !name.empty() ? name : (!address.empty() ? address : "TallyGlow-Zidez-BLE");
  port_description_ = "Windows BLE 后台连接";
  port_vid_ = "BLE";
  port_pid_ = "NUS";
  ble_device_name_ = name;
  ble_device_address_ = address;
  last_error_.clear();
  clear_last_sent_locked();
  last_sound_state_.reset();
}

void SharedState::mark_ble_supported(bool supported, const std::string& error_message) {
  std::lock_guard lock(mutex_);
  ble_supported_ = supported;
  if (!error_message.empty()) last_error_ = error_message;
}

void SharedState::mark_disconnected(const std::string& error_message) {
  std::lock_guard lock(mutex_);
  connected_ = false;
  // disconnected_at_ starts the reconnect window that mark_searching measures.
  device_status_ = ever_connected_ ? "reconnecting" : "disconnected";
  disconnected_at_ = clock_();
  clear_last_sent_locked();
  last_sound_state_.reset();
  port_name_.clear();
  port_description_.clear();
  port_vid_.clear();
  port_pid_.clear();
  if (!error_message.empty()) last_error_ = error_message;
}

void SharedState::mark_searching() {
  std::lock_guard lock(mutex_);
  if (connected_) return;
  // Some examples: after a connection and a disconnect at 100, a call at 115 gives reconnecting
  // and one at 121 gives disconnected. Never connected, with scanning begun at 0, a call at 12
  // gives scanning and one at 12.5 gives disconnected.
  const double now = clock_();
  if (ever_connected_) {
    // A zero disconnected_at_ means no disconnect was recorded, so it counts as still inside the
    // window.
    const double elapsed = disconnected_at_ == 0 ? 0 : now - disconnected_at_;
    device_status_ = elapsed <= RECONNECTING_SECONDS ? "reconnecting" : "disconnected";
  } else {
    device_status_ =
        now - scan_started_at_ <= INITIAL_SCANNING_SECONDS ? "scanning" : "disconnected";
  }
  updated_at_ = now;
}

void SharedState::mark_error(const std::string& message) {
  std::lock_guard lock(mutex_);
  last_error_ = message;
}

SendDecision<std::string> SharedState::should_send_state() const {
  std::lock_guard lock(mutex_);
  // An empty last-sent value differs from any desired value, so after a clear the pair always says
  // to send.
  return {last_sent_state_ != desired_state_, desired_state_};
}

SendDecision<int> SharedState::should_send_brightness() const {
  std::lock_guard lock(mutex_);
  return {last_sent_brightness_ != brightness_percent_, brightness_percent_};
}

SendDecision<bool> SharedState::should_send_buzzer_enabled() const {
  std::lock_guard lock(mutex_);
  return {last_sent_buzzer_enabled_ != buzzer_enabled_, buzzer_enabled_};
}

SendDecision<int> SharedState::should_send_buzzer_volume() const {
  std::lock_guard lock(mutex_);
  return {last_sent_buzzer_volume_ != buzzer_volume_percent_, buzzer_volume_percent_};
}

SendDecision<std::string> SharedState::should_send_raw_command() const {
  std::lock_guard lock(mutex_);
  return {!pending_raw_command_.empty(), pending_raw_command_};
}

void SharedState::mark_sent_state(const std::string& state) {
  std::lock_guard lock(mutex_);
  last_sent_state_ = state;
  // current_state_ now records what the light was last given, replacing the value
  // set_desired_state wrote ahead of the send.
  current_state_ = state;
  last_error_.clear();
}

void SharedState::mark_sent_brightness(int value) {
  std::lock_guard lock(mutex_);
  last_sent_brightness_ = value;
  last_error_.clear();
}

void SharedState::mark_sent_buzzer_enabled(bool value) {
  std::lock_guard lock(mutex_);
  last_sent_buzzer_enabled_ = value;
  last_error_.clear();
}

void SharedState::mark_sent_buzzer_volume(int value) {
  std::lock_guard lock(mutex_);
  last_sent_buzzer_volume_ = value;
  last_error_.clear();
}

void SharedState::mark_sent_raw_command(const std::string& command) {
  std::lock_guard lock(mutex_);
  last_raw_command_ = command;
  if (pending_raw_command_ == command) pending_raw_command_.clear();
  last_error_.clear();
}

bool SharedState::consume_rescan_requested() {
  std::lock_guard lock(mutex_);
  // Read and cleared under one lock, so each request is reported to only one caller.
  const bool requested = rescan_requested_;
  rescan_requested_ = false;
  return requested;
}

void SharedState::wait_for(double seconds, unsigned reasons) {
  std::unique_lock lock(mutex_);
  // stop_requested_ ends the wait even when WAKE_ON_STOP is not among `reasons`.
  wake_cv_.wait_for(lock, std::chrono::duration<double>(seconds),
                    [&] { return (wake_pending_ & reasons) != 0 || stop_requested_; });
  // The named bits are cleared after a timeout as well as after a wake. Bits for other reasons
  // stay set for the waits that name them.
  wake_pending_ &= ~reasons;
}

}  // namespace tallyglow::service
