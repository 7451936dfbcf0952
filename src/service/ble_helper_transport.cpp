/*
 * Runs the BLE helper program and turns what it prints into shared-state changes. start_ble_helper
 * launches the helper with piped streams and two reader threads. The stdout reader parses each
 * line as JSON into the process's event queue, and the stderr reader only logs. The worker thread
 * then loops in drive_helper: it checks for exit, applies queued events through
 * handle_ble_helper_event, forwards rescan requests and writes pending commands while connected.
 * The running helper is published in g_active so another thread can write to it, and
 * stop_ble_helper clears it before shutting the process down.
 */
#include "service/ble_helper_transport.hpp"

#include <exception>
#include <optional>
#include <system_error>

#include "common/log_format.hpp"
#include "common/text.hpp"
#include "manager/fixed_install.hpp"
#include "service/ble_binding.hpp"
#include "service/pending_lines.hpp"
#include "service/service_log.hpp"
#include "service/shared_state.hpp"

namespace tallyglow::service {
namespace {

constexpr const char* HELPER_MISSING_MESSAGE =
    "蓝牙后台组件缺失。请重新安装或更新 TallyGlow-Zidez。";
// Name used for a "connected" event whose name is absent, null or empty.
constexpr const char* DEFAULT_BLE_DEVICE_NAME = "TallyGlow-Zidez-BLE";

#if defined(_WIN32)
constexpr const char* ACTION_LINE_END = "\r\n";
#else
constexpr const char* ACTION_LINE_END = "\n";
#endif

// The helper the transport worker drives; an HTTP thread reads it to send "select".
std::mutex g_active_mutex;
// Replaced by each start_ble_helper and cleared only by stop_ble_helper for that same process, so
// stopping an already replaced helper leaves its successor published.
std::shared_ptr<BleHelperProcess> g_active;

// A member of an event as log text: text as it is, other values in their log form; nullopt when
// absent.
std::optional<std::string> member_text(const Json& event, const char* key) {
  // A string member comes back unquoted, while numbers, booleans, objects and a present null go
  // through LogValue; only a missing key gives nullopt.
  const auto it = event.find(key);
  if (it == event.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return common::LogValue(*it).text;
}

// The member's text, or `fallback` when it is absent, null or empty.
std::string text_or(const Json& event, const char* key, const std::string& fallback) {
  const auto it = event.find(key);
  // Null is checked here because member_text would turn it into LogValue's text instead of
  // nothing. For example, {"name": ""} gives the fallback, and {"rssi": -70} gives LogValue's text
  // of -70.
  if (it == event.end() || it->is_null()) return fallback;
  const std::string text = member_text(event, key).value_or("");
  return text.empty() ? fallback : text;
}

// Name, address and RSSI of a device event as the log shows them.
std::vector<common::LogValue> device_values(const Json& event) {
  // The order matches the three %s placeholders in the "scan matched" and "selected" log formats.
  return {text_or(event, "name", "(no name)"), text_or(event, "address", "-"),
          text_or(event, "rssi", "-")};
}

// The helper log's line for each kind of pending item.
const char* queued_format(PendingKind kind) {
  switch (kind) {
    case PendingKind::Brightness:
      return "Queued BLE brightness to helper: %s";
    case PendingKind::BuzzerVolume:
      return "Queued BLE buzzer volume to helper: %s";
    case PendingKind::BuzzerEnabled:
      return "Queued BLE buzzer enabled to helper: %s";
    case PendingKind::State:
      return "Queued BLE state to helper: %s";
    case PendingKind::RawCommand:
      return "Queued BLE raw command to helper: %s";
  }
  // Reached only for a value outside the listed kinds; the bare value is then logged.
  return "%s";
}

// Shaped like the helper's own "log" event, so reader problems travel through the same queue in
// order with real events and are logged as warnings.
Json warning_event(const std::string& message) {
  return {{"event", "log"}, {"level", "warning"}, {"message", message}};
}

std::string too_long_text(const char* stream) {
  return std::string("BLE helper ") + stream + " line over " +
         std::to_string(MAX_HELPER_LINE_BYTES) + " bytes dropped.";
}

bool in_ble_mode(SharedState& state) {
  return !state.is_stop_requested() && state.get_transport_mode() == "ble";
}

// Reads every line of one of the helper's streams until it ends or the readers are stopped.
void read_lines(platform::PipedChild& child, platform::ChildStream stream,
                const LineSplitter::Handler& on_line) {
  // One splitter lives for the whole stream, so a line split across two reads is joined; read
  // gives nullopt at end of stream or after cancel_reads.
  LineSplitter splitter;
  while (const auto chunk = child.read(stream)) splitter.feed(*chunk, on_line);
  splitter.finish(on_line);
}

// One pass of the inner loop is over when this returns false: the helper exited.
bool helper_still_running(SharedState& state, BleHelperProcess& helper) {
  // poll gives the exit code once the child has ended and nothing while it runs.
  const auto code = helper.child().poll();
  if (!code) return true;
  // What it printed before it ended is applied first, so a last "fatal" still reaches the log.
  for (const Json& event : helper.events().take_all()) handle_ble_helper_event(state, event);
  const std::string message = "蓝牙后台组件已退出（代码 " + std::to_string(*code) + "）。";
  log_warning("BLE helper exited with code %s.", {*code});
  state.mark_ble_supported(false, message);
  state.mark_disconnected(message);
  return false;
}

// Writes what is pending while the link is up; stops at the first failed write so the light
// never gets the lines out of their order.
void send_pending(SharedState& state, BleHelperProcess& helper) {
  // Kinds are visited in index order, and next_pending gives nothing when that kind has no unsent
  // item.
  for (int index = 0; index < PENDING_KIND_COUNT; ++index) {
    auto item = next_pending(state, index);
    if (!item) continue;
    // The failed item stays unmarked and later kinds are not tried, so everything is retried in
    // the same order on a later tick.
    if (!write_helper_command(helper, "write", {{"line", item->line}})) return;
    item->mark_sent();
    std::string value = item->value;
    // A value of "true" is logged as "True"; any other value is logged as "False".
    if (item->kind == PendingKind::BuzzerEnabled) value = value == "true" ? "True" : "False";
    log_info(queued_format(item->kind), {value});
  }
}

// Drives one helper until it exits, the mode changes or a stop is requested.
void drive_helper(SharedState& state, BleHelperProcess& helper, const BleHelperOptions& options) {
  while (in_ble_mode(state)) {
    if (!helper_still_running(state, helper)) return;
    // Events are applied before the connected check, so a "connected" or "disconnected" read on
    // this tick already decides whether pending lines are written.
    for (const Json& event : helper.events().take_all()) handle_ble_helper_event(state, event);
    if (state.consume_rescan_requested()) write_helper_command(helper, "rescan");
    if (state.snapshot().value("connected", false)) send_pending(state, helper);
    // Returns after loop_sleep_seconds or earlier when work is signalled, giving the loop its
    // tick.
    state.wait_for_work(options.loop_sleep_seconds);
  }
}

}  // namespace

// With max_bytes_ 3, "abcd\n" stores "abc", clears it at 'd', reports ("", true) once and starts
// skipping. The '\n' then ends the skip without another call, so an over-long line is reported
// when it overflows, not at its end.
void LineSplitter::feed(std::string_view bytes, const Handler& on_line) {
  for (const char c : bytes) {
    if (c == '\r' || c == '\n') {
      // CR LF gives an empty line between the two, which every reader skips as blank.
      if (skipping_) {
        skipping_ = false;
      } else {
        on_line(current_, false);
      }
      current_.clear();
    } else if (!skipping_) {
      // Only a byte beyond max_bytes_ triggers the skip, so a line of exactly max_bytes_ bytes is
      // delivered.
      if (current_.size() >= max_bytes_) {
        current_.clear();
        // Frees the up-to-limit buffer instead of keeping it for the rest of the stream.
        current_.shrink_to_fit();
        skipping_ = true;
        on_line("", true);
      } else {
        current_ += c;
      }
    }
  }
}

void LineSplitter::finish(const Handler& on_line) {
  // A line still being skipped when the stream ends gives no second call.
  if (!skipping_ && !current_.empty()) on_line(current_, false);
  current_.clear();
  skipping_ = false;
}

void HelperEventQueue::push(Json event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

std::vector<Json> HelperEventQueue::take_all() {
  std::lock_guard lock(mutex_);
  // Events are moved out under the lock so they are handled without it, while readers keep
  // pushing.
  std::vector<Json> taken(std::make_move_iterator(events_.begin()),
                          std::make_move_iterator(events_.end()));
  events_.clear();
  return taken;
}

BleHelperProcess::BleHelperProcess(std::unique_ptr<platform::PipedChild> child)
    : child_(std::move(child)) {}

BleHelperProcess::~BleHelperProcess() {
  // shut_down can run twice, once from stop_ble_helper and once here; the joinable checks keep the
  // second pass from joining again.
  shut_down();
}

void BleHelperProcess::start_readers() {
  // Both threads hold this, so the process must not be destroyed before the joins in shut_down.
  out_reader_ = std::thread([this] { read_helper_stdout(*child_, events_); });
  err_reader_ = std::thread([this] { read_helper_stderr(*child_); });
}

void BleHelperProcess::shut_down() {
  child_->terminate(HELPER_STOP_GRACE_SECONDS);
  // A program the helper started could still hold its output open: the readers are told to stop
  // rather than waited for until the pipes close.
  child_->cancel_reads();
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

std::vector<std::string> ble_helper_command() {
  // Settings are read on each call, so every new helper starts with the current prefix and bound
  // address.
  const BleConfig settings = ble_config();
  const auto exe = manager::ensure_ble_helper_exe();
  if (!exe) return {};
  return {exe->string(),    "--name-prefix", settings.name_prefix, "--service-uuid",
          BLE_SERVICE_UUID, "--address",     settings.address};
}

std::shared_ptr<BleHelperProcess> start_ble_helper(SharedState& state) {
  const std::vector<std::string> command = ble_helper_command();
  if (command.empty()) {
    state.mark_ble_supported(false, HELPER_MISSING_MESSAGE);
    log_error("BLE helper executable not found after ensure step.");
    return nullptr;
  }
  log_info("BLE helper starting (hidden): %s", {command});
  std::shared_ptr<BleHelperProcess> helper;
  try {
    std::error_code ec;
    // The helper is started with its own folder as working directory; when canonicalising fails,
    // the folder of the path as given is used.
    std::filesystem::path program = std::filesystem::weakly_canonical(command.front(), ec);
    if (ec) program = command.front();
    helper = std::make_shared<BleHelperProcess>(
        platform::start_piped_child(command, program.parent_path()));
    helper->start_readers();
  } catch (const std::exception& error) {
    // Destroying the process runs shut_down, which ends a child whose readers could not all be
    // started.
    helper.reset();
    state.mark_ble_supported(false, std::string("蓝牙后台组件启动失败：") + error.what());
    log_warning("BLE helper start failed: %s", {error.what()});
    return nullptr;
  }
  // Only a helper whose readers started is published.
  std::lock_guard lock(g_active_mutex);
  g_active = helper;
  return helper;
}

std::shared_ptr<BleHelperProcess> active_ble_helper() {
  std::lock_guard lock(g_active_mutex);
  return g_active;
}

bool write_helper_command(BleHelperProcess& process, const std::string& action, const Json& members,
                          double timeout_seconds) {
  // A non-object members value becomes {}, and erasing first keeps a caller's own "action" member
  // from replacing or duplicating the action.
  Json line = members.is_object() ? members : Json::object();
  line.erase("action");
  line["action"] = action;
  // The lock is held across poll and write, so lines from the worker and an HTTP thread never
  // interleave, and fragment_written_ is only read and set under it.
  std::lock_guard lock(process.write_mutex_);
  if (process.child().poll()) return false;
  // After a write that timed out half-way the helper holds the start of a line: a line end first
  // makes that fragment a (bad) line of its own instead of the start of this one.
  const std::string text = (process.fragment_written_ ? ACTION_LINE_END : "") +
                           common::to_line_json(line) + ACTION_LINE_END;
  std::string error;
  const size_t written = process.child().write_input(text, timeout_seconds, error);
  if (written == text.size()) {
    process.fragment_written_ = false;
    return true;
  }
  // When nothing was written, the flag keeps its earlier value, because the pipe's state did not
  // change.
  if (written > 0) process.fragment_written_ = true;
  log_warning("BLE helper stdin write failed: %s", {error});
  return false;
}

void read_helper_stdout(platform::PipedChild& child, HelperEventQueue& queue) {
  try {
    read_lines(child, platform::ChildStream::Out, [&](const std::string& raw, bool too_long) {
      if (too_long) {
        queue.push(warning_event(too_long_text("output")));
        return;
      }
      // Invalid UTF-8 is replaced before trimming, so the line can be parsed or logged as text.
      const std::string line = common::trim(common::replace_invalid_utf8(raw));
      if (line.empty()) return;
      // JSON that is not an object is still queued; handle_ble_helper_event ignores it.
      if (auto event = common::parse_json(line)) {
        queue.push(std::move(*event));
      } else {
        queue.push(warning_event("BLE helper non-json output: " + line));
      }
    });
  } catch (const std::exception& error) {
    log_error("BLE helper stdout reader failed: %s", {error.what()});
  }
}

void read_helper_stderr(platform::PipedChild& child) {
  try {
    read_lines(child, platform::ChildStream::Err, [](const std::string& raw, bool too_long) {
      if (too_long) {
        log_warning(too_long_text("stderr"));
        return;
      }
      const std::string line = common::trim(common::replace_invalid_utf8(raw));
      // stderr only reaches the log and never changes the shared state.
      if (!line.empty()) log_warning("BLE helper stderr: %s", {line});
    });
  } catch (const std::exception& error) {
    log_error("BLE helper stderr reader failed: %s", {error.what()});
  }
}

void handle_ble_helper_event(SharedState& state, const Json& event) {
  // Anything without a string "event" member is dropped without a log line.
  if (!event.is_object()) return;
  const auto kind_it = event.find("event");
  if (kind_it == event.end() || !kind_it->is_string()) return;
  const std::string& kind = kind_it->get_ref<const std::string&>();

  if (kind == "ready") {
    log_info("BLE helper ready: build=%s prefix=%s service_uuid=%s",
             {member_text(event, "build"), member_text(event, "name_prefix"),
              member_text(event, "service_uuid")});
    state.mark_ble_supported(true);
  } else if (kind == "log") {
    const std::string message = member_text(event, "message").value_or("");
    // Levels compare case-insensitively; any level other than "warning", including "error", is
    // logged at info.
    const std::string level = common::to_lower(member_text(event, "level").value_or(""));
    if (level == "warning") {
      log_warning("%s", {message});
    } else {
      log_info("%s", {message});
    }
  } else if (kind == "scan_result") {
    log_info("BLE helper scan found %s device(s).", {member_text(event, "count")});
    state.mark_searching();
  } else if (kind == "scan_device") {
    const auto matched = event.find("matched");
    // A device with "matched" missing, non-boolean or false is not logged.
    if (matched == event.end() || !matched->is_boolean() || !matched->get<bool>()) return;
    log_info("BLE helper scan matched: name=%s address=%s rssi=%s", device_values(event));
  } else if (kind == "selection_required") {
    const auto listed = event.find("candidates");
    // A missing or non-array candidates member publishes an empty list.
    const Json candidates = listed != event.end() && listed->is_array() ? *listed : Json::array();
    state.set_device_candidates(candidates, BLE_SELECTION_MESSAGE);
    log_warning("Multiple BLE devices found; waiting for user selection: %s",
                {common::LogValue(candidates)});
  } else if (kind == "selected") {
    log_info("BLE helper selected target: name=%s address=%s rssi=%s", device_values(event));
  } else if (kind == "not_found") {
    log_info("No matching BLE device found. Retrying.");
    state.mark_searching();
    // A miss keeps Bluetooth marked supported, only with a retry message.
    state.mark_ble_supported(true, "未发现 TallyGlow-Zidez 蓝牙设备，正在重试…");
  } else if (kind == "connected") {
    const std::string name = text_or(event, "name", DEFAULT_BLE_DEVICE_NAME);
    const std::string address = text_or(event, "address", "");
    // The address and name are saved even when the address is empty, before the state shows the
    // link as connected.
    save_ble_address(address, name);
    state.clear_device_candidates();
    state.mark_ble_connected(name, address);
    log_info("BLE helper connected to %s (%s).", {name, address});
  } else if (kind == "notify") {
    const std::string line = common::trim(member_text(event, "line").value_or(""));
    if (!line.empty()) log_info("[ESP32-BLE] %s", {line});
  } else if (kind == "sent") {
    log_info("BLE helper sent command: %s", {member_text(event, "line")});
  } else if (kind == "rescan") {
    log_info("BLE helper rescan requested.");
  } else if (kind == "disconnected") {
    std::string message = common::trim(member_text(event, "error").value_or(""));
    if (message.empty()) message = "蓝牙连接已断开";
    // A message not already starting with the Bluetooth prefix gets one; for example, the error
    // "timeout" becomes the disconnect prefix plus "timeout".
    if (!common::starts_with(message, "蓝牙")) message = "蓝牙连接已断开：" + message;
    state.mark_disconnected(message);
    log_warning("%s", {message});
  } else if (kind == "fatal") {
    std::string message = common::trim(member_text(event, "message").value_or(""));
    if (message.empty()) message = "蓝牙后台组件致命错误";
    if (!common::starts_with(message, "蓝牙")) message = "蓝牙后台组件错误：" + message;
    state.mark_disconnected(message);
    // The process is not stopped here; helper_still_running notices its exit on a later tick.
    state.mark_ble_supported(false, message);
    log_error("%s", {message});
  }
}

void stop_ble_helper(const std::shared_ptr<BleHelperProcess>& process) {
  if (!process) return;
  {
    std::lock_guard lock(g_active_mutex);
    if (g_active == process) g_active.reset();
  }
  // Whether or not "stop" gets through, shut_down then terminates the child with the same grace.
  write_helper_command(*process, "stop", Json::object(), HELPER_STOP_GRACE_SECONDS);
  process->shut_down();
}

bool ble_helper_worker(SharedState& state, const BleHelperOptions& options) {
  while (in_ble_mode(state)) {
    // Each pass starts a fresh helper, so the command line reflects settings changed since the
    // last one.
    const std::shared_ptr<BleHelperProcess> helper = start_ble_helper(state);
    // A false result lets ble_worker fall back to the in-process path.
    if (!helper) return false;
    try {
      drive_helper(state, *helper, options);
    } catch (...) {
      // Stops the helper and its readers before the exception leaves, so none stays running
      // unowned.
      stop_ble_helper(helper);
      throw;
    }
    stop_ble_helper(helper);
    if (in_ble_mode(state)) {
      // Waking on control or stop lets a mode switch end the pause early instead of waiting the
      // full retry.
      state.wait_for(options.retry_seconds,
                     SharedState::WAKE_ON_CONTROL | SharedState::WAKE_ON_STOP);
    }
  }
  // Reached once the mode is no longer "ble" or a stop was requested.
  return true;
}

}  // namespace tallyglow::service
