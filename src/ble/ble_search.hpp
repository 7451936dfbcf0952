#pragma once
// Finding the light: the bound address when there is one (never another device in its place),
// else a scan matched by name prefix or by the Nordic UART Service, strongest signal first. Used
// as it is by the light service's in-process path and by the BLE helper program; each reports the
// steps its own way through a BleSearchObserver.
#include <optional>
#include <string>
#include <vector>

#include "ble/ble_client.hpp"
#include "common/json.hpp"

namespace tallyglow::ble {

// The name prefix when none is configured, and how a candidate without a name is listed.
inline constexpr const char* BLE_DEFAULT_NAME_PREFIX = "TallyGlow-Zidez";
inline constexpr const char* BLE_NO_NAME = "(no name)";

struct BleSearchSettings {
  std::string address;                                // the bound device, "" when none
  std::string name_prefix = BLE_DEFAULT_NAME_PREFIX;  // an empty one counts as the default
  std::string service_uuid = BLE_SERVICE_UUID;
};

// A device as the search sees it: name (device name, else advertised local name, else "",
// trimmed), address, RSSI (nullopt when the advertisement had none).
struct BleSeenDevice {
  std::string name;
  std::string address;
  std::optional<int> rssi;
  BleDevice device;
};

// {"kind": "ble", "id": address, "name": name or "(no name)", "address", "rssi": int or null}
common::Json candidate_record(const BleSeenDevice& device);
common::Json candidate_records(const std::vector<BleSeenDevice>& devices);

// Name, trimmed service UUIDs and RSSI as the matching rules take them.
BleSeenDevice seen_device(const BleDevice& device);
// True when the lower-cased name starts with the lower-cased prefix, or the service UUID is
// advertised.
bool device_matches(const BleDevice& device, const BleSearchSettings& settings);
// Strongest first; a missing RSSI counts as -999; equal ones keep their order.
std::vector<BleSeenDevice> order_by_rssi(std::vector<BleSeenDevice> candidates);

// The steps of one search, in the order they happen. A bound search reports trying_bound_address,
// then (when the lookup threw) bound_lookup_failed, then bound_not_found when it comes back empty;
// a bound device that is found is simply returned. A scan reports scanning, scan_finished,
// scan_device for every seen device in scan order, then exactly one of none_found, several_found
// (strongest first) or selected.
class BleSearchObserver {
 public:
  virtual ~BleSearchObserver() = default;
  virtual void trying_bound_address(const std::string& address) = 0;
  virtual void bound_lookup_failed(const std::string& error) = 0;
  virtual void bound_not_found(const std::string& address) = 0;
  virtual void scanning(const std::string& name_prefix) = 0;  // the prefix as configured
  virtual void scan_finished(const std::vector<BleDevice>& seen) = 0;
  virtual void scan_device(const BleSeenDevice& device, bool matched) = 0;
  virtual void several_found(const std::vector<BleSeenDevice>& candidates) = 0;
  virtual void selected(const BleSeenDevice& device) = 0;
  virtual void none_found() = 0;
};

// The search. Returns the device to connect, or nullopt (none found, the bound one absent, or
// several waiting for the user's choice). Client errors other than a failed bound-address lookup
// propagate as BleError.
std::optional<BleDevice> find_ble_device(BleClient& client, const BleSearchSettings& settings,
                                         BleSearchObserver& observer);

}  // namespace tallyglow::ble
