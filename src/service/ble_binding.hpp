#pragma once
// The BLE device settings and binding shared by both BLE paths.
#include <string>

#include "common/json.hpp"

namespace tallyglow::service {

using common::Json;
class SharedState;

inline constexpr const char* DEFAULT_BLE_NAME_PREFIX = "TallyGlow-Zidez";

struct BleConfig {
  std::string address;      // bound device address, "" when none
  std::string name_prefix;  // advertised-name prefix, "TallyGlow-Zidez" when unset or empty
};

BleConfig ble_config();
// Stores the address (and the name when not empty); does nothing for an empty address.
void save_ble_address(const std::string& address, const std::string& name = "");
// Binds a chosen BLE device: {"kind": "ble", "id", "name", "address"}. Fails (ValidationError)
// with "address is required" or "selected bluetooth device is no longer available".
Json save_ble_binding(SharedState& state, const std::string& address, const std::string& name = "");

}  // namespace tallyglow::service
