/*
 * Drives find_ble_device through FakeBleClient and an observer that writes each reported step as
 * text. A configured address is looked up directly and never replaced by a scan result. Without
 * one, the client scans, and device_matches picks lights by name prefix or by advertised service.
 * One match is selected, while several are handed to the observer ordered by signal strength. The
 * tests also check the candidate records shown to the user and that a scan error escapes.
 */
#include "ble/ble_search.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_ble_client.hpp"

namespace tallyglow::ble {
namespace {
using testing::ble_device;
using testing::FakeBleClient;

// Writes every step down as one short text.
class RecordingObserver final : public BleSearchObserver {
 public:
  std::vector<std::string> steps;
  // The list from several_found, kept for candidate_records.
  std::vector<BleSeenDevice> candidates;

  void trying_bound_address(const std::string& address) override { add("bound " + address); }
  void bound_lookup_failed(const std::string& error) override { add("lookup failed " + error); }
  void bound_not_found(const std::string& address) override { add("not found " + address); }
  void scanning(const std::string& prefix) override { add("scanning " + prefix); }
  // Only the count of scanned devices is kept.
  void scan_finished(const std::vector<BleDevice>& seen) override {
    add("seen " + std::to_string(seen.size()));
  }
  void scan_device(const BleSeenDevice& device, bool matched) override {
    add((matched ? "match " : "skip ") + device.address);
  }
  void several_found(const std::vector<BleSeenDevice>& found) override {
    candidates = found;
    add("several");
  }
  void selected(const BleSeenDevice& device) override { add("selected " + device.address); }
  void none_found() override { add("none"); }

 private:
  void add(std::string step) { steps.push_back(std::move(step)); }
};

const std::string A = "AA:AA:AA:AA:AA:01";
const std::string B = "AA:AA:AA:AA:AA:02";
const std::string C = "AA:AA:AA:AA:AA:03";

// A lookup that comes back empty or throws ends in not found, with no scan, even though the
// matching device B is in range. The blanks around the configured address are trimmed before the
// lookup.
TEST(BleSearch, BoundAddressIsLookedUpAndNeverReplacedByAScan) {
  struct Case {
    bool present;
    bool lookup_throws;
    std::vector<std::string> steps;
  };
  const Case cases[] = {
      {true, false, {"bound " + A}},
      {false, false, {"bound " + A, "not found " + A}},
      {false, true, {"bound " + A, "lookup failed adapter busy", "not found " + A}},
  };
  for (const auto& c : cases) {
    FakeBleClient client;
    if (c.present) client.radio().by_address = {ble_device(A, "TallyGlow-Zidez-1")};
    client.radio().lookup_throws = c.lookup_throws;
    // A matching light in range must not be taken in place of the bound one.
    client.radio().scan_result = {ble_device(B, "TallyGlow-Zidez-2", -40)};
    RecordingObserver observer;
    const auto found = find_ble_device(client, {" " + A + " ", "TallyGlow-Zidez"}, observer);
    EXPECT_EQ(found.has_value(), c.present);
    if (found) {
      EXPECT_EQ(found->address, A);
    }
    EXPECT_EQ(observer.steps, c.steps);
    // Exactly one lookup is made, with the trimmed address.
    EXPECT_EQ(client.radio().lookups, std::vector<std::string>{A});
    EXPECT_TRUE(client.radio().scans.empty());
  }
}

// The prefix is compared without case after the name's surrounding blanks are dropped. A device
// without a name matches when its services include the id in nus_upper, written in upper case and
// padded with blanks.
TEST(BleSearch, MatchesByNamePrefixWithoutCaseOrByTheUartService) {
  struct Case {
    const char* prefix;
    BleDevice device;
    bool matches;
  };
  const std::string nus_upper = " 6E400001-B5A3-F393-E0A9-E50E24DCCA9E ";
  const Case cases[] = {
      {"TallyGlow-Zidez", ble_device(A, "TallyGlow-Zidez-7"), true},
      {"TallyGlow-Zidez", ble_device(A, "  tallyglow-zidez 2 "), true},
      // The lower-case "tallyglow-light" matches a prefix it starts with, not the default one.
      {"TallyGlow", ble_device(A, "tallyglow-light"), true},
      {"TallyGlow-Zidez", ble_device(A, "tallyglow-light"), false},
      {"TallyGlow-Zidez", ble_device(A, std::nullopt, std::nullopt, {"180f", nus_upper}), true},
      {"TallyGlow-Zidez", ble_device(A, std::nullopt, std::nullopt, {"180f"}), false},
      {"TallyGlow-Zidez", ble_device(A, std::nullopt), false},
      // An empty prefix is the default one, never "every device".
      {"", ble_device(A, "Headphones"), false},
      {"", ble_device(A, "TallyGlow-Zidez-1"), true},
  };
  for (const auto& c : cases) {
    // The config's empty address leaves only the prefix to decide.
    EXPECT_EQ(device_matches(c.device, {"", c.prefix}), c.matches)
        << c.prefix << " / " << c.device.name.value_or("(none)");
  }
  // The advertised local name stands in for a missing or blank device name.
  BleDevice advertised = ble_device(A, " ");
  advertised.advertisement.local_name = "TallyGlow-Zidez-9";
  EXPECT_TRUE(device_matches(advertised, {}));
  EXPECT_EQ(seen_device(advertised).name, "TallyGlow-Zidez-9");
}

// Headphones is skipped and B matches by service alone. With no address configured there is no
// lookup, and one scan in active mode (true) is made.
TEST(BleSearch, OneMatchIsSelected) {
  FakeBleClient client;
  client.radio().scan_result = {ble_device(A, "Headphones", -30),
                                ble_device(B, std::nullopt, -60, {BLE_SERVICE_UUID})};
  RecordingObserver observer;
  const auto found = find_ble_device(client, {"", "TallyGlow-Zidez"}, observer);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->address, B);
  EXPECT_EQ(observer.steps, (std::vector<std::string>{"scanning TallyGlow-Zidez", "seen 2",
                                                      "skip " + A, "match " + B,
                                                      "selected " + B}));
  EXPECT_EQ(client.radio().scans, std::vector<bool>{true});
  EXPECT_TRUE(client.radio().lookups.empty());
}

// When active scanning is not supported, the search scans once more with active mode off. Finding
// nothing there ends in none and an empty result.
TEST(BleSearch, ScansAgainWithoutActiveModeWhenTheClientRefusesIt) {
  FakeBleClient client;
  client.radio().active_scan_supported = false;
  RecordingObserver observer;
  EXPECT_FALSE(find_ble_device(client, {}, observer));
  EXPECT_EQ(client.radio().scans, (std::vector<bool>{true, false}));
  EXPECT_EQ(observer.steps, (std::vector<std::string>{"scanning TallyGlow-Zidez", "seen 0",
                                                      "none"}));
}

// The search does not choose among three matches: it returns nothing and reports several. The
// candidate records list the strongest signal first and a device without a reading last, with "(no
// name)" and a null rssi where a value is missing.
TEST(BleSearch, SeveralMatchesWaitForTheUserStrongestFirst) {
  FakeBleClient client;
  client.radio().scan_result = {ble_device(A, "TallyGlow-Zidez-1", std::nullopt),
                                ble_device(B, "TallyGlow-Zidez-2", -70),
                                ble_device(C, std::nullopt, -50, {BLE_SERVICE_UUID})};
  RecordingObserver observer;
  EXPECT_FALSE(find_ble_device(client, {}, observer));
  EXPECT_EQ(observer.steps.back(), "several");
  const auto expected = common::Json::parse(R"json([
      {"kind": "ble", "id": "AA:AA:AA:AA:AA:03", "name": "(no name)",
       "address": "AA:AA:AA:AA:AA:03", "rssi": -50},
      {"kind": "ble", "id": "AA:AA:AA:AA:AA:02", "name": "TallyGlow-Zidez-2",
       "address": "AA:AA:AA:AA:AA:02", "rssi": -70},
      {"kind": "ble", "id": "AA:AA:AA:AA:AA:01", "name": "TallyGlow-Zidez-1",
       "address": "AA:AA:AA:AA:AA:01", "rssi": null}])json");
  EXPECT_EQ(candidate_records(observer.candidates), expected);
}

// order_by_rssi keeps scan order among equal readings: B and D, both -60, stay in that order. A,
// with no reading, comes before C at -999.
TEST(BleSearch, EqualSignalsKeepTheScanOrder) {
  std::vector<BleSeenDevice> devices;
  for (const auto& [address, rssi] : std::vector<std::pair<std::string, std::optional<int>>>{
           {A, std::nullopt}, {B, -60}, {C, -999}, {"D", -60}}) {
    devices.push_back(seen_device(ble_device(address, "x", rssi)));
  }
  std::vector<std::string> order;
  for (const auto& device : order_by_rssi(devices)) order.push_back(device.address);
  EXPECT_EQ(order, (std::vector<std::string>{B, "D", A, C}));
}

// An error thrown by discover escapes find_ble_device rather than being reported as none found.
TEST(BleSearch, ScanFailurePropagates) {
  class BrokenClient final : public BleClient {
   public:
    std::optional<BleDevice> find_device_by_address(const std::string&, double) override {
      return std::nullopt;
    }
    std::vector<BleDevice> discover(double, bool) override { throw BleError("adapter off"); }
    std::unique_ptr<BleConnection> connect(const BleDevice&, double) override { return nullptr; }
  } client;
  RecordingObserver observer;
  EXPECT_THROW(find_ble_device(client, {}, observer), BleError);
}

}  // namespace
}  // namespace tallyglow::ble
