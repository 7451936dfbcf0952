/*
 * Tests serial port discovery: scoring enumerated ports against filters read from the config file,
 * choosing one port or offering several as candidates in the shared state, and saving, refusing or
 * clearing a device binding in the config. PortSource and LogRecords are RAII guards that swap the
 * global port-enumeration and log hooks for one test and reset them on destruction. Constant port
 * fixtures describe ports the way different platforms report them. A final test covers
 * list_serial_ports reading its list from a JSON file named by an environment variable.
 */
#include "service/serial_discovery.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>

#include "service/config_file.hpp"
#include "service/serial_ports.hpp"
#include "service/service_log.hpp"
#include "service/shared_state.hpp"
#include "service/vocabulary.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace tallyglow::service {
namespace {
namespace fs = std::filesystem;
using common::to_service_json;
using testing::read_text;
using testing::write_text;

// Port fixtures as the platforms report them.
SerialPortInfo usb_port(std::string device, std::string description, std::string manufacturer,
                        int vid, int pid, std::string product = "") {
  SerialPortInfo port;
  port.device = std::move(device);
  port.description = std::move(description);
  port.manufacturer = std::move(manufacturer);
  port.product = std::move(product);
  // For example, vid 0x303A and pid 0x1001 give "USB VID:PID=303A:1001", in uppercase as the
  // expected strings show.
  port.hwid = "USB VID:PID=" + hex4(vid) + ":" + hex4(pid);
  port.vid = vid;
  port.pid = pid;
  return port;
}

// No vid or pid is set, so describe_port adds no VID:PID part for these ports.
SerialPortInfo plain_port(std::string device, std::string description) {
  SerialPortInfo port;
  port.device = std::move(device);
  port.description = std::move(description);
  return port;
}

// COM5 and COM6 differ only in their device name. The three_eligible case uses them to show that,
// when scores tie, enumeration order is kept: COM6 is offered before COM5.
const SerialPortInfo COM5 =
    usb_port("COM5", "USB Serial Device (COM5)", "Microsoft", 0x303A, 0x1001);
const SerialPortInfo COM6 =
    usb_port("COM6", "USB Serial Device (COM6)", "Microsoft", 0x303A, 0x1001);
// Has no USB ids. Its description alone gives it a score of 120 in the case table.
const SerialPortInfo ESP_KEYWORD_COM3 = plain_port("COM3", "ESP32 Dev Module");
const SerialPortInfo ACM0 = usb_port("/dev/ttyACM0", "USB JTAG/serial debug unit", "Espressif",
                                     0x303A, 0x1001, "USB JTAG/serial debug unit");
// The cu/tty pair shares the same ids. Without a binding, cu scores 500 and tty 350, so both are
// offered with cu first.
const SerialPortInfo MAC_CU =
    usb_port("/dev/cu.usbmodem1101", "USB JTAG/serial debug unit", "Espressif", 0x303A, 0x1001);
const SerialPortInfo MAC_TTY =
    usb_port("/dev/tty.usbmodem1101", "USB JTAG/serial debug unit", "Espressif", 0x303A, 0x1001);
const SerialPortInfo CH340 = usb_port("/dev/ttyUSB0", "USB Serial", "", 0x1A86, 0x7523);
const SerialPortInfo CH340_NAMED =
    usb_port("/dev/ttyUSB1", "USB Serial", "wch.cn", 0x1A86, 0x7522, "CH340");
const SerialPortInfo BLUETOOTH_COM9 =
    plain_port("COM9", "Standard Serial over Bluetooth link (COM9)");

// Replaces the port enumeration for one test.
class PortSource {
 public:
  explicit PortSource(std::vector<SerialPortInfo> ports) { set(std::move(ports)); }
  // Resetting to nullptr on destruction stops a later test from seeing this test's ports.
  ~PortSource() { set_serial_port_source(nullptr); }
  void set(std::vector<SerialPortInfo> ports) {
    // The list is captured by value, so every enumeration returns the same ports until set is
    // called again.
    set_serial_port_source([ports = std::move(ports)] { return ports; });
  }
};

// Collects the service log's records for one test.
class LogRecords {
 public:
  LogRecords() {
    set_service_log_sink([this](const std::string& level, const std::string& message) {
      records.emplace_back(level, message);
    });
  }
  // Clears the sink so no record is pushed into a destroyed LogRecords.
  ~LogRecords() { set_service_log_sink(nullptr); }
  std::vector<std::pair<std::string, std::string>> records;
};

// Keeps the order in which the snapshot lists its candidates, which is the order the tests
// compare.
std::vector<std::string> candidate_ids(const Json& snapshot) {
  std::vector<std::string> ids;
  for (const auto& candidate : snapshot["device_candidates"])
    ids.push_back(candidate["id"].get<std::string>());
  return ids;
}

class SerialDiscovery : public ::testing::Test {
 protected:
  // The filter and binding functions take no path, so they read the config from the temporary home
  // written here.
  void write_config(const std::string& text) { write_text(home.paths().config_path, text); }
  std::string config_file() { return read_text(home.paths().config_path); }

  testing::TempHome home;
};

struct ChoiceCase {
  const char* name;
  const char* config;
  std::vector<SerialPortInfo> ports;  // in enumeration order
  std::vector<int> scores;            // per port, in enumeration order
  const char* chosen;                 // nullptr: nothing opened
  std::vector<std::string> offered;   // candidate ids, in offered order
};

// In every case, ports with a positive score are either opened or offered, and ports with a
// negative score never are. A single eligible port is opened directly. Two or more are offered in
// descending score order and none is opened. An entry in serial_allowed_vids that is not hex is
// ignored. A Bluetooth port is never offered, even when it is bound. A bound port that is absent
// leaves nothing eligible. A configured serial_vid without a port leaves only the matching port
// eligible, despite the allowed vids.
const std::vector<ChoiceCase> CHOICE_CASES = {
    {"windows_board", "{}", {COM5}, {290}, "COM5", {}},
    {"linux_board", "{}", {ACM0}, {290}, "/dev/ttyACM0", {}},
    {"mac_pair_asks_cu_first",
     "{}",
     {MAC_TTY, MAC_CU},
     {80 - 20 + 290, 180 + 30 + 290},
     nullptr,
     {"/dev/cu.usbmodem1101", "/dev/tty.usbmodem1101"}},
    {"mac_pair_after_choice",
     R"({"serial_port": "/dev/cu.usbmodem1101"})",
     {MAC_TTY, MAC_CU},
     {-10000, 500},
     "/dev/cu.usbmodem1101",
     {}},
    {"ch340_not_allowed", "{}", {CH340, CH340_NAMED}, {50 - 10000, 60 - 10000}, nullptr, {}},
    {"ch340_allowed",
     R"({"serial_allowed_vids": ["0x1a86", "not hex"]})",
     {CH340, CH340_NAMED},
     {50, 60},
     nullptr,
     {"/dev/ttyUSB1", "/dev/ttyUSB0"}},
    {"ch340_allowed_alone",
     R"({"serial_allowed_vids": ["1A86"]})",
     {CH340},
     {50},
     "/dev/ttyUSB0",
     {}},
    {"bluetooth_never_offered", "{}", {BLUETOOTH_COM9}, {-200 - 10000}, nullptr, {}},
    {"bluetooth_even_when_bound",
     R"({"serial_port": "COM9"})",
     {BLUETOOTH_COM9},
     {-200},
     nullptr,
     {}},
    {"bound_port_absent", R"({"serial_port": "COM7"})", {COM5}, {-10000}, nullptr, {}},
    {"vid_without_port",
     R"({"serial_vid": "303A", "serial_allowed_vids": ["1A86"]})",
     {CH340, ESP_KEYWORD_COM3, COM5},
     {-10000, -10000, 290},
     "COM5",
     {}},
    {"three_eligible_all_offered",
     "{}",
     {COM6, ESP_KEYWORD_COM3, COM5},
     {290, 120, 290},
     nullptr,
     {"COM6", "COM5", "COM3"}},
};

TEST_F(SerialDiscovery, ScoresAndChoiceOverPortFixtures) {
  for (const auto& c : CHOICE_CASES) {
    SCOPED_TRACE(c.name);
    write_config(c.config);
    PortSource source(c.ports);
    const SerialFilters filters = configured_serial_filters();
    for (size_t i = 0; i < c.ports.size(); ++i) {
      // The explicit-filter overload and the one-argument overload, which reads the config itself,
      // must give the same score.
      EXPECT_EQ(port_match_score(c.ports[i], filters), c.scores[i]) << c.ports[i].device;
      EXPECT_EQ(port_match_score(c.ports[i]), c.scores[i]) << c.ports[i].device;
    }

    // A fresh state for each case, so an offer from the previous case does not carry over.
    SharedState state;
    const auto chosen = choose_candidate_port(state);
    EXPECT_EQ(chosen ? chosen->device : "(none)", c.chosen ? c.chosen : "(none)");
    const Json snapshot = state.snapshot();
    EXPECT_EQ(candidate_ids(snapshot), c.offered);
    // When candidates are offered, the snapshot is "selection_required" and last_error holds the
    // default message. Otherwise it is "scanning" with an empty error.
    EXPECT_EQ(snapshot["selection_required"], !c.offered.empty());
    EXPECT_EQ(snapshot["device_status"], c.offered.empty() ? "scanning" : "selection_required");
    EXPECT_EQ(snapshot["last_error"], c.offered.empty() ? "" : DEFAULT_SELECTION_MESSAGE);
  }
}

TEST_F(SerialDiscovery, CandidateRecordsAndLogLines) {
  PortSource source({MAC_TTY, MAC_CU});
  LogRecords log;
  SharedState state;
  EXPECT_FALSE(choose_candidate_port(state));
  // The id and name are the device path. The description joins device, description, manufacturer
  // and VID:PID with " | ". The ids appear in decimal: 12346 is 0x303A and 4097 is 0x1001.
  EXPECT_EQ(to_service_json(state.snapshot()["device_candidates"][0]),
            R"({"kind": "serial", "id": "/dev/cu.usbmodem1101", "name": "/dev/cu.usbmodem1101", )"
            R"("description": "/dev/cu.usbmodem1101 | USB JTAG/serial debug unit | Espressif | )"
            R"(VID:PID=303A:1001", "rssi": null, "vid": 12346, "pid": 4097})");
  ASSERT_EQ(log.records.size(), 1u);
  EXPECT_EQ(log.records[0].first, "WARNING");
  // The log renders the candidate list with single quotes and None for null, not as JSON.
  EXPECT_EQ(log.records[0].second,
            "Multiple TallyGlow serial devices found; waiting for user selection: "
            "[{'kind': 'serial', 'id': '/dev/cu.usbmodem1101', 'name': '/dev/cu.usbmodem1101', "
            "'description': '/dev/cu.usbmodem1101 | USB JTAG/serial debug unit | Espressif | "
            "VID:PID=303A:1001', 'rssi': None, 'vid': 12346, 'pid': 4097}, "
            "{'kind': 'serial', 'id': '/dev/tty.usbmodem1101', 'name': '/dev/tty.usbmodem1101', "
            "'description': '/dev/tty.usbmodem1101 | USB JTAG/serial debug unit | Espressif | "
            "VID:PID=303A:1001', 'rssi': None, 'vid': 12346, 'pid': 4097}]");

  // One board left: it is taken and the earlier offer withdrawn.
  source.set({COM5});
  log.records.clear();
  // Once enumeration shows one eligible port, it is taken and the pending offer is cleared. The
  // next lines check this.
  ASSERT_EQ(choose_candidate_port(state)->device, "COM5");
  EXPECT_FALSE(state.snapshot()["selection_required"]);
  EXPECT_TRUE(state.snapshot()["device_candidates"].empty());
  ASSERT_EQ(log.records.size(), 1u);
  EXPECT_EQ(log.records[0].first, "INFO");
  // The chosen port's score is logged with its description line.
  EXPECT_EQ(log.records[0].second,
            "Selected serial candidate score=290 device=COM5 | USB Serial Device (COM5) | "
            "Microsoft | VID:PID=303A:1001");
}

// While enumeration shows nothing eligible (no ports, or only a port whose vid is not allowed),
// the earlier offer of COM5 and COM6 stays.
TEST_F(SerialDiscovery, OfferStaysWhileNoPortIsEligible) {
  PortSource source({COM5, COM6});
  SharedState state;
  EXPECT_FALSE(choose_candidate_port(state));
  for (const auto& ports : {std::vector<SerialPortInfo>{}, std::vector<SerialPortInfo>{CH340}}) {
    source.set(ports);
    EXPECT_FALSE(choose_candidate_port(state));
    EXPECT_EQ(candidate_ids(state.snapshot()), (std::vector<std::string>{"COM5", "COM6"}));
    EXPECT_EQ(state.snapshot()["device_status"], "selection_required");
  }
}

TEST_F(SerialDiscovery, DescriptionLineSkipsWhatIsUnknown) {
  SerialPortInfo vid_only = plain_port("/dev/ttyS0", "");
  vid_only.vid = 0x303A;
  // Only vid is set and the description is empty, so neither a VID:PID part nor a description part
  // is added.
  EXPECT_EQ(describe_port(vid_only), "/dev/ttyS0");
  EXPECT_EQ(describe_port(CH340), "/dev/ttyUSB0 | USB Serial | VID:PID=1A86:7523");
  // port_text lowercases the fields and joins them with spaces. The empty field between product
  // and hwid gives the double space.
  EXPECT_EQ(port_text(CH340_NAMED), "/dev/ttyusb1 usb serial wch.cn ch340  usb vid:pid=1a86:7522");
}

TEST_F(SerialDiscovery, HexIdsInEveryStoredForm) {
  // Hex strings are accepted with or without 0x, in any case and with surrounding spaces. Integers
  // are taken as values: 12346 is 0x303A. Null, an empty string, non-hex text, a bare "0x", a
  // fraction and "FFFFFFFFFFFF" all give no value.
  const std::vector<std::pair<Json, std::optional<int>>> cases = {
      {"0x303a", 0x303A},   {"303A", 0x303A}, {12346, 0x303A},
      {" 0X303A ", 0x303A}, {nullptr, {}},    {"", {}},
      {"zz", {}},           {"0x", {}},       {1.5, {}},
      {"FFFFFFFFFFFF", {}},
  };
  for (const auto& [stored, expected] : cases) {
    SCOPED_TRACE(stored.dump());
    EXPECT_EQ(normalize_hex(stored), expected);
    // The same stored form goes under both keys, showing that vid and pid are parsed the same way.
    Json config = {{"serial_vid", stored}, {"serial_pid", stored}};
    write_config(config.dump());
    const SerialFilters filters = configured_serial_filters();
    EXPECT_EQ(filters.vid, expected);
    EXPECT_EQ(filters.pid, expected);
  }
  write_config(R"({"serial_port": "  COM5 ", "serial_allowed_vids": [6790, "10c4", null]})");
  const SerialFilters filters = configured_serial_filters();
  EXPECT_EQ(filters.port, "COM5");
  // The port is trimmed and 6790 is read as 0x1A86. The null entry is dropped, and 0x303A is in
  // the set although the config does not list it.
  EXPECT_EQ(filters.allowed_vids, (std::set<int>{0x303A, 0x1A86, 0x10C4}));
}

TEST_F(SerialDiscovery, SavingABindingKeepsOtherKeys) {
  // The file starts with other keys and a different serial_pid, so the test can check that the
  // save rewrites only the binding keys.
  write_config(R"({"brightness_percent": 40, "serial_pid": "0001", "theme": {"dark": true}})");
  PortSource source({CH340, COM5});
  SharedState state;
  state.set_device_candidates(Json::array({serial_candidate(COM5), serial_candidate(COM6)}));
  // Consumes any rescan request now, so the true result later can only come from the save.
  state.consume_rescan_requested();

  // The name is trimmed before matching. The vid and pid saved come from the matched port.
  const Json binding = save_serial_binding(state, "  COM5\n");
  EXPECT_EQ(to_service_json(binding),
            R"({"kind": "serial", "id": "COM5", "name": "COM5", )"
            R"("description": "COM5 | USB Serial Device (COM5) | Microsoft | VID:PID=303A:1001"})");
  // serial_pid is overwritten in place, other keys keep their order, and new keys are appended.
  // The file is written with two-space indentation and a trailing newline.
  EXPECT_EQ(
      config_file(),
      "{\n  \"brightness_percent\": 40,\n  \"serial_pid\": \"1001\",\n  \"theme\": {\n"
      "    \"dark\": true\n  },\n  \"serial_port\": \"COM5\",\n  \"serial_vid\": \"303A\"\n}\n");
  EXPECT_TRUE(state.snapshot()["device_candidates"].empty());
  EXPECT_TRUE(state.consume_rescan_requested());
  EXPECT_EQ(choose_candidate_port(state)->device, "COM5");
}

// Each refusal throws ValidationError before anything is written. Matching is case-sensitive
// ("com5" is refused). A port that is eligible only through serial_allowed_vids cannot be
// selected, and neither can a Bluetooth port.
TEST_F(SerialDiscovery, RefusedSelectionsLeaveTheFileAlone) {
  const std::string before = R"({"serial_allowed_vids": ["1A86"]})";
  write_config(before);
  PortSource source({CH340, COM5, BLUETOOTH_COM9});
  SharedState state;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "port is required"},
      {" \t", "port is required"},
      {"COM7", "selected serial device is no longer available"},
      {"com5", "selected serial device is no longer available"},
      // eligible here only through serial_allowed_vids, which a selection does not count
      {"/dev/ttyUSB0", "selected serial device is no longer available"},
      {"COM9", "selected serial device is no longer available"},
  };
  for (const auto& [name, message] : cases) {
    SCOPED_TRACE(name);
    try {
      save_serial_binding(state, name);
      ADD_FAILURE() << "accepted";
    } catch (const ValidationError& error) {
      EXPECT_EQ(std::string(error.what()), message);
    }
  }
  EXPECT_EQ(config_file(), before);
  // A refused selection also requests no rescan.
  EXPECT_FALSE(state.consume_rescan_requested());
}

TEST_F(SerialDiscovery, BindingAPortWithoutUsbIdsDropsTheStaleIds) {
  write_config(R"({"serial_port": "COM5", "serial_vid": "303A", "serial_pid": "1001"})");
  PortSource source({COM5, ESP_KEYWORD_COM3});
  SharedState state;
  // COM3 has no USB ids, so serial_vid and serial_pid are removed rather than left pointing at the
  // previous board.
  save_serial_binding(state, "COM3");
  EXPECT_EQ(config_file(), "{\n  \"serial_port\": \"COM3\"\n}\n");
  // After the binding, COM3 is chosen over COM5, which is also present.
  EXPECT_EQ(choose_candidate_port(state)->device, "COM3");
}

TEST_F(SerialDiscovery, UnbindRemovesOnlyTheBindingKeys) {
  // clear_device_binding removes serial_port, serial_vid, serial_pid, ble_device_address and
  // ble_device_name. It keeps ble_device_name_prefix, transport_mode and unrelated keys in their
  // order.
  write_config(R"({"transport_mode": "ble", "serial_port": "COM5", "serial_vid": "303A",
    "brightness_percent": 70, "serial_pid": "1001", "ble_device_address": "AA:BB",
    "ble_device_name": "TallyGlow-Zidez-1", "ble_device_name_prefix": "TG", "extra": [1, 2]})");
  SharedState state;
  state.set_device_candidates(Json::array({serial_candidate(COM5), serial_candidate(COM6)}));
  state.consume_rescan_requested();

  EXPECT_EQ(to_service_json(clear_device_binding(state)),
            R"({"ok": true, "message": "device binding cleared"})");
  EXPECT_EQ(config_file(),
            "{\n  \"transport_mode\": \"ble\",\n  \"brightness_percent\": 70,\n"
            "  \"ble_device_name_prefix\": \"TG\",\n  \"extra\": [\n    1,\n    2\n  ]\n}\n");
  // Clearing the binding also withdraws the pending offer and requests a rescan.
  EXPECT_FALSE(state.snapshot()["selection_required"]);
  EXPECT_TRUE(state.consume_rescan_requested());
}

TEST_F(SerialDiscovery, SelectionFollowsModeTransportOrCurrentMode) {
  struct Case {
    const char* transport_mode;  // stored before the service state is made
    Json payload;
    const char* kind;  // nullptr: fails with `error`
    const char* error;
  };
  // A non-empty "mode" decides the transport, then "transport", then the stored transport_mode.
  // "usb" maps to serial, and "Native_BLE" and "bluetooth" map to ble. A serial port comes from
  // "port" or "id". A BLE address comes from "address" before "id", as the case with id "x" shows.
  // A non-string transport is refused in the same way as an unknown one.
  const std::vector<Case> cases = {
      {"serial", {{"mode", "serial"}, {"port", "COM5"}}, "serial", nullptr},
      {"ble", {{"mode", "usb"}, {"id", "COM5"}}, "serial", nullptr},
      {"ble", {{"transport", "serial"}, {"port", "COM5"}}, "serial", nullptr},
      {"serial",
       {{"mode", "Native_BLE"}, {"address", "AA:BB:CC:DD:EE:01"}, {"id", "x"}},
       "ble",
       nullptr},
      {"serial",
       {{"mode", ""}, {"transport", "bluetooth"}, {"id", "AA:BB:CC:DD:EE:01"}},
       "ble",
       nullptr},
      {"serial", {{"port", "COM5"}}, "serial", nullptr},
      {"ble", {{"id", "AA:BB:CC:DD:EE:01"}}, "ble", nullptr},
      {"serial", {{"mode", "wifi"}, {"port", "COM5"}}, nullptr, "transport must be serial or ble"},
      {"serial", {{"transport", 7}}, nullptr, "transport must be serial or ble"},
      {"serial", {{"mode", "serial"}}, nullptr, "port is required"},
      {"serial", {{"mode", "ble"}, {"name", "x"}}, nullptr, "address is required"},
  };
  PortSource source({COM5});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    // Written before each SharedState is constructed, because the stored mode is read when the
    // state starts.
    write_config(Json{{"transport_mode", c.transport_mode}}.dump());
    SharedState state;
    try {
      const Json binding = select_device_binding(state, c.payload);
      // When a failure is expected, "(failure)" cannot match, so an unexpected success is
      // reported. The catch below does the same for an unexpected failure.
      EXPECT_EQ(binding["kind"], c.kind ? c.kind : "(failure)");
      EXPECT_EQ(binding["id"], binding["kind"] == "serial" ? "COM5" : "AA:BB:CC:DD:EE:01");
    } catch (const ValidationError& error) {
      EXPECT_EQ(std::string(error.what()), c.error ? c.error : "(success)");
    }
  }
}

TEST(SerialPorts, PortListFileReplacesTheSystemEnumeration) {
  testing::TempHome home;
  const fs::path file = home.root() / "ports.json";
  // One valid record, one with nulls, and one entry that is not an object, which is skipped.
  write_text(file, R"([
    {"device": "/dev/pts/7", "description": "USB JTAG/serial debug unit", "manufacturer": "Espressif",
     "product": "p", "interface": "i", "hwid": "USB VID:PID=303A:1001", "vid": 12346, "pid": 4097},
    {"device": "/dev/ttyS0", "description": null, "vid": null},
    "not a record"
  ])");
  testing::ScopedEnv environment;
  environment.set(SERIAL_PORTS_FILE_ENV, file.string());

  const auto ports = list_serial_ports();
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0].device, "/dev/pts/7");
  EXPECT_EQ(ports[0].manufacturer, "Espressif");
  EXPECT_EQ(ports[0].interface, "i");
  EXPECT_EQ(ports[0].hwid, "USB VID:PID=303A:1001");
  EXPECT_EQ(ports[0].vid, 0x303A);
  EXPECT_EQ(ports[0].pid, 0x1001);
  EXPECT_EQ(ports[1].device, "/dev/ttyS0");
  // A null description becomes an empty string, and a null vid or pid becomes nullopt.
  EXPECT_EQ(ports[1].description, "");
  EXPECT_EQ(ports[1].vid, std::nullopt);
  EXPECT_EQ(ports[1].pid, std::nullopt);

  // Read on every call: a changed file is seen at once, an unreadable one gives no ports.
  write_text(file, R"([{"device": "COM5"}])");
  EXPECT_EQ(list_serial_ports().size(), 1u);
  write_text(file, "{broken");
  // A file that is malformed or missing yields an empty list rather than an error.
  EXPECT_TRUE(list_serial_ports().empty());
  environment.set(SERIAL_PORTS_FILE_ENV, (home.root() / "missing.json").string());
  EXPECT_TRUE(list_serial_ports().empty());
}

}  // namespace
}  // namespace tallyglow::service
