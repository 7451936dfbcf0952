/*
 * Keeps a mutex-guarded copy of BlueZ's D-Bus object tree, loaded whole by GetManagedObjects and
 * then patched by InterfacesAdded, InterfacesRemoved and PropertiesChanged handlers that run on
 * the bus's event-loop thread. Scans start discovery with an LE and service filter, record device
 * paths in first-seen order, and wait on a condition variable until a deadline passes, a wanted
 * device appears or an interrupt arrives. Connecting calls Connect, waits for Connected and
 * ServicesResolved, reloads the tree, and finds the service and its RX and TX characteristics by
 * UUID. BluezConnection then writes and receives notifications through the shared Impl, whose
 * notify_handlers map is fed by characteristic Value changes.
 */
#include "ble_helper/bluez_client.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <thread>

#include "common/text.hpp"

namespace tallyglow::ble_helper {
namespace {

using Props = std::map<std::string, sdbus::Variant>;
using Interfaces = std::map<std::string, Props>;
using ManagedObjects = std::map<sdbus::ObjectPath, Interfaces>;
using Clock = std::chrono::steady_clock;

constexpr const char* BLUEZ = "org.bluez";
constexpr const char* OBJECT_MANAGER = "org.freedesktop.DBus.ObjectManager";
constexpr const char* PROPERTIES = "org.freedesktop.DBus.Properties";
constexpr const char* ADAPTER = "org.bluez.Adapter1";
constexpr const char* DEVICE = "org.bluez.Device1";
constexpr const char* GATT_SERVICE = "org.bluez.GattService1";
constexpr const char* GATT_CHARACTERISTIC = "org.bluez.GattCharacteristic1";

constexpr const char* NO_ADAPTER = "未找到蓝牙适配器，请确认电脑有蓝牙并已打开。";
constexpr const char* POWERED_OFF = "蓝牙已关闭，请在系统设置中打开蓝牙后重试。";
constexpr const char* NO_BLUEZ = "蓝牙系统服务（BlueZ）未运行，请安装并启动 bluetooth 服务后重试。";

// Converts seconds to the microseconds that sdbus time-outs take, with a floor of one millisecond
// so a zero or negative time never becomes 0; e.g. 5.0 gives 5000000 and -1 gives 1000.
uint64_t usec(double seconds) {
  return static_cast<uint64_t>(std::max(seconds, 0.001) * 1e6);
}

std::string lower(std::string_view text) {
  return common::to_lower(text);
}

// Gives a value only when the key is present and holds exactly type T; a missing key and a variant
// of another type both give nullopt instead of throwing, so an RSSI of some other type counts as
// absent.
template <typename T>
std::optional<T> prop(const Props& props, const std::string& name) {
  const auto found = props.find(name);
  if (found == props.end() || !found->second.containsValueOfType<T>()) return std::nullopt;
  return found->second.get<T>();
}

const Props* interface_of(const Interfaces& interfaces, const std::string& name) {
  const auto found = interfaces.find(name);
  return found == interfaces.end() ? nullptr : &found->second;
}

// All three D-Bus error names count as no answer in time, so describe gives them one message.
bool is_timeout(const sdbus::Error& error) {
  return error.getName() == "org.freedesktop.DBus.Error.NoReply" ||
         error.getName() == "org.freedesktop.DBus.Error.Timeout" ||
         error.getName() == "org.freedesktop.DBus.Error.TimedOut";
}

// Example: a message " Not ready " with name org.bluez.Error.Failed gives "Not ready
// (org.bluez.Error.Failed)"; an empty message gives the name alone, and a time-out gives the fixed
// text.
std::string describe(const sdbus::Error& error) {
  if (is_timeout(error)) return "BlueZ did not answer in time";
  const std::string message = common::trim(error.getMessage());
  return message.empty() ? error.getName() : message + " (" + error.getName() + ")";
}

// BlueZ shows a device without a name under an alias made of its address ("AA-BB-..."); that is no
// name for the light's list.
std::optional<std::string> device_name(const Props& device) {
  // A non-blank Name wins outright and is returned as sent, untrimmed.
  if (auto name = prop<std::string>(device, "Name"); name && !common::trim(*name).empty()) {
    return name;
  }
  auto alias = prop<std::string>(device, "Alias");
  const std::string address = prop<std::string>(device, "Address").value_or("");
  std::string dashed = address;
  std::replace(dashed.begin(), dashed.end(), ':', '-');
  // Compared case-insensitively: for Address "AA:BB:CC:DD:EE:FF" an Alias "aa-bb-cc-dd-ee-ff"
  // gives nullopt, while any other non-blank alias is returned.
  if (!alias || common::trim(*alias).empty() || lower(*alias) == lower(dashed)) return std::nullopt;
  return alias;
}

// local_name is the raw Name property while name also accepts a real alias; RSSI is copied only
// when BlueZ sends it as int16.
ble::BleDevice to_device(const Props& device) {
  ble::BleDevice result;
  result.address = prop<std::string>(device, "Address").value_or("");
  result.name = device_name(device);
  result.advertisement.local_name = prop<std::string>(device, "Name");
  result.advertisement.service_uuids =
      prop<std::vector<std::string>>(device, "UUIDs").value_or(std::vector<std::string>{});
  if (auto rssi = prop<int16_t>(device, "RSSI")) result.advertisement.rssi = *rssi;
  return result;
}

}  // namespace

// State shared between caller threads and the event-loop thread: the members below the mutex are
// read and written under that mutex, and changed is notified after each update so that waiters
// check their condition again.
struct BluezClient::Impl {
  BluezOptions options;
  std::unique_ptr<sdbus::IConnection> bus;
  std::unique_ptr<sdbus::IProxy> root;
  // The signal subscriptions; they live as long as Impl, so the handlers keep being called.
  std::vector<sdbus::Slot> matches;

  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, Interfaces> objects;
  std::string adapter_path;
  // Set by interrupt() and kept until clear_interrupt(); every wait_until throws while it is set.
  bool interrupted = false;
  // True between start_discovery and stop_discovery; only then does note_seen record paths.
  bool discovering = false;
  std::vector<std::string> seen;  // device paths in the order the running scan first saw them
  std::map<std::string, std::function<void(const std::string&)>> notify_handlers;

  // The event loop is left first, then the subscriptions and the root proxy are released; an error
  // from leaving is swallowed because a destructor must not throw.
  ~Impl() {
    if (bus) {
      try {
        bus->leaveEventLoop();
      } catch (const sdbus::Error&) {
      }
    }
    matches.clear();
    root.reset();
  }

  // A new proxy is made for each call; nothing caches it.
  std::unique_ptr<sdbus::IProxy> proxy(const std::string& path) {
    return sdbus::createProxy(*bus, BLUEZ, path);
  }

  // One method call with its time-out; BlueZ's error comes back as sdbus::Error.
  template <typename... Args>
  sdbus::MethodReply call(const std::string& path, const char* interface, const char* method,
                          double timeout_seconds, const Args&... args) {
    // The fold expression appends the arguments in order, so for WriteValue the bytes go before
    // the options map.
    auto target = proxy(path);
    auto message = target->createMethodCall(interface, method);
    if constexpr (sizeof...(args) > 0) (message << ... << args);
    return target->callMethod(message, usec(timeout_seconds));
  }

  // Records only while a scan runs and each path only once, so seen keeps first-seen order.
  void note_seen(const std::string& path) {
    if (discovering && std::find(seen.begin(), seen.end(), path) == seen.end()) {
      seen.push_back(path);
    }
  }

  // Signal handlers run on the bus's event-loop thread.
  void on_interfaces_added(sdbus::Message& message) {
    sdbus::ObjectPath path;
    Interfaces added;
    // A signal whose arguments do not parse throws here and is dropped by the guard set up in
    // open().
    message >> path >> added;
    std::lock_guard lock(mutex);
    // Merges into any existing entry instead of replacing it, so properties already known for
    // other interfaces are kept.
    Interfaces& entry = objects[path];
    for (auto& [name, props] : added) {
      for (auto& [key, value] : props) entry[name][key] = value;
    }
    // A device that is newly announced during a scan counts as seen.
    if (added.count(DEVICE)) note_seen(path);
    changed.notify_all();
  }

  void on_interfaces_removed(sdbus::Message& message) {
    sdbus::ObjectPath path;
    std::vector<std::string> removed;
    message >> path >> removed;
    std::lock_guard lock(mutex);
    const auto found = objects.find(path);
    // Unknown paths are ignored; an object that loses its last interface is removed, so look-ups
    // no longer find it.
    if (found == objects.end()) return;
    for (const std::string& name : removed) found->second.erase(name);
    if (found->second.empty()) objects.erase(found);
    changed.notify_all();
  }

  void on_properties_changed(sdbus::Message& message) {
    // PropertiesChanged names its object in the message path, not in its arguments.
    const std::string path = message.getPath();
    std::string interface;
    Props updated;
    std::vector<std::string> invalidated;
    message >> interface >> updated >> invalidated;
    std::function<void(const std::string&)> handler;
    std::string value_bytes;
    {
      std::lock_guard lock(mutex);
      const auto known = objects.find(path);
      if (known == objects.end()) return;  // announced by InterfacesAdded first, or gone
      Props& props = known->second[interface];
      for (auto& [key, value] : updated) props[key] = value;
      for (const std::string& key : invalidated) props.erase(key);
      // An RSSI update means the device advertised again, so it joins the scan's list even if
      // BlueZ already knew it.
      if (interface == DEVICE && updated.count("RSSI")) note_seen(path);
      // A Value change on a characteristic that has a registered handler is a notification; the
      // handler and the bytes are copied out while the lock is held.
      if (interface == GATT_CHARACTERISTIC && updated.count("Value")) {
        const auto found = notify_handlers.find(path);
        if (found != notify_handlers.end()) {
          handler = found->second;
          const auto bytes =
              prop<std::vector<uint8_t>>(updated, "Value").value_or(std::vector<uint8_t>{});
          value_bytes.assign(bytes.begin(), bytes.end());
        }
      }
      changed.notify_all();
    }
    // The handler runs after the lock is released, so it can call back into the client without
    // deadlocking on mutex.
    if (handler) handler(value_bytes);
  }

  // Replaces the whole copy with BlueZ's current tree; the D-Bus call itself runs without the
  // lock.
  void load_objects() {
    ManagedObjects managed;
    try {
      auto reply = root->callMethod(root->createMethodCall(OBJECT_MANAGER, "GetManagedObjects"),
                                    usec(options.call_timeout_seconds));
      reply >> managed;
    } catch (const sdbus::Error& error) {
      // These two names mean that no one owns org.bluez on the bus, so the BlueZ service is not
      // running; any other failure gets the described error appended to its text.
      if (error.getName() == "org.freedesktop.DBus.Error.ServiceUnknown" ||
          error.getName() == "org.freedesktop.DBus.Error.NameHasNoOwner") {
        throw BluezFatal(NO_BLUEZ);
      }
      throw BluezFatal("蓝牙系统服务（BlueZ）无响应：" + describe(error));
    }
    std::lock_guard lock(mutex);
    objects.clear();
    for (auto& [path, interfaces] : managed) objects[path] = std::move(interfaces);
    adapter_path.clear();
    for (const auto& [path, interfaces] : objects) {  // map order: hci0 before hci1
      if (interfaces.count(ADAPTER)) {
        adapter_path = path;
        break;
      }
    }
    changed.notify_all();
  }

  // Needs the lock held. Throws BluezFatal with the no-adapter text when no adapter was found or
  // it has lost Adapter1, and with the powered-off text when Powered is false or missing.
  void check_adapter_locked() {
    if (adapter_path.empty() || !objects.count(adapter_path) ||
        !objects[adapter_path].count(ADAPTER)) {
      throw BluezFatal(NO_ADAPTER);
    }
    if (!prop<bool>(objects[adapter_path][ADAPTER], "Powered").value_or(false)) {
      throw BluezFatal(POWERED_OFF);
    }
  }

  // A prefix match that includes the trailing slash, so "/org/bluez/hci1" does not claim devices
  // under "/org/bluez/hci10".
  bool under_adapter(const std::string& path) const {
    return !adapter_path.empty() && path.rfind(adapter_path + "/", 0) == 0;
  }

  // The device object with this address below the adapter, or "".
  std::string device_path_locked(const std::string& address) {
    // The address is trimmed and lower-cased on both sides, so " aa:bb:cc:dd:ee:ff" finds the
    // device whose Address is "AA:BB:CC:DD:EE:FF"; the first match in path order wins.
    const std::string wanted = lower(common::trim(address));
    for (const auto& [path, interfaces] : objects) {
      const Props* device = interface_of(interfaces, DEVICE);
      if (device && under_adapter(path) &&
          lower(prop<std::string>(*device, "Address").value_or("")) == wanted) {
        return path;
      }
    }
    return "";
  }

  // Waits until `done` holds (true), the deadline passes (false) or an interrupt (throws).
  template <typename Predicate>
  bool wait_until(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, Predicate done) {
    // The interrupt is checked before the condition, so an interrupt wins even when the condition
    // already holds; spurious wake-ups just go round the loop.
    while (true) {
      if (interrupted) throw BleInterrupted("interrupted");
      if (done()) return true;
      // After the time-out the condition gets one last check, so a change that lands right at the
      // deadline still counts.
      if (changed.wait_until(lock, deadline) == std::cv_status::timeout) {
        if (interrupted) throw BleInterrupted("interrupted");
        return done();
      }
    }
  }

  // Example: a max_scan_seconds of 2 turns a 10-second request into 2, and 0 leaves it at 10.
  double capped(double seconds) const {
    return options.max_scan_seconds > 0 ? std::min(seconds, options.max_scan_seconds) : seconds;
  }

  // Starts discovery for the light's service on LE. BlueZ scans actively for LE discovery unless
  // told otherwise, so the advertisement and scan response (with the name) both arrive.
  void start_discovery() {
    try {
      // Asks only for LE devices that advertise the configured service UUID; a failure is ignored.
      std::map<std::string, sdbus::Variant> filter{
          {"UUIDs", sdbus::Variant(std::vector<std::string>{options.service_uuid})},
          {"Transport", sdbus::Variant(std::string("le"))}};
      call(adapter_path, ADAPTER, "SetDiscoveryFilter", options.call_timeout_seconds, filter);
    } catch (const sdbus::Error&) {
      // An older BlueZ without filters scans everything; the matching sorts it out.
    }
    {
      std::lock_guard lock(mutex);
      discovering = true;
      seen.clear();
      // Devices that already carry an RSSI are put into seen first, because BlueZ may not announce
      // them again during this scan.
      for (const auto& [path, interfaces] : objects) {
        const Props* device = interface_of(interfaces, DEVICE);
        if (device && under_adapter(path) && device->count("RSSI")) seen.push_back(path);
      }
    }
    try {
      call(adapter_path, ADAPTER, "StartDiscovery", options.call_timeout_seconds);
    } catch (const sdbus::Error& error) {
      // InProgress means that discovery is already running, which is accepted. Any other failure
      // stops discovery, reloads the tree and checks the adapter again, so a missing or
      // powered-off adapter comes out as BluezFatal instead of a general scan error.
      if (error.getName() != "org.bluez.Error.InProgress") {
        stop_discovery();
        load_objects();
        std::lock_guard lock(mutex);
        check_adapter_locked();
        throw ble::BleError("BLE scan failed: " + describe(error));
      }
    }
  }

  // discovering is cleared before the call, so the handlers stop adding to seen even when
  // StopDiscovery fails.
  void stop_discovery() {
    {
      std::lock_guard lock(mutex);
      discovering = false;
    }
    try {
      call(adapter_path, ADAPTER, "StopDiscovery", options.call_timeout_seconds);
    } catch (const sdbus::Error&) {
      // Not discovering any more (or BlueZ went away): nothing to stop.
    }
  }

  // Errors are ignored, so every failure path can call this.
  void disconnect(const std::string& device_path) {
    try {
      call(device_path, DEVICE, "Disconnect", options.call_timeout_seconds);
    } catch (const sdbus::Error&) {
      // Already gone.
    }
  }
};

namespace {

// A link to one device; it keeps a reference to Impl, so the BluezClient must outlive it. device_,
// rx_ and tx_ are the object paths that connect found.
class BluezConnection : public ble::BleConnection {
 public:
  BluezConnection(BluezClient::Impl& impl, std::string device, std::string rx, std::string tx)
      : impl_(impl), device_(std::move(device)), rx_(std::move(rx)), tx_(std::move(tx)) {}

  // Removes the handler first so no more notifications reach it, then stops notifications if they
  // were started, then disconnects; D-Bus errors are swallowed.
  ~BluezConnection() override {
    {
      std::lock_guard lock(impl_.mutex);
      impl_.notify_handlers.erase(tx_);
    }
    if (notifying_) {
      try {
        impl_.call(tx_, GATT_CHARACTERISTIC, "StopNotify", impl_.options.call_timeout_seconds);
      } catch (const sdbus::Error&) {
      }
    }
    impl_.disconnect(device_);
  }

  // Reads the cached Connected property, so the answer follows the latest PropertiesChanged and
  // makes no D-Bus call.
  bool is_connected() override {
    std::lock_guard lock(impl_.mutex);
    const auto found = impl_.objects.find(device_);
    if (found == impl_.objects.end()) return false;
    const Props* device = interface_of(found->second, DEVICE);
    return device && prop<bool>(*device, "Connected").value_or(false);
  }

  // The handler is registered before StartNotify, so a notification that arrives right after the
  // call is not lost; on failure it is removed again.
  void start_notify(const std::string& characteristic_uuid,
                    std::function<void(const std::string& bytes)> handler) override {
    const std::string& path = characteristic(characteristic_uuid);
    {
      std::lock_guard lock(impl_.mutex);
      impl_.notify_handlers[path] = std::move(handler);
    }
    try {
      impl_.call(path, GATT_CHARACTERISTIC, "StartNotify", impl_.options.call_timeout_seconds);
      notifying_ = true;
    } catch (const sdbus::Error& error) {
      std::lock_guard lock(impl_.mutex);
      impl_.notify_handlers.erase(path);
      throw ble::BleError("BLE notify failed: " + describe(error));
    }
  }

  void write(const std::string& characteristic_uuid, const std::string& bytes,
             bool with_response) override {
    const std::string& path = characteristic(characteristic_uuid);
    const std::vector<uint8_t> value(bytes.begin(), bytes.end());
    // "request" asks BlueZ for a write with response and "command" for one without.
    const std::map<std::string, sdbus::Variant> options{
        {"type", sdbus::Variant(std::string(with_response ? "request" : "command"))}};
    try {
      impl_.call(path, GATT_CHARACTERISTIC, "WriteValue", impl_.options.call_timeout_seconds, value,
                 options);
    } catch (const sdbus::Error& error) {
      throw ble::BleError("BLE write failed: " + describe(error));
    }
  }

 private:
  // Maps the light's two UUIDs, case-insensitively, to the paths found at connect time; any other
  // UUID throws BleError.
  const std::string& characteristic(const std::string& uuid) const {
    if (lower(uuid) == lower(ble::BLE_RX_UUID)) return rx_;
    if (lower(uuid) == lower(ble::BLE_TX_UUID)) return tx_;
    throw ble::BleError("unknown characteristic " + uuid);
  }

  BluezClient::Impl& impl_;
  std::string device_;
  std::string rx_;
  std::string tx_;
  bool notifying_ = false;
};

// Opening the bus waits for its handshake; a bus that never answers must not hold the helper, so
// the opening runs on a thread of its own that is given up on after the time.
std::unique_ptr<sdbus::IConnection> open_system_bus(double timeout_seconds) {
  // The promise is shared with the thread, so a thread that finishes after the wait has given up
  // still has a place for its result; the detached thread then ends on its own.
  auto promise = std::make_shared<std::promise<std::unique_ptr<sdbus::IConnection>>>();
  auto future = promise->get_future();
  std::thread([promise] {
    try {
      promise->set_value(sdbus::createSystemBusConnection());
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  }).detach();
  // If the handshake has not finished in time, open throws BluezFatal with the text for a bus that
  // does not answer.
  if (future.wait_for(std::chrono::microseconds(usec(timeout_seconds))) !=
      std::future_status::ready) {
    throw BluezFatal("蓝牙不可用：系统 D-Bus 总线无响应。");
  }
  try {
    return future.get();
  } catch (const sdbus::Error& error) {
    throw BluezFatal("蓝牙不可用：无法连接系统 D-Bus 总线（" + describe(error) + "）。");
  }
}

}  // namespace

BluezClient::BluezClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BluezClient::~BluezClient() = default;

std::unique_ptr<BluezClient> BluezClient::open(const BluezOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->bus = open_system_bus(options.bus_open_timeout_seconds);
  // The handlers capture this raw pointer; Impl is owned by the client, and ~Impl leaves the event
  // loop before it releases the subscriptions.
  Impl* raw = impl.get();
  try {
    const std::string sender = std::string("type='signal',sender='") + BLUEZ + "',";
    // A signal that does not have the expected arguments is dropped; it must not end the
    // event loop.
    const auto guarded = [raw](void (Impl::*handler)(sdbus::Message&)) {
      return [raw, handler](sdbus::Message& message) {
        try {
          (raw->*handler)(message);
        } catch (const std::exception&) {
        }
      };
    };
    // The subscriptions are made before the event loop starts and before ensure_adapter takes the
    // snapshot, so no change made after the snapshot is missed.
    impl->matches.push_back(
        impl->bus->addMatch(sender + "interface='" + OBJECT_MANAGER + "',member='InterfacesAdded'",
                            guarded(&Impl::on_interfaces_added)));
    impl->matches.push_back(impl->bus->addMatch(
        sender + "interface='" + OBJECT_MANAGER + "',member='InterfacesRemoved'",
        guarded(&Impl::on_interfaces_removed)));
    impl->matches.push_back(
        impl->bus->addMatch(sender + "interface='" + PROPERTIES + "',member='PropertiesChanged'",
                            guarded(&Impl::on_properties_changed)));
    impl->root = sdbus::createProxy(*impl->bus, BLUEZ, "/");
    // From here on the handlers run on the loop's own thread.
    impl->bus->enterEventLoopAsync();
  } catch (const sdbus::Error& error) {
    throw BluezFatal("蓝牙不可用：系统 D-Bus 总线出错（" + describe(error) + "）。");
  }
  std::unique_ptr<BluezClient> client(new BluezClient(std::move(impl)));
  // Loads the tree and checks the adapter, so open throws BluezFatal when there is no adapter or
  // it is off.
  client->ensure_adapter();
  return client;
}

// Loads the tree afresh each time, so a powered-off or removed adapter is noticed at the next scan
// or look-up.
void BluezClient::ensure_adapter() {
  impl_->load_objects();
  std::lock_guard lock(impl_->mutex);
  impl_->check_adapter_locked();
}

// Sets the flag and wakes every waiter, and each one throws BleInterrupted at its next check.
void BluezClient::interrupt() {
  std::lock_guard lock(impl_->mutex);
  impl_->interrupted = true;
  impl_->changed.notify_all();
}

// Lets later waits run again; a wait that has already thrown stays ended.
void BluezClient::clear_interrupt() {
  std::lock_guard lock(impl_->mutex);
  impl_->interrupted = false;
}

std::optional<ble::BleDevice> BluezClient::find_device_by_address(const std::string& address,
                                                                  double timeout_seconds) {
  ensure_adapter();
  const auto deadline =
      Clock::now() + std::chrono::microseconds(usec(impl_->capped(timeout_seconds)));
  // A device BlueZ saw advertising lately carries an RSSI; one that is merely remembered from
  // before does not, and is looked for with a scan.
  auto advertising = [&]() -> std::optional<ble::BleDevice> {
    const std::string path = impl_->device_path_locked(address);
    if (path.empty()) return std::nullopt;
    const Props& device = impl_->objects[path][DEVICE];
    const bool seen_now =
        std::find(impl_->seen.begin(), impl_->seen.end(), path) != impl_->seen.end();
    if (!device.count("RSSI") && !seen_now) return std::nullopt;
    return to_device(device);
  };
  {
    std::lock_guard lock(impl_->mutex);
    // A device that is already advertising is returned without a scan.
    if (auto device = advertising()) return device;
  }
  impl_->start_discovery();
  std::optional<ble::BleDevice> found;
  try {
    std::unique_lock lock(impl_->mutex);
    // Each change wakes the wait and repeats the look-up; the first match ends it early, and
    // otherwise found is still nullopt at the deadline.
    impl_->wait_until(lock, deadline, [&] {
      found = advertising();
      return found.has_value();
    });
  } catch (const BleInterrupted&) {
    // Discovery is stopped on an interrupt as well, before the rethrow, so the scan is not left
    // running.
    impl_->stop_discovery();
    throw;
  }
  impl_->stop_discovery();
  return found;
}

std::vector<ble::BleDevice> BluezClient::discover(double seconds, bool /*active_scanning*/) {
  ensure_adapter();
  const auto deadline = Clock::now() + std::chrono::microseconds(usec(impl_->capped(seconds)));
  impl_->start_discovery();
  try {
    std::unique_lock lock(impl_->mutex);
    // A predicate that is never true makes this a plain timed wait: the scan runs the full window
    // unless it is interrupted.
    impl_->wait_until(lock, deadline, [] { return false; });
  } catch (const BleInterrupted&) {
    impl_->stop_discovery();
    throw;
  }
  impl_->stop_discovery();
  std::lock_guard lock(impl_->mutex);
  std::vector<ble::BleDevice> devices;
  // Results follow the order in seen; paths that were removed in the meantime, or that have no
  // Address, are skipped.
  for (const std::string& path : impl_->seen) {
    const auto found = impl_->objects.find(path);
    if (found == impl_->objects.end()) continue;
    const Props* device = interface_of(found->second, DEVICE);
    if (device && device->count("Address")) devices.push_back(to_device(*device));
  }
  return devices;
}

std::unique_ptr<ble::BleConnection> BluezClient::connect(const ble::BleDevice& target,
                                                         double timeout_seconds) {
  Impl& impl = *impl_;
  // This one deadline covers both the Connect call and the wait for services.
  const auto deadline = Clock::now() + std::chrono::microseconds(usec(timeout_seconds));
  std::string device_path;
  {
    std::lock_guard lock(impl.mutex);
    device_path = impl.device_path_locked(target.address);
  }
  if (device_path.empty()) {
    // A device can be connected only while BlueZ has an object for it; a device from a scan that
    // BlueZ has since removed ends here.
    throw ble::BleError("BLE device " + target.address + " is no longer known to BlueZ");
  }
  try {
    // Connect gets the caller's full time and not call_timeout_seconds.
    impl.call(device_path, DEVICE, "Connect", timeout_seconds);
  } catch (const sdbus::Error& error) {
    // AlreadyConnected counts as success; any other error disconnects first, so no half-open link
    // is left.
    if (error.getName() != "org.bluez.Error.AlreadyConnected") {
      impl.disconnect(device_path);
      throw ble::BleError("BLE connect failed: " + describe(error));
    }
  }
  // The link is usable once BlueZ has read the light's services.
  try {
    // The current Device1 properties are read and merged, so the wait starts from fresh values and
    // does not rely only on signals.
    Props current;
    auto reply = impl.call(device_path, PROPERTIES, "GetAll", impl.options.call_timeout_seconds,
                           std::string(DEVICE));
    reply >> current;
    std::unique_lock lock(impl.mutex);
    for (auto& [key, value] : current) impl.objects[device_path][DEVICE][key] = value;
    const bool ready = impl.wait_until(lock, deadline, [&] {
      const Props& device = impl.objects[device_path][DEVICE];
      return prop<bool>(device, "Connected").value_or(false) &&
             prop<bool>(device, "ServicesResolved").value_or(false);
    });
    // A time-out throws BleError, which the second handler below catches to disconnect before it
    // rethrows.
    if (!ready) throw ble::BleError("BLE services of " + target.address + " not resolved in time");
  } catch (const sdbus::Error& error) {
    impl.disconnect(device_path);
    throw ble::BleError("BLE connect failed: " + describe(error));
  } catch (const ble::BleError&) {
    impl.disconnect(device_path);
    throw;
  }
  try {
    // The whole tree is reloaded so that the GATT service and characteristic objects BlueZ has
    // just made are present.
    impl.load_objects();
  } catch (const BluezFatal&) {
    impl.disconnect(device_path);
    throw;
  }
  std::string service_path;
  std::string rx_path;
  std::string tx_path;
  {
    std::lock_guard lock(impl.mutex);
    // The first service under this device whose UUID matches, case-insensitively, is used.
    for (const auto& [path, interfaces] : impl.objects) {
      const Props* service = interface_of(interfaces, GATT_SERVICE);
      if (service && path.rfind(device_path + "/", 0) == 0 &&
          lower(prop<std::string>(*service, "UUID").value_or("")) ==
              lower(impl.options.service_uuid)) {
        service_path = path;
        break;
      }
    }
    for (const auto& [path, interfaces] : impl.objects) {
      const Props* characteristic = interface_of(interfaces, GATT_CHARACTERISTIC);
      // Characteristics are tied to the service by their Service property and not by path; a later
      // match for the same UUID replaces an earlier one.
      if (!characteristic || service_path.empty() ||
          prop<sdbus::ObjectPath>(*characteristic, "Service").value_or(sdbus::ObjectPath()) !=
              service_path) {
        continue;
      }
      const std::string uuid = lower(prop<std::string>(*characteristic, "UUID").value_or(""));
      if (uuid == lower(ble::BLE_RX_UUID)) rx_path = path;
      if (uuid == lower(ble::BLE_TX_UUID)) tx_path = path;
    }
  }
  // The service and both characteristics are required; without any of them the link is closed.
  if (service_path.empty() || rx_path.empty() || tx_path.empty()) {
    impl.disconnect(device_path);
    throw ble::BleError("BLE device " + target.address + " has no Nordic UART service");
  }
  return std::make_unique<BluezConnection>(impl, device_path, rx_path, tx_path);
}

}  // namespace tallyglow::ble_helper
