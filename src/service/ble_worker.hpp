#pragma once
// The BLE transport's entry in the transport loop. The helper program is tried first; the
// in-process client takes over when the helper is missing or cannot be started. Builds without a BLE client report it
// as unavailable, so "ble" mode shows the user why nothing connects, and switching back to serial
// works at once.
#include <string>

namespace tallyglow::service {

class SharedState;

inline constexpr double BLE_RETRY_SECONDS = 3.0;
inline constexpr const char* BLE_SERVICE_UUID = "6e400001-b5a3-f393-e0a9-e50e24dcca9e";
inline constexpr const char* BLE_DIAGNOSTIC_BUILD = "helper-v1";
inline constexpr double BLE_SCAN_TIMEOUT_SECONDS = 10.0;

// One run of the BLE transport; the transport loop calls it again while the mode stays "ble".
void ble_worker(SharedState& state, double retry_seconds = BLE_RETRY_SECONDS);

}  // namespace tallyglow::service
