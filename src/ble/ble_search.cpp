#include "ble/ble_search.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace tallyglow::ble {
namespace {

// The prefix a name is matched against: the configured one, trimmed and lower-cased; an empty one
// falls back to the default, so an unset prefix never matches every device around.
std::string match_prefix(const BleSearchSettings& settings) {
  const std::string prefix = common::trim(settings.name_prefix);
  return common::to_lower(prefix.empty() ? BLE_DEFAULT_NAME_PREFIX : prefix);
}

// The first non-blank of the device's own name and the advertised local name, trimmed.
std::string device_name(const BleDevice& device) {
  for (const auto* name : {&device.name, &device.advertisement.local_name}) {
    if (!name->has_value()) continue;
    std::string trimmed = common::trim(**name);
    if (!trimmed.empty()) return trimmed;
  }
  return "";
}

// Scans in active mode, or without the mode option when the client does not take it.
std::vector<BleDevice> discover(BleClient& client) {
  try {
    return client.discover(BLE_SCAN_TIMEOUT_SECONDS, true);
  } catch (const BleScanModeUnsupported&) {
    return client.discover(BLE_SCAN_TIMEOUT_SECONDS, false);
  }
}

}  // namespace

common::Json candidate_record(const BleSeenDevice& device) {
  common::Json record = common::Json::object();
  record["kind"] = "ble";
  record["id"] = device.address;
  record["name"] = device.name.empty() ? std::string(BLE_NO_NAME) : device.name;
  record["address"] = device.address;
  record["rssi"] = device.rssi ? common::Json(*device.rssi) : common::Json(nullptr);
  return record;
}

common::Json candidate_records(const std::vector<BleSeenDevice>& devices) {
  common::Json records = common::Json::array();
  for (const auto& device : devices) records.push_back(candidate_record(device));
  return records;
}

BleSeenDevice seen_device(const BleDevice& device) {
  return BleSeenDevice{device_name(device), device.address, device.advertisement.rssi, device};
}

bool device_matches(const BleDevice& device, const BleSearchSettings& settings) {
  if (common::starts_with(common::to_lower(device_name(device)), match_prefix(settings))) {
    return true;
  }
  const std::string service = common::to_lower(common::trim(settings.service_uuid));
  return std::any_of(device.advertisement.service_uuids.begin(),
                     device.advertisement.service_uuids.end(), [&](const std::string& uuid) {
                       return common::to_lower(common::trim(uuid)) == service;
                     });
}

std::vector<BleSeenDevice> order_by_rssi(std::vector<BleSeenDevice> candidates) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const BleSeenDevice& a, const BleSeenDevice& b) {
                     return a.rssi.value_or(BLE_MISSING_RSSI) > b.rssi.value_or(BLE_MISSING_RSSI);
                   });
  return candidates;
}

std::optional<BleDevice> find_ble_device(BleClient& client, const BleSearchSettings& settings,
                                         BleSearchObserver& observer) {
  // A bound device is looked for by its address only: another light found by name never takes
  // its place until the user unbinds it.
  const std::string address = common::trim(settings.address);
  if (!address.empty()) {
    observer.trying_bound_address(address);
    try {
      if (auto device = client.find_device_by_address(address, BLE_ADDRESS_LOOKUP_SECONDS)) {
        return device;
      }
    } catch (const std::exception& error) {
      observer.bound_lookup_failed(error.what());
    }
    observer.bound_not_found(address);
    return std::nullopt;
  }

  observer.scanning(settings.name_prefix);
  const std::vector<BleDevice> seen = discover(client);
  observer.scan_finished(seen);
  std::vector<BleSeenDevice> candidates;
  for (const auto& device : seen) {
    const bool matched = device_matches(device, settings);
    BleSeenDevice view = seen_device(device);
    observer.scan_device(view, matched);
    if (matched) candidates.push_back(std::move(view));
  }
  if (candidates.empty()) {
    observer.none_found();
    return std::nullopt;
  }
  candidates = order_by_rssi(std::move(candidates));
  // Several lights are never decided automatically: the user picks one.
  if (candidates.size() > 1) {
    observer.several_found(candidates);
    return std::nullopt;
  }
  observer.selected(candidates.front());
  return candidates.front().device;
}

}  // namespace tallyglow::ble
