#pragma once
// The serial transport: finds the light's port, opens it, writes every setting and state the
// shared state asks for in the light's line protocol, logs what the light prints, and recovers
// from unplugging, busy ports and stalled writes by closing the port and searching again.
//
// Line protocol: one UTF-8 line per message ended by a single line feed. A new link always begins
// with BRIGHTNESS:<n>, BUZZER_VOLUME:<n>, BUZZER:ON|OFF and the state name, in that order,
// followed by any raw command still waiting (such as the latest state's SOUND:<sound>:<mode>).
#include <functional>
#include <memory>
#include <string>

#include "platform/serial_link.hpp"
#include "service/serial_port_info.hpp"

namespace tallyglow::service {

class SharedState;

inline constexpr int BAUD_RATE = 115200;
inline constexpr double SERIAL_TIMEOUT_SECONDS = 0.2;
inline constexpr double SERIAL_WRITE_TIMEOUT_SECONDS = 3.0;
inline constexpr double POST_CONNECT_SETTLE_SECONDS = 1.5;
inline constexpr double READ_LOOP_SLEEP_SECONDS = 0.1;
inline constexpr double IDLE_WAIT_SECONDS = 5.0;
inline constexpr double SCAN_INTERVAL_SECONDS = 2.0;
inline constexpr double SERIAL_RETRY_SECONDS = 2.0;
inline constexpr int WRITE_TIMEOUT_RETRY_LIMIT = 3;

// Pauses and the port opener; tests shorten the pauses and may replace the opener.
struct SerialWorkerOptions {
  double settle_seconds = POST_CONNECT_SETTLE_SECONDS;
  double loop_sleep_seconds = READ_LOOP_SLEEP_SECONDS;
  // Longest sleep of an idle connected loop; the light's output and new work end it at once.
  double idle_wait_seconds = IDLE_WAIT_SECONDS;
  double scan_interval_seconds = SCAN_INTERVAL_SECONDS;
  double retry_seconds = SERIAL_RETRY_SECONDS;
  platform::SerialSettings link_settings{BAUD_RATE, SERIAL_TIMEOUT_SECONDS,
                                         SERIAL_WRITE_TIMEOUT_SECONDS};
  std::function<std::unique_ptr<platform::SerialLink>(const std::string&,
                                                      const platform::SerialSettings&)>
      open_link = platform::open_serial_link;
};

// Runs until the transport mode is no longer "serial" or a stop is requested.
void serial_worker(SharedState& state, const SerialWorkerOptions& options = {});

// Opens a port, asserts DTR, releases RTS, lets the board settle and drops what it printed.
std::unique_ptr<platform::SerialLink> open_serial_port(SharedState& state,
                                                       const SerialPortInfo& port,
                                                       const SerialWorkerOptions& options = {});
// Writes lines to the light over one link. A line counts as written only when all of it, line
// feed included, has been transmitted. A write that timed out may have left the start of its line
// in the light's buffer: the unsent rest is discarded, and the next line begins with a line feed,
// so the light drops the fragment instead of taking it as the start of that line.
class DeviceLineWriter {
 public:
  explicit DeviceLineWriter(platform::SerialLink& link) : link_(link) {}
  // Writes `line` and a line feed and waits until it is transmitted; false when that timed out.
  bool write(const std::string& line);

 private:
  platform::SerialLink& link_;
  bool fragment_possible_ = false;
};
// Records one timed-out write; throws a SerialError once `count` reaches the limit, otherwise
// pauses before the next try.
void handle_write_timeout(SharedState& state, const std::string& port_name, int count,
                          double retry_seconds = SERIAL_RETRY_SECONDS);
// Logs every non-empty line the light has printed as "[ESP32] <line>".
void read_debug_output(platform::SerialLink& link);
// Splits text at every kind of line break, trims the pieces and keeps the non-empty ones.
std::vector<std::string> split_device_lines(const std::string& bytes);

std::string serial_open_error_message(const SerialPortInfo& port,
                                      const platform::SerialError& error);
bool is_linux_serial_permission_error(const platform::SerialError& error);

}  // namespace tallyglow::service
