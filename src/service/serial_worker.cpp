/*
 * Drives the serial transport: serial_worker loops through scan, open and connected phases, and
 * each pass ends either in a return (transport change or stop) or in a pause before scanning
 * again. choose_candidate_port picks the port and open_serial_port opens it. run_connected_loop
 * then writes pending items through one DeviceLineWriter and logs the light's output via
 * read_debug_output until a rescan, a transport change, a stop or an exception. Every way out of
 * the connected phase closes the link before the state is marked disconnected. SharedState carries
 * all coordination: transport mode, rescan and stop requests, pending work, status and the wake
 * listener.
 */
#include "service/serial_worker.hpp"

#include <cerrno>
#include <exception>

#include "common/text.hpp"
#include "platform/paths.hpp"
#include "service/pending_lines.hpp"
#include "service/serial_discovery.hpp"
#include "service/service_log.hpp"
#include "service/shared_state.hpp"

namespace tallyglow::service {
using platform::SerialError;
using platform::SerialLink;
using platform::SerialWriteTimeout;

namespace {

// The serial log's line for each kind of pending item.
const char* serial_sent_format(PendingKind kind) {
  // The trailing "%s" covers a kind value outside these enumerators.
  switch (kind) {
    case PendingKind::Brightness: return "Sent brightness to ESP32: %s";
    case PendingKind::BuzzerVolume: return "Sent buzzer volume to ESP32: %s";
    case PendingKind::BuzzerEnabled: return "Sent buzzer enabled to ESP32: %s";
    case PendingKind::State: return "Sent state to ESP32: %s";
    case PendingKind::RawCommand: return "Sent raw command to ESP32: %s";
  }
  return "%s";
}

// The connected loop; returns when the link should be closed normally (transport change, rescan,
// stop) and throws when it was lost. Between passes it sleeps on the port and on the state's
// wake-up together, so an idle service wakes only when the light says something or work arrives.
void run_connected_loop(SharedState& state, SerialLink& link, const SerialPortInfo& port,
                        const SerialWorkerOptions& options) {
  platform::WakeSignal wake;
  // The listener raises the local signal. The Unlisten guard below removes it on every exit,
  // whether by return or by throw, so the state never calls into this frame after it ends.
  state.set_wake_listener([&wake] { wake.raise(); });
  struct Unlisten {
    SharedState& state;
    ~Unlisten() { state.set_wake_listener({}); }
  } unlisten{state};

  int timeout_count = 0;
  DeviceLineWriter writer(link);
  while (!state.is_stop_requested()) {
    // Forget earlier wake-ups first: anything arriving from here on raises the signal again.
    wake.clear();
    state.wait_for(0, SharedState::WAKE_ON_WISH | SharedState::WAKE_ON_CONTROL);
    // This is checked on each pass, so a switch made while the loop is idle ends it as soon as the
    // wait wakes.
    if (state.get_transport_mode() != "serial") {
      log_info("Transport switched away from serial. Closing serial port.");
      return;
    }
    if (state.consume_rescan_requested()) {
      log_info("Rescan request received. Reopening serial port.");
      return;
    }
    read_debug_output(link);
    bool work_left = false;
    // Kinds are tried in index order, and a failed write breaks out of the loop, so a later kind
    // is never sent ahead of an earlier one that is still waiting.
    for (int index = 0; index < PENDING_KIND_COUNT; ++index) {
      auto item = next_pending(state, index);
      if (!item) continue;
      // An item is marked sent only after a successful write, so a timed-out line stays pending
      // for the next pass.
      if (!writer.write(item->line)) {
        ++timeout_count;
        // timeout_count counts consecutive failures, and any success resets it. With the limit of
        // 3, the first and second timeouts each pause for retry_seconds, and the third throws
        // SerialError, which ends the connection.
        handle_write_timeout(state, port.device, timeout_count, options.retry_seconds);
        work_left = true;
        break;
      }
      item->mark_sent();
      timeout_count = 0;
      log_info(serial_sent_format(item->kind), {item->value});
    }
    // After a failed write the same lines are tried again after the short pause.
    link.wait_for_input(work_left ? options.loop_sleep_seconds : options.idle_wait_seconds, wake);
  }
}

}  // namespace

std::vector<std::string> split_device_lines(const std::string& bytes) {
  // Line breaks: LF, CR, CR LF, VT, FF, FS, GS, RS, NEL (U+0085), LS (U+2028), PS (U+2029).
  const std::string text = common::drop_invalid_utf8(bytes);
  std::vector<std::string> pieces;
  std::string current;
  // Each break trims the piece and keeps it only if it is non-empty, so CR LF yields one line and
  // no blank one.
  const auto finish = [&] {
    std::string piece = common::trim(current);
    if (!piece.empty()) pieces.push_back(piece);
    current.clear();
  };
  // Invalid UTF-8 was dropped first, so the multi-byte checks below only ever meet whole
  // sequences.
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E) {
      finish();
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x85) {
      finish();
      // NEL is two bytes; skipping the second byte keeps 0x85 out of the next line.
      ++i;
    } else if (c == 0xE2 && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      finish();
      // LS and PS are three bytes; skipping the last two keeps them out of the next line.
      i += 2;
    } else {
      current += text[i];
    }
  }
  // Text after the last break is kept as well, so "ok\r\n hi " gives ["ok", "hi"].
  finish();
  return pieces;
}

std::unique_ptr<SerialLink> open_serial_port(SharedState& state, const SerialPortInfo& port,
                                             const SerialWorkerOptions& options) {
  auto link = options.open_link(port.device, options.link_settings);
  // DTR is set and RTS cleared before the settle pause; whatever the board prints during that
  // pause is then read and dropped.
  link->set_dtr(true);
  link->set_rts(false);
  state.wait_for(options.settle_seconds, SharedState::WAKE_ON_STOP);
  try {
    // A read failure here is ignored, because this output is only being discarded; a lasting fault
    // will surface in the connected loop's own reads.
    if (const size_t waiting = link->bytes_waiting(); waiting > 0) link->read(waiting);
  } catch (const SerialError&) {
  }
  return link;
}

bool DeviceLineWriter::write(const std::string& line) {
  try {
    // After a timeout, the next call sends, for example, "\nSTATE\n" instead of "STATE\n".
    link_.write((fragment_possible_ ? "\n" : "") + line + "\n");
    link_.drain();
    // The flag is cleared only after drain succeeds. Exceptions other than a write timeout leave
    // the flag as it was and propagate to the caller.
    fragment_possible_ = false;
    return true;
  } catch (const SerialWriteTimeout&) {
    fragment_possible_ = true;
    // The unsent bytes are discarded so that the old line's tail cannot arrive after the new
    // leading line feed.
    link_.discard_output();
    return false;
  }
}

void handle_write_timeout(SharedState& state, const std::string& port_name, int count,
                          double retry_seconds) {
  const std::string message = "Serial write timeout on " + port_name;
  // The error is recorded before the possible throw, so even the last timeout shows in the state.
  state.mark_error(message);
  log_warning("%s (count=%s/%s)", {message, count, WRITE_TIMEOUT_RETRY_LIMIT});
  // This throws SerialError rather than SerialWriteTimeout, so serial_worker reports it as a lost
  // connection.
  if (count >= WRITE_TIMEOUT_RETRY_LIMIT) throw SerialError(message);
  state.wait_for(retry_seconds, SharedState::WAKE_ON_STOP);
}

void read_debug_output(SerialLink& link) {
  const size_t waiting = link.bytes_waiting();
  if (waiting == 0) return;
  // Only what is already buffered is read, so a line that is still arriving is logged as two
  // pieces across passes.
  for (const auto& line : split_device_lines(link.read(waiting))) log_info("[ESP32] %s", {line});
}

bool is_linux_serial_permission_error(const SerialError& error) {
  if (!platform::paths().is_linux()) return false;
  // The errno is tried first; the message text covers errors whose number is neither EACCES nor
  // EPERM.
  if (error.error_number() == EACCES || error.error_number() == EPERM) return true;
  const std::string text = common::to_lower(error.what());
  return common::contains(text, "[errno 13]") || common::contains(text, "permission denied") ||
         common::contains(text, "operation not permitted");
}

std::string serial_open_error_message(const SerialPortInfo& port, const SerialError& error) {
  // On Linux, a permission failure gets a Chinese message with the dialout group command and the
  // original error; every other failure gets the English form.
  if (is_linux_serial_permission_error(error)) {
    return "无法打开串口 " + port.device +
           "：当前用户没有串口访问权限。请在终端执行：sudo usermod -aG dialout "
           "$USER；然后注销并重新登录（或重启电脑），再点击“重新扫描”。 原始错误：" +
           error.what();
  }
  return "Serial port unavailable: " + port.device + " - " + error.what();
}

void serial_worker(SharedState& state, const SerialWorkerOptions& options) {
  const auto pause = [&](double seconds) {
    state.wait_for(seconds, SharedState::WAKE_ON_CONTROL | SharedState::WAKE_ON_STOP);
  };
  // Each pass checks the transport mode first, so a change of mode ends the worker with a
  // disconnected status.
  while (!state.is_stop_requested()) {
    if (state.get_transport_mode() != "serial") {
      state.mark_disconnected("Transport switched away from serial");
      return;
    }
    state.mark_searching();
    log_info("Scanning for ESP32-C3 serial device...");
    const auto port = choose_candidate_port(state);
    if (!port) {
      // When choose_candidate_port has asked the user to choose, the status is left alone instead
      // of being reset to searching.
      if (!state.has_selection_required()) {
        state.mark_searching();
        log_info("No matching ESP32-C3 serial device found. Retrying.");
      } else {
        log_info("Multiple serial devices found; waiting for user selection.");
      }
      pause(options.scan_interval_seconds);
      continue;
    }
    log_info("Found candidate device: %s", {describe_port(*port)});

    std::unique_ptr<SerialLink> link;
    try {
      link = open_serial_port(state, *port, options);
    } catch (const SerialError& error) {
      const std::string message = serial_open_error_message(*port, error);
      state.mark_error(message);
      state.mark_searching();
      log_warning(message);
      pause(options.retry_seconds);
      continue;
    } catch (const std::exception& error) {
      const std::string message = "Open serial port failed: " + port->device + " - " + error.what();
      state.mark_error(message);
      state.mark_searching();
      log_error("%s", {message}, error);
      pause(options.retry_seconds);
      continue;
    }

    // The port is marked connected only after opening and settling have succeeded.
    state.mark_connected(*port);
    log_info("Connected to %s. Waiting for states.", {port->device});
    // The port is released before the link is reported down: whoever sees "disconnected" (a user
    // replugging, the light's own tools) can open it at once.
    try {
      run_connected_loop(state, *link, *port, options);
      link->close();
    } catch (const SerialWriteTimeout& error) {
      link->close();
      const std::string message = "Serial write timeout on " + port->device + ": " + error.what();
      state.mark_error(message);
      state.mark_disconnected(message);
    } catch (const SerialError& error) {
      link->close();
      const std::string message = std::string("Serial connection lost: ") + error.what();
      state.mark_disconnected(message);
      log_warning(message);
    } catch (const std::exception& error) {
      link->close();
      const std::string message = std::string("Serial worker exception: ") + error.what();
      state.mark_disconnected(message);
      log_error("%s", {message}, error);
    }
    // There is no pause when stopping, so the worker exits promptly.
    if (!state.is_stop_requested()) {
      log_info("Reconnecting after serial disconnect.");
      pause(options.retry_seconds);
    }
  }
}

}  // namespace tallyglow::service
