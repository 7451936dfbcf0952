#include "service/ble_direct.hpp"

#include <exception>
#include <mutex>

#include "ble/ble_link.hpp"
#include "platform/paths.hpp"
#include "service/ble_binding.hpp"
#include "service/pending_lines.hpp"
#include "service/service_log.hpp"
#include "service/shared_state.hpp"

namespace tallyglow::service {
namespace {

std::mutex g_loader_mutex;
BleClientLoader g_loader;

// This executable carries no Bluetooth client: it stays free of D-Bus and every other shared
// library, since every hook of an AI tool starts it.
std::unique_ptr<ble::BleClient> load_default_client() {
  throw ble::BleUnavailable(
      "Bluetooth is not available inside this program: it reaches Bluetooth only through its BLE "
      "helper program " +
      platform::ble_helper_exe_name());
}

// A seen device's fields as the search log lines show them.
std::string shown_name(const ble::BleSeenDevice& device) {
  return device.name.empty() ? ble::BLE_NO_NAME : device.name;
}
std::string shown_address(const ble::BleSeenDevice& device) {
  return device.address.empty() ? "-" : device.address;
}
std::string shown_rssi(const ble::BleSeenDevice& device) {
  return device.rssi ? std::to_string(*device.rssi) : "-";
}

enum class LinkEnd { SearchAgain, LoopOver };

// Connects to `device` and keeps the link until a rescan (search again) or the end of the loop.
// Throws on any failure; leaving disconnects.
LinkEnd run_link(SharedState& state, ble::BleClient& client, const ble::BleDevice& device,
                 long long generation) {
  const ble::BleSeenDevice seen = ble::seen_device(device);
  const std::string name = seen.name.empty() ? BLE_DEFAULT_DEVICE_NAME : seen.name;
  const std::string& address = device.address;
  const auto connection = client.connect(device, ble::BLE_CONNECT_TIMEOUT_SECONDS);
  if (!connection || !connection->is_connected()) throw ble::BleError("BLE client not connected");
  // The first light the service connects to becomes the bound one.
  save_ble_address(address, name);
  state.clear_device_candidates();
  state.mark_ble_connected(name, address);
  log_info("In-process BLE connected to %s (%s).", {name, address});
  try {
    connection->start_notify(ble::BLE_TX_UUID, ble_notification_handler);
  } catch (const std::exception& error) {
    log_warning("In-process BLE start_notify failed: %s", {error.what()});
  }

  while (!state.is_stop_requested() && state.get_transport_mode() == "ble") {
    if (state.get_transport_generation() != generation) return LinkEnd::LoopOver;
    if (!connection->is_connected()) throw ble::BleError("BLE client disconnected");
    if (state.consume_rescan_requested()) return LinkEnd::SearchAgain;
    for (int index = 0; index < PENDING_KIND_COUNT; ++index) {
      auto item = next_pending(state, index);
      if (!item) continue;
      ble::ble_write_line(*connection, item->line);
      item->mark_sent();
    }
    // Any new wish, rescan, mode change or stop ends the tick early.
    state.wait_for_work(BLE_LOOP_TICK_SECONDS);
  }
  return LinkEnd::LoopOver;
}

}  // namespace

void set_ble_client_loader(BleClientLoader loader) {
  std::lock_guard lock(g_loader_mutex);
  g_loader = std::move(loader);
}

std::unique_ptr<ble::BleClient> load_ble_client() {
  BleClientLoader loader;
  {
    std::lock_guard lock(g_loader_mutex);
    loader = g_loader;
  }
  auto client = loader ? loader() : load_default_client();
  if (!client) throw ble::BleUnavailable("no Bluetooth LE client could be loaded");
  return client;
}

void ble_notification_handler(const std::string& bytes) {
  for (const auto& line : ble::notification_lines(bytes)) log_info("[ESP32-BLE] %s", {line});
}

void ServiceBleSearchObserver::trying_bound_address(const std::string& address) {
  log_info("BLE trying saved device address: %s", {address});
}

void ServiceBleSearchObserver::bound_lookup_failed(const std::string& error) {
  log_warning("BLE saved address lookup failed: %s", {error});
}

void ServiceBleSearchObserver::bound_not_found(const std::string& address) {
  log_warning("BLE bound device not found: %s; refusing automatic fallback to another device.",
              {address});
}

void ServiceBleSearchObserver::scanning(const std::string& name_prefix) {
  log_info("BLE scanning for device prefix: %s", {name_prefix});
}

void ServiceBleSearchObserver::scan_finished(const std::vector<ble::BleDevice>& seen) {
  log_info("BLE scan found %s device(s).", {seen.size()});
}

void ServiceBleSearchObserver::scan_device(const ble::BleSeenDevice& device, bool matched) {
  if (!matched) return;
  log_info("BLE scan matched: name=%s address=%s rssi=%s",
           {shown_name(device), shown_address(device), shown_rssi(device)});
}

void ServiceBleSearchObserver::several_found(const std::vector<ble::BleSeenDevice>& candidates) {
  state_.set_device_candidates(ble::candidate_records(candidates), BLE_SELECTION_MESSAGE);
  log_warning("Multiple BLE devices found; waiting for user selection.");
}

void ServiceBleSearchObserver::selected(const ble::BleSeenDevice& device) {
  state_.clear_device_candidates();
  log_info("BLE selected target: name=%s address=%s rssi=%s",
           {shown_name(device), shown_address(device), shown_rssi(device)});
}

void ServiceBleSearchObserver::none_found() {}

std::optional<ble::BleDevice> find_ble_device(SharedState& state, ble::BleClient& client) {
  const BleConfig config = ble_config();
  ServiceBleSearchObserver observer(state);
  return ble::find_ble_device(client, {config.address, config.name_prefix}, observer);
}

void ble_connection_loop(SharedState& state, double retry_seconds) {
  // A Windows client would first reset this thread's COM apartment; no Windows client exists yet.
  std::unique_ptr<ble::BleClient> client;
  try {
    client = load_ble_client();
  } catch (const std::exception& error) {
    state.mark_ble_supported(false, std::string("蓝牙运行库不可用：") + error.what());
    throw;
  }
  state.mark_ble_supported(true);
  const long long generation = state.get_transport_generation();
  const auto pause = [&] {
    state.wait_for(retry_seconds, SharedState::WAKE_ON_CONTROL | SharedState::WAKE_ON_STOP);
  };

  while (!state.is_stop_requested() && state.get_transport_mode() == "ble") {
    // Switched away and back: the transport worker starts a fresh run.
    if (state.get_transport_generation() != generation) return;
    try {
      state.mark_searching();
      // This search answers every rescan asked for so far (a mode switch or a user's pick asks
      // for one), so the link it finds is not dropped again at once.
      state.consume_rescan_requested();
      const auto device = find_ble_device(state, *client);
      if (!device) {
        // While several lights wait for the user's pick, their own message stays.
        state.mark_ble_supported(true,
                                 state.has_selection_required() ? "" : BLE_NOT_FOUND_MESSAGE);
        pause();
        continue;
      }
      if (run_link(state, *client, *device, generation) == LinkEnd::LoopOver) return;
    } catch (const std::exception& error) {
      const std::string message = std::string("蓝牙连接中断：") + error.what();
      state.mark_disconnected(message);
      log_warning("%s", {message});
      pause();
    }
  }
}

}  // namespace tallyglow::service
