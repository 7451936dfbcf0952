#pragma once
// The light service's own Bluetooth LE path, used when the helper program is missing or cannot
// start: search, connect, write what the shared state asks for, log what the light prints, and
// start over after any failure. The client comes from a loader; this executable's default loader
// reports Bluetooth as unavailable, since it reaches the radio only through the helper program.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ble/ble_client.hpp"
#include "ble/ble_search.hpp"

namespace tallyglow::service {

class SharedState;

// Tick of the connected loop.
inline constexpr double BLE_LOOP_TICK_SECONDS = 0.1;
// The name a connected device is shown and saved with when it advertises none.
inline constexpr const char* BLE_DEFAULT_DEVICE_NAME = "TallyGlow-Zidez-BLE";
inline constexpr const char* BLE_NOT_FOUND_MESSAGE = "未发现 TallyGlow-Zidez 蓝牙设备，正在重试…";

using BleClientLoader = std::function<std::unique_ptr<ble::BleClient>()>;
// Replaces how the client is loaded (tests hand in a fake); an empty function restores the default.
void set_ble_client_loader(BleClientLoader loader);
// The client, or throws ble::BleUnavailable.
std::unique_ptr<ble::BleClient> load_ble_client();

// Logs every line of one notification from the light as "[ESP32-BLE] <line>".
void ble_notification_handler(const std::string& bytes);

// Reports a search in the service log and publishes several matches as the device candidates
// the user picks from.
class ServiceBleSearchObserver final : public ble::BleSearchObserver {
 public:
  explicit ServiceBleSearchObserver(SharedState& state) : state_(state) {}
  void trying_bound_address(const std::string& address) override;
  void bound_lookup_failed(const std::string& error) override;
  void bound_not_found(const std::string& address) override;
  void scanning(const std::string& name_prefix) override;
  void scan_finished(const std::vector<ble::BleDevice>& seen) override;
  void scan_device(const ble::BleSeenDevice& device, bool matched) override;
  void several_found(const std::vector<ble::BleSeenDevice>& candidates) override;
  void selected(const ble::BleSeenDevice& device) override;
  void none_found() override;

 private:
  SharedState& state_;
};

// One search with the settings read afresh from the config file.
std::optional<ble::BleDevice> find_ble_device(SharedState& state, ble::BleClient& client);

// Runs until the mode leaves "ble", the mode was switched away and back, or a stop is requested.
// Throws when the client cannot be loaded (after marking Bluetooth unsupported); every later
// failure is reported, paused on for `retry_seconds` and followed by a new search.
void ble_connection_loop(SharedState& state, double retry_seconds = ble::BLE_RETRY_SECONDS);

}  // namespace tallyglow::service
