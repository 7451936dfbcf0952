#pragma once
// The BLE transport's entry in the transport loop. The helper program is tried first; the
// in-process client takes over when the helper is missing or cannot be started. Builds without a BLE client report it
// as unavailable, so "ble" mode shows the user why nothing connects, and switching back to serial
// works at once.
#include <string>

#include "ble/ble_client.hpp"

namespace tallyglow::service {

class SharedState;

using ble::BLE_RETRY_SECONDS;
using ble::BLE_SCAN_TIMEOUT_SECONDS;
using ble::BLE_SERVICE_UUID;
inline constexpr const char* BLE_DIAGNOSTIC_BUILD = "helper-v1";

// One run of the BLE transport; the transport loop calls it again while the mode stays "ble".
void ble_worker(SharedState& state, double retry_seconds = BLE_RETRY_SECONDS);

}  // namespace tallyglow::service
