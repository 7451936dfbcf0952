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

struct BleSearchSettings {
  std::string address;      // the bound device, "" when none
  std::string name_prefix;  // "TallyGlow-Zidez" unless configured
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

class BleSearchObserver {
 public:
  virtual ~BleSearchObserver() = default;
  virtual void trying_bound_address(const std::string& address) = 0;
  virtual void bound_lookup_failed(const std::string& error) = 0;
  virtual void bound_not_found(const std::string& address) = 0;
  virtual void scanning(const std::string& name_prefix) = 0;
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
