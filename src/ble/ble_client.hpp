#pragma once
// The Bluetooth LE client the light's link is built on: find a device, scan, connect, write to a
// characteristic and hear its notifications. The light service's own executable carries a client
// that reports itself unavailable (D-Bus stays out of the executable every hook starts); the BLE
// helper program carries the BlueZ client. Both drive it with the same search and link logic.
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tallyglow::ble {

// The light's Nordic UART Service: lines are written to RX, the light's log lines arrive on TX.
inline constexpr const char* BLE_SERVICE_UUID = "6e400001-b5a3-f393-e0a9-e50e24dcca9e";
inline constexpr const char* BLE_RX_UUID = "6e400002-b5a3-f393-e0a9-e50e24dcca9e";
inline constexpr const char* BLE_TX_UUID = "6e400003-b5a3-f393-e0a9-e50e24dcca9e";

inline constexpr double BLE_SCAN_TIMEOUT_SECONDS = 10.0;
inline constexpr double BLE_ADDRESS_LOOKUP_SECONDS = 6.0;
inline constexpr double BLE_CONNECT_TIMEOUT_SECONDS = 10.0;
inline constexpr double BLE_RETRY_SECONDS = 3.0;
inline constexpr int BLE_MISSING_RSSI = -999;

// Any failure of the client: a lookup, scan, connect, subscribe or write that did not work, or a
// link that is gone. The text is what the user is shown after the transport's own prefix.
class BleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The client cannot be used at all on this machine or in this build.
class BleUnavailable : public BleError {
 public:
  using BleError::BleError;
};

// The client does not take a scanning-mode option; the caller scans again without it.
class BleScanModeUnsupported : public BleError {
 public:
  using BleError::BleError;
};

struct BleAdvertisement {
  std::optional<std::string> local_name;
  std::vector<std::string> service_uuids;
  std::optional<int> rssi;
};

struct BleDevice {
  std::string address;
  std::optional<std::string> name;
  BleAdvertisement advertisement;
};

// One open link. Destroying it disconnects.
class BleConnection {
 public:
  virtual ~BleConnection() = default;
  virtual bool is_connected() = 0;
  // `handler` gets each notification's bytes; it may run on a thread of the client's own.
  virtual void start_notify(const std::string& characteristic_uuid,
                            std::function<void(const std::string& bytes)> handler) = 0;
  virtual void write(const std::string& characteristic_uuid, const std::string& bytes,
                     bool with_response) = 0;
};

class BleClient {
 public:
  virtual ~BleClient() = default;
  // The device with this address, or nullopt when it was not seen within the time.
  virtual std::optional<BleDevice> find_device_by_address(const std::string& address,
                                                          double timeout_seconds) = 0;
  // Every device seen during a scan of `seconds`, in the order they were first seen. Throws
  // BleScanModeUnsupported when `active_scanning` is asked for and the client cannot do it.
  virtual std::vector<BleDevice> discover(double seconds, bool active_scanning) = 0;
  // Connects within the time or throws BleError.
  virtual std::unique_ptr<BleConnection> connect(const BleDevice& device,
                                                 double timeout_seconds) = 0;
};

}  // namespace tallyglow::ble
