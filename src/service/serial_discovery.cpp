/*
 * Finds, ranks and binds the serial port of the light. configured_serial_filters reads the bound
 * port, ids and extra vendor ids from config.json; port_match_score folds the binding test,
 * device-name and description heuristics and the vendor id into one score, with any port the
 * allowed test rejects pushed far below zero. choose_candidate_port takes the best positive score
 * or, when several ports qualify and no port is bound, publishes them as candidates for the user
 * to pick. save_serial_binding and clear_device_binding edit config.json through update_config,
 * then clear the candidates and request a rescan.
 */
#include "service/serial_discovery.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "common/text.hpp"
#include "service/ble_binding.hpp"
#include "service/config_file.hpp"
#include "service/serial_ports.hpp"
#include "service/service_log.hpp"
#include "service/shared_state.hpp"
#include "service/vocabulary.hpp"

namespace tallyglow::service {

const std::set<int> DEFAULT_ALLOWED_VIDS = {ESP32_VID};
const std::vector<std::string> DEFAULT_ALLOWED_KEYWORDS = {
    "tallyglow", "esp32", "esp32-c3", "usb jtag", "usb serial/jtag", "serial debug"};

namespace {

using common::contains;
using common::starts_with;

// Far larger than every bonus together (at most 740), so a port carrying it never climbs back
// above zero.
constexpr int NOT_A_CANDIDATE = -10000;

bool contains_any(const std::string& text, std::initializer_list<const char*> parts) {
  return std::any_of(parts.begin(), parts.end(),
                     [&](const char* part) { return contains(text, part); });
}

bool starts_with_any(const std::string& text, std::initializer_list<const char*> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](const char* prefix) { return starts_with(text, prefix); });
}

// A payload member as text; absent, null, false, 0 and "" give "".
std::string member_text(const Json& payload, const char* key) {
  // A payload that is not an object gives "" for every key instead of failing.
  if (!payload.is_object()) return "";
  const auto it = payload.find(key);
  return it == payload.end() ? "" : value_text(*it);
}

// The payload member `first`, else `second` (the first non-empty of the two).
std::string member_text_or(const Json& payload, const char* first, const char* second) {
  std::string text = member_text(payload, first);
  return text.empty() ? member_text(payload, second) : text;
}

// Reads lower-case hex digits only, since callers lower-case and strip "0x" first; empty text, any
// other character or a value above INT_MAX gives nullopt, e.g. "1a" gives 26.
std::optional<int> parse_hex_text(const std::string& text) {
  if (text.empty()) return std::nullopt;
  long long value = 0;
  for (const char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    value = value * 16 + digit;
    // Checked after each digit, so the long long never overflows before the int limit is seen.
    if (value > std::numeric_limits<int>::max()) return std::nullopt;
  }
  return static_cast<int>(value);
}

// The filters a selection is checked against: no binding, the built-in vendor ids only.
SerialFilters neutral_filters() {
  return SerialFilters{};
}

}  // namespace

std::optional<int> normalize_hex(const Json& value) {
  // A JSON integer is taken as it stands (12346 stays 12346, not read as hex); one outside int
  // range gives nullopt, as do floats, booleans and other kinds.
  if (value.is_number_integer()) {
    const long long number = value.get<long long>();
    if (number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max())
      return std::nullopt;
    return static_cast<int>(number);
  }
  if (!value.is_string()) return std::nullopt;
  // Trimmed, lower-cased and stripped of "0x", so " 0x1A " reads as 26.
  const std::string text =
      common::replace_all(common::to_lower(common::trim(value.get<std::string>())), "0x", "");
  return parse_hex_text(text);
}

SerialFilters configured_serial_filters() {
  // A missing or damaged config reads as an empty object, which leaves every filter unset.
  const Json config = read_config();
  const auto member = [&](const char* key) {
    const auto it = config.find(key);
    return it == config.end() ? Json() : *it;
  };
  SerialFilters filters;
  filters.port = common::trim(value_text(member("serial_port")));
  filters.vid = normalize_hex(member("serial_vid"));
  filters.pid = normalize_hex(member("serial_pid"));
  const Json extra = member("serial_allowed_vids");
  if (extra.is_array()) {
    for (const auto& entry : extra) {
      // Entries that do not normalize are skipped without error.
      if (const auto vid = normalize_hex(entry)) filters.allowed_vids.insert(*vid);
    }
  }
  return filters;
}

std::string port_text(const SerialPortInfo& port) {
  // One lower-cased text of all descriptive fields, so the keyword tests below match regardless of
  // case.
  return common::to_lower(port.device + " " + port.description + " " + port.manufacturer + " " +
                          port.product + " " + port.interface + " " + port.hwid);
}

bool port_matches_config(const SerialPortInfo& port, const SerialFilters& filters) {
  // Each configured field must match; an unset field matches anything, and a port without a vid
  // fails a configured vid.
  if (!filters.port.empty() && filters.port != port.device) return false;
  if (filters.vid && port.vid != filters.vid) return false;
  if (filters.pid && port.pid != filters.pid) return false;
  return true;
}

bool port_is_allowed_tallyglow(const SerialPortInfo& port, const SerialFilters& filters) {
  // The order decides: a bound port name admits only that device, a bound vid admits by the config
  // match alone, and only with neither do the allowed vendor ids and keywords apply.
  if (!filters.port.empty())
    return port.device == filters.port && port_matches_config(port, filters);
  if (filters.vid) return port_matches_config(port, filters);
  if (port.vid && filters.allowed_vids.count(*port.vid)) return true;
  const std::string text = port_text(port);
  return std::any_of(DEFAULT_ALLOWED_KEYWORDS.begin(), DEFAULT_ALLOWED_KEYWORDS.end(),
                     [&](const std::string& keyword) { return contains(text, keyword); });
}

int port_match_score(const SerialPortInfo& port, const SerialFilters& filters) {
  // A port that contradicts the binding is out at once, before any heuristics.
  if (!port_matches_config(port, filters)) return NOT_A_CANDIDATE;
  int score = 0;
  const std::string& device = port.device;
  const std::string text = port_text(port);
  // For example /dev/cu.usbmodem1101 whose text holds "esp32" and whose vid is ESP32_VID scores
  // 180 + 30 + 120 + 200 = 530, plus 40 with the preferred pid.
  if (starts_with_any(device, {"/dev/cu.usbmodem", "/dev/cu.usbserial", "/dev/cu.wchusbserial",
                               "/dev/cu.SLAB_USBtoUART"}))
    score += 180;
  if (starts_with_any(device, {"/dev/tty.usbmodem", "/dev/tty.usbserial"})) score += 80;
  if (starts_with(device, "/dev/cu.")) score += 30;
  if (starts_with(device, "/dev/tty.")) score -= 20;
  if (contains(text, "esp32")) score += 120;
  if (contains(text, "c3")) score += 30;
  if (contains_any(text, {"usb jtag", "usb serial", "serial debug"})) score += 50;
  if (contains_any(text, {"wch", "cp210", "ch340"})) score += 10;
  // Bluetooth serial ports lose 200, so a matching word elsewhere cannot make them outrank a USB
  // port.
  if (contains_any(text, {"bluetooth", "bth"})) score -= 200;
  if (port.vid == ESP32_VID) {
    score += 200;
    if (port.pid == ESP32_PREFERRED_PID) score += 40;
  }
  if (!port_is_allowed_tallyglow(port, filters)) score += NOT_A_CANDIDATE;
  return score;
}

int port_match_score(const SerialPortInfo& port) {
  // Reads config.json on every call.
  return port_match_score(port, configured_serial_filters());
}

std::string describe_port(const SerialPortInfo& port) {
  std::string line = port.device;
  if (!port.description.empty()) line += " | " + port.description;
  if (!port.manufacturer.empty()) line += " | " + port.manufacturer;
  // The ids appear only when both are known, each through hex4.
  if (port.vid && port.pid) line += " | VID:PID=" + hex4(port.vid) + ":" + hex4(port.pid);
  return line;
}

Json serial_candidate(const SerialPortInfo& port) {
  Json candidate = Json::object();
  candidate["kind"] = "serial";
  candidate["id"] = port.device;
  candidate["name"] = port.device;
  candidate["description"] = describe_port(port);
  candidate["rssi"] = nullptr;
  candidate["vid"] = port.vid ? Json(*port.vid) : Json();
  candidate["pid"] = port.pid ? Json(*port.pid) : Json();
  return candidate;
}

std::optional<SerialPortInfo> choose_candidate_port(SharedState& state) {
  // An empty port list or no positive score gives nullopt, leaving any earlier candidates
  // untouched.
  const std::vector<SerialPortInfo> ports = list_serial_ports();
  if (ports.empty()) return std::nullopt;
  const SerialFilters filters = configured_serial_filters();

  std::vector<std::pair<int, SerialPortInfo>> ranked;
  for (const auto& port : ports) {
    const int score = port_match_score(port, filters);
    if (score > 0) ranked.emplace_back(score, port);
  }
  if (ranked.empty()) return std::nullopt;
  // stable_sort keeps list_serial_ports order among equal scores, and the highest score comes
  // first.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });

  // Without a bound port name, two or more qualifying ports stop automatic choice: they are
  // published in score order and nullopt is returned until the user selects one.
  if (filters.port.empty() && ranked.size() > 1) {
    Json candidates = Json::array();
    for (const auto& [score, port] : ranked) candidates.push_back(serial_candidate(port));
    state.set_device_candidates(candidates, DEFAULT_SELECTION_MESSAGE);
    log_warning("Multiple TallyGlow serial devices found; waiting for user selection: %s",
                {common::LogValue(candidates)});
    return std::nullopt;
  }

  // One qualifying port, or the best one under a bound port name, is taken and stale candidates
  // are cleared.
  const auto& [score, port] = ranked.front();
  state.clear_device_candidates();
  log_info("Selected serial candidate score=%s device=%s", {score, describe_port(port)});
  return port;
}

Json save_serial_binding(SharedState& state, const std::string& port_name) {
  const std::string name = common::trim(port_name);
  if (name.empty()) throw ValidationError("port is required");

  const std::vector<SerialPortInfo> ports = list_serial_ports();
  const auto found = std::find_if(ports.begin(), ports.end(),
                                  [&](const SerialPortInfo& port) { return port.device == name; });
  // Checked against neutral filters, not the configured ones, so the user can move the binding to
  // a port the current binding would reject.
  if (found == ports.end() || port_match_score(*found, neutral_filters()) <= 0)
    throw ValidationError("selected serial device is no longer available");
  const SerialPortInfo& port = *found;

  // If update_config throws, the exception leaves before candidates are cleared or a rescan is
  // requested.
  update_config([&](Json& config) {
    config["serial_port"] = name;
    // A stored id the port does not report would make the binding test reject the very port just
    // bound, so the binding keeps only the ids this port actually has.
    if (port.vid) {
      config["serial_vid"] = hex4(port.vid);
    } else {
      config.erase("serial_vid");
    }
    if (port.pid) {
      config["serial_pid"] = hex4(port.pid);
    } else {
      config.erase("serial_pid");
    }
  });
  state.clear_device_candidates();
  state.request_rescan();

  Json binding = Json::object();
  binding["kind"] = "serial";
  binding["id"] = name;
  binding["name"] = name;
  binding["description"] = describe_port(port);
  return binding;
}

Json clear_device_binding(SharedState& state) {
  // Removes the serial and BLE binding keys in one read-modify-write, so both transports fall back
  // to discovery.
  update_config([](Json& config) {
    for (const char* key :
         {"serial_port", "serial_vid", "serial_pid", "ble_device_address", "ble_device_name"})
      config.erase(key);
  });
  state.clear_device_candidates();
  state.request_rescan();
  Json result = Json::object();
  result["ok"] = true;
  result["message"] = "device binding cleared";
  return result;
}

Json select_device_binding(SharedState& state, const Json& payload) {
  // "mode" wins over "transport"; with neither given, the current transport mode decides, e.g.
  // {"port": "/dev/cu.usbmodem1101"} under serial binds that port.
  std::string transport = member_text_or(payload, "mode", "transport");
  if (transport.empty()) transport = state.get_transport_mode();
  if (normalize_transport(transport) == "ble")
    return save_ble_binding(state, member_text_or(payload, "address", "id"),
                            member_text(payload, "name"));
  return save_serial_binding(state, member_text_or(payload, "port", "id"));
}

}  // namespace tallyglow::service
