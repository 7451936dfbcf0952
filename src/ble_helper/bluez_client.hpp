#pragma once
// The BLE client of the helper program on Linux: BlueZ over the D-Bus system bus. One bus
// connection with its own event-loop thread keeps a copy of BlueZ's object tree (adapter, devices,
// GATT services and characteristics) current from the ObjectManager and PropertiesChanged signals;
// scans, look-ups and connections read that copy. Every D-Bus call carries a time-out, so a silent
// bus or a hung BlueZ ends in an error, never in a hang.
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ble/ble_client.hpp"

namespace sdbus {
class IConnection;
class Variant;
class Message;
}  // namespace sdbus

namespace tallyglow::ble_helper {

// Bluetooth cannot be used at all right now: no system bus, no BlueZ, no adapter, or the adapter
// is powered off. The text tells the user what to do.
class BluezFatal : public ble::BleUnavailable {
 public:
  using ble::BleUnavailable::BleUnavailable;
};

// A wait was cut short by interrupt(): the caller has something more urgent to do.
class BleInterrupted : public ble::BleError {
 public:
  using ble::BleError::BleError;
};

struct BluezOptions {
  // When above 0, caps every scan window and address look-up (tests keep scans short with it).
  double max_scan_seconds = 0;
  // The time allowed to every D-Bus call that has no longer time of its own.
  double call_timeout_seconds = 5.0;
  // The time allowed to open the system bus connection.
  double bus_open_timeout_seconds = 10.0;
  // The service the discovery filter asks for and the GATT service the link uses.
  std::string service_uuid = ble::BLE_SERVICE_UUID;
};

class BluezClient : public ble::BleClient {
 public:
  // Opens the system bus and finds the adapter; throws BluezFatal when Bluetooth is unusable.
  static std::unique_ptr<BluezClient> open(const BluezOptions& options);
  ~BluezClient() override;
  BluezClient(const BluezClient&) = delete;
  BluezClient& operator=(const BluezClient&) = delete;

  // Reads BlueZ's objects afresh; throws BluezFatal when there is no adapter or it is off.
  void ensure_adapter();

  // Makes the current and every later wait throw BleInterrupted until clear_interrupt().
  // Safe from any thread.
  void interrupt();
  void clear_interrupt();

  std::optional<ble::BleDevice> find_device_by_address(const std::string& address,
                                                       double timeout_seconds) override;
  std::vector<ble::BleDevice> discover(double seconds, bool active_scanning) override;
  std::unique_ptr<ble::BleConnection> connect(const ble::BleDevice& device,
                                              double timeout_seconds) override;

  struct Impl;

 private:
  explicit BluezClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tallyglow::ble_helper
