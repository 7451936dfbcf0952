#pragma once
// Which of the computer's serial ports is the light: filters from the user's binding in
// config.json, a score per port from its name and USB descriptors, the automatic choice when
// exactly one port is eligible, device candidates for the user otherwise, and binding a chosen
// port.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "service/serial_port_info.hpp"

namespace tallyglow::service {

using common::Json;
class SharedState;

inline constexpr int ESP32_VID = 0x303A;
inline constexpr int ESP32_PREFERRED_PID = 0x1001;
extern const std::set<int> DEFAULT_ALLOWED_VIDS;
extern const std::vector<std::string> DEFAULT_ALLOWED_KEYWORDS;

// The binding filters, read afresh from config.json for every scan.
struct SerialFilters {
  std::string port;        // bound device name, "" when none
  std::optional<int> vid;  // bound vendor id
  std::optional<int> pid;  // bound product id
  std::set<int> allowed_vids = DEFAULT_ALLOWED_VIDS;
};

// A hex id: absent for missing/null/""/unreadable; integers as they are; text trimmed,
// lower-cased, every "0x" removed, read in base 16.
std::optional<int> normalize_hex(const Json& value);

SerialFilters configured_serial_filters();
// The six text fields joined by blanks, lower-cased.
std::string port_text(const SerialPortInfo& port);
bool port_matches_config(const SerialPortInfo& port, const SerialFilters& filters);
bool port_is_allowed_tallyglow(const SerialPortInfo& port, const SerialFilters& filters);
int port_match_score(const SerialPortInfo& port, const SerialFilters& filters);
int port_match_score(const SerialPortInfo& port);
// "COM5 | USB Serial Device (COM5) | Microsoft | VID:PID=303A:1001"
std::string describe_port(const SerialPortInfo& port);
// The device candidate record of a port.
Json serial_candidate(const SerialPortInfo& port);

// The port to open, or nullopt; publishes candidates when several ports are eligible.
std::optional<SerialPortInfo> choose_candidate_port(SharedState& state);

// Binds a present, eligible port in config.json, clears candidates and requests a rescan.
// Fails (ValidationError) with "port is required" or "selected serial device is no longer
// available".
Json save_serial_binding(SharedState& state, const std::string& port_name);
// Forgets the serial and BLE bindings; {"ok": true, "message": "device binding cleared"}.
Json clear_device_binding(SharedState& state);
// POST /select: binds a serial port or a BLE device, by the payload's mode/transport or the
// current transport mode.
Json select_device_binding(SharedState& state, const Json& payload);

}  // namespace tallyglow::service
