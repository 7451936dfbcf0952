#pragma once
// A Bluetooth LE client without a radio: the test says which devices a lookup or scan finds and
// which writes fail, and reads back every write, lookup, scan and connection. Safe to drive from a
// worker thread while the test thread looks on.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ble/ble_client.hpp"

namespace tallyglow::testing {

struct FakeBleWrite {
  std::string bytes;
  bool with_response;
  bool operator==(const FakeBleWrite&) const = default;
};

// Everything the fake radio knows; shared by the client, its connections and the test.
struct FakeBleRadio {
  std::mutex mutex;
  // What the radio finds.
  std::vector<ble::BleDevice> scan_result;
  std::vector<ble::BleDevice> by_address;
  bool lookup_throws = false;
  bool active_scan_supported = true;
  bool connect_fails = false;
  // What goes wrong on a link.
  int failing_writes_without_response = 0;
  int failing_writes_with_response = 0;
  bool notify_fails = false;
  bool link_up = true;  // what is_connected() reports
  // What happened.
  std::vector<std::string> lookups;
  std::vector<bool> scans;  // the active-scanning flag of each discover call
  std::vector<std::string> connects;
  std::vector<FakeBleWrite> writes;  // only the ones that succeeded
  int open_links = 0;
  std::function<void(const std::string&)> notify_handler;

  template <typename F>
  auto with(F&& f) {
    std::lock_guard lock(mutex);
    return f(*this);
  }
};

class FakeBleConnection final : public ble::BleConnection {
 public:
  explicit FakeBleConnection(std::shared_ptr<FakeBleRadio> radio) : radio_(std::move(radio)) {
    radio_->with([](FakeBleRadio& r) { return ++r.open_links; });
  }
  ~FakeBleConnection() override {
    radio_->with([](FakeBleRadio& r) { return --r.open_links; });
  }
  bool is_connected() override {
    return radio_->with([](FakeBleRadio& r) { return r.link_up; });
  }
  void start_notify(const std::string& uuid,
                    std::function<void(const std::string&)> handler) override {
    std::lock_guard lock(radio_->mutex);
    if (radio_->notify_fails || uuid != ble::BLE_TX_UUID) throw ble::BleError("notify refused");
    radio_->notify_handler = std::move(handler);
  }
  void write(const std::string& uuid, const std::string& bytes, bool with_response) override {
    std::lock_guard lock(radio_->mutex);
    if (uuid != ble::BLE_RX_UUID) throw ble::BleError("unknown characteristic " + uuid);
    int& failing = with_response ? radio_->failing_writes_with_response
                                 : radio_->failing_writes_without_response;
    if (failing > 0) {
      --failing;
      throw ble::BleError(with_response ? "write with response failed" : "write failed");
    }
    radio_->writes.push_back({bytes, with_response});
  }

 private:
  std::shared_ptr<FakeBleRadio> radio_;
};

class FakeBleClient final : public ble::BleClient {
 public:
  explicit FakeBleClient(std::shared_ptr<FakeBleRadio> radio = std::make_shared<FakeBleRadio>())
      : radio_(std::move(radio)) {}
  FakeBleRadio& radio() { return *radio_; }
  std::shared_ptr<FakeBleRadio> shared_radio() { return radio_; }

  std::optional<ble::BleDevice> find_device_by_address(const std::string& address,
                                                       double) override {
    std::lock_guard lock(radio_->mutex);
    radio_->lookups.push_back(address);
    if (radio_->lookup_throws) throw ble::BleError("adapter busy");
    for (const auto& device : radio_->by_address) {
      if (device.address == address) return device;
    }
    return std::nullopt;
  }
  std::vector<ble::BleDevice> discover(double, bool active_scanning) override {
    std::lock_guard lock(radio_->mutex);
    radio_->scans.push_back(active_scanning);
    if (active_scanning && !radio_->active_scan_supported) {
      throw ble::BleScanModeUnsupported("no scanning mode");
    }
    return radio_->scan_result;
  }
  std::unique_ptr<ble::BleConnection> connect(const ble::BleDevice& device, double) override {
    const bool fails = radio_->with([&](FakeBleRadio& r) {
      r.connects.push_back(device.address);
      return r.connect_fails;
    });
    if (fails) throw ble::BleError("connection timed out");
    return std::make_unique<FakeBleConnection>(radio_);
  }

 private:
  std::shared_ptr<FakeBleRadio> radio_;
};

inline ble::BleDevice ble_device(std::string address, std::optional<std::string> name,
                                 std::optional<int> rssi = std::nullopt,
                                 std::vector<std::string> services = {}) {
  return ble::BleDevice{std::move(address), std::move(name),
                        ble::BleAdvertisement{std::nullopt, std::move(services), rssi}};
}

}  // namespace tallyglow::testing
