/*
 * Runs the helper's main loop, which connects to the light and then relays lines between it and
 * the service. run() opens a BluezClient, takes any pending select or rescan, and searches through
 * find_ble_device, with EventObserver turning each search step into events. It then hands the
 * found device to run_link, which writes queued lines until a stop, a new request or a drop. Other
 * threads only set stop_, pending_ or writes_ under mutex_, interrupt the registered client and
 * notify wake_. That lets a blocked search, a pause or the link loop all return promptly. Every
 * event goes through EventWriter, and a broken output stream turns into a stop.
 */
#include "ble_helper/helper_session.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include "ble/ble_link.hpp"
#include "common/text.hpp"
#include "platform/paths.hpp"

namespace tallyglow::ble_helper {
namespace {

using common::Json;

// Reported as the light's name in "connected" when the device found carries no name.
constexpr const char* DEFAULT_LIGHT_NAME = "TallyGlow-Zidez-BLE";
// The service writes a handful of lines per change; anything beyond this is a runaway writer.
constexpr size_t MAX_QUEUED_WRITES = 1000;
// The link loop wakes at least this often even with nothing to write, so a dropped link or a
// request is noticed within about 100 ms.
constexpr auto CONNECTED_TICK = std::chrono::milliseconds(100);

// A missing signal strength becomes JSON null, so the "rssi" field is present in every device
// event.
Json rssi_value(const std::optional<int>& rssi) {
  return rssi ? Json(*rssi) : Json(nullptr);
}

// Turns each step of the shared search into the helper's events and log lines.
class EventObserver : public ble::BleSearchObserver {
 public:
  explicit EventObserver(HelperSession& session) : session_(session) {}
  // Read by run() after the search: when the search ended because a choice is needed,
  // "selection_required" already told the service, so no "not_found" follows.
  bool several = false;

  void trying_bound_address(const std::string& address) override {
    session_.log("info", "BLE trying saved device address: " + address);
  }
  void bound_lookup_failed(const std::string& error) override {
    if (session_.interrupted()) return;  // cut short by an action, not a failure
    session_.log("warning", "BLE saved address lookup failed: " + error);
  }
  void bound_not_found(const std::string& address) override {
    session_.log("warning", "BLE bound device not found: " + address +
                                "; refusing automatic fallback to another device.");
  }
  void scanning(const std::string& name_prefix) override {
    session_.log("info", "BLE scanning for device prefix: " + name_prefix);
  }
  void scan_finished(const std::vector<ble::BleDevice>& seen) override {
    session_.emit({{"event", "scan_result"}, {"count", seen.size()}});
  }
  void scan_device(const ble::BleSeenDevice& device, bool matched) override {
    session_.emit({{"event", "scan_device"},
                   {"matched", matched},
                   {"name", device.name},
                   {"address", device.address},
                   {"rssi", rssi_value(device.rssi)}});
  }
  void several_found(const std::vector<ble::BleSeenDevice>& candidates) override {
    several = true;
    session_.emit(
        {{"event", "selection_required"}, {"candidates", ble::candidate_records(candidates)}});
  }
  void selected(const ble::BleSeenDevice& device) override {
    session_.emit({{"event", "selected"},
                   {"name", device.name},
                   {"address", device.address},
                   {"rssi", rssi_value(device.rssi)}});
  }
  // Left empty because run() emits "not_found" itself, after ruling out an interruption and a
  // pending choice.
  void none_found() override {}

 private:
  HelperSession& session_;
};

}  // namespace

std::string helper_usage() {
  return "usage: TallyGlow-Zidez-BLE-Helper --name-prefix PREFIX --service-uuid UUID "
         "--address ADDRESS\n"
         "Keeps the Bluetooth LE link to the TallyGlow-Zidez light for the light service: "
         "actions are read from standard input and events written to standard output, one JSON "
         "object a line. An empty ADDRESS means no device is bound.\n"
         "TALLYGLOW_BLE_SCAN_SECONDS, when set to a positive number, caps every scan and "
         "address look-up (tests).\n";
}

// Each option consumes the next argument as its value, trimmed; a repeated option simply
// overwrites the earlier value. For example, "--name-prefix '' --service-uuid '' --address ''"
// succeeds with the default prefix, the default UUID and no bound address.
std::optional<HelperOptions> parse_helper_args(const std::vector<std::string>& args,
                                               std::string& error) {
  HelperOptions options;
  bool prefix = false;
  bool uuid = false;
  bool address = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::string* target = nullptr;
    bool* seen = nullptr;
    if (arg == "--name-prefix") {
      target = &options.name_prefix;
      seen = &prefix;
    } else if (arg == "--service-uuid") {
      target = &options.service_uuid;
      seen = &uuid;
    } else if (arg == "--address") {
      target = &options.address;
      seen = &address;
    } else {
      error = "unknown argument: " + arg;
      return std::nullopt;
    }
    // An option given as the last argument has no value to take, e.g. "--address" alone.
    if (i + 1 >= args.size()) {
      error = "missing value for " + arg;
      return std::nullopt;
    }
    *target = common::trim(args[++i]);
    *seen = true;
  }
  if (!prefix || !uuid || !address) {
    error = "--name-prefix, --service-uuid and --address are required";
    return std::nullopt;
  }
  // An empty prefix or UUID counts as given; it just falls back to the built-in value.
  if (options.name_prefix.empty()) options.name_prefix = "TallyGlow-Zidez";
  if (options.service_uuid.empty()) options.service_uuid = ble::BLE_SERVICE_UUID;
  return options;
}

// Serialized before locking so the lock covers only the write. The loop resends the rest after a
// partial write and retries on EINTR. A zero or failed write marks the writer broken, and every
// later call returns at once.
void EventWriter::emit(const Json& event) {
  const std::string text = common::to_line_json(event) + "\n";
  std::lock_guard lock(mutex_);
  if (broken_) return;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      broken_ = true;
      return;
    }
    done += static_cast<size_t>(n);
  }
}

bool EventWriter::broken() const {
  std::lock_guard lock(mutex_);
  return broken_;
}

// bluez_.service_uuid is overwritten so the client and the search settings use the same UUID from
// the command line.
HelperSession::HelperSession(HelperOptions options, BluezOptions bluez, EventWriter& events)
    : options_(std::move(options)), bluez_(std::move(bluez)), events_(events) {
  settings_.address = options_.address;
  settings_.name_prefix = options_.name_prefix;
  settings_.service_uuid = options_.service_uuid;
  bluez_.service_uuid = options_.service_uuid;
}

// Checked after each event: the first failed write turns into a stop, so the helper does not keep
// searching with no one listening.
void HelperSession::emit(Json event) {
  events_.emit(event);
  // Nobody reads the events any more: the service is gone, so is the helper's purpose.
  if (events_.broken()) request_stop();
}

void HelperSession::log(const std::string& level, const std::string& message) {
  emit({{"event", "log"}, {"level", level}, {"message", message}});
}

bool HelperSession::stop_requested() const {
  std::lock_guard lock(mutex_);
  return stop_;
}

// Besides the flag, the client is interrupted so a blocking BlueZ call returns. notify_all wakes
// pause(), wait_for_stop() and the link loop.
void HelperSession::request_stop() {
  std::lock_guard lock(mutex_);
  stop_ = true;
  interrupt_client_locked();
  wake_.notify_all();
}

// A pending select or rescan counts as well, since the current search step is about to be
// abandoned for it.
bool HelperSession::interrupted() const {
  std::lock_guard lock(mutex_);
  return stop_ || has_pending_locked();
}

void HelperSession::wait_for_stop() {
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [this] { return stop_; });
}

void HelperSession::interrupt_client_locked() {
  if (client_) client_->interrupt();
}

// A stop or request that arrived while the client was being opened found no client to interrupt;
// it is applied here so it is not lost.
void HelperSession::set_client(BluezClient* client) {
  std::lock_guard lock(mutex_);
  client_ = client;
  if (client_ && (stop_ || has_pending_locked())) client_->interrupt();
}

bool HelperSession::has_pending_locked() const {
  return pending_.select.has_value() || pending_.rescan;
}

// Resets pending_ so each select or rescan is acted on once; a select and a rescan that both
// arrived are taken together.
HelperSession::Pending HelperSession::take_pending() {
  std::lock_guard lock(mutex_);
  Pending taken = std::move(pending_);
  pending_ = Pending{};
  return taken;
}

// The predicate is checked before waiting, so a request made just before the pause ends it
// immediately.
void HelperSession::pause(double seconds) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, std::chrono::duration<double>(seconds),
                 [this] { return stop_ || has_pending_locked(); });
}

// Called on the reader thread. member() yields "" for a missing or non-string field, so a missing
// action falls through to the unknown-action warning.
void HelperSession::handle_action_line(const std::string& text) {
  std::string error;
  const std::optional<Json> parsed = common::parse_json(text, &error);
  if (!parsed || !parsed->is_object()) {
    log("warning", "BLE helper ignored an input line that is not a JSON object.");
    return;
  }
  const auto member = [&](const char* name) -> std::string {
    const auto found = parsed->find(name);
    return found != parsed->end() && found->is_string() ? found->get<std::string>() : "";
  };
  const std::string action = member("action");
  if (action == "write") {
    const auto line = parsed->find("line");
    if (line == parsed->end() || !line->is_string()) {
      log("warning", "BLE helper ignored a write without a line.");
      return;
    }
    bool dropped = false;
    {
      std::lock_guard lock(mutex_);
      // The warning is logged only after the lock is released. log() can reach request_stop(),
      // which locks the same non-recursive mutex.
      if (writes_.size() >= MAX_QUEUED_WRITES) {
        dropped = true;
      } else {
        writes_.push_back(line->get<std::string>());
        wake_.notify_all();
      }
    }
    if (dropped) log("warning", "BLE helper write queue full; line dropped.");
  } else if (action == "select") {
    const std::string address = common::trim(member("address"));
    if (address.empty()) {
      log("warning", "BLE helper ignored a select without an address.");
      return;
    }
    // A newer select replaces one not yet taken, so only the latest choice is applied.
    std::lock_guard lock(mutex_);
    pending_.select = address;
    interrupt_client_locked();
    wake_.notify_all();
  } else if (action == "rescan") {
    std::lock_guard lock(mutex_);
    pending_.rescan = true;
    interrupt_client_locked();
    wake_.notify_all();
  } else if (action == "stop") {
    request_stop();
  } else {
    log("warning", "BLE helper ignored an unknown action: " + common::clip_text(action, 80));
  }
}

// last_fatal_ is cleared once the adapter check passes, so the same message is reported again if
// the failure comes back after a recovery.
void HelperSession::report_fatal(const std::string& message) {
  // Said once per cause: the service shows it until something changes, and the helper keeps
  // checking every few seconds so Bluetooth switched on later is picked up by itself.
  if (message == last_fatal_) return;
  last_fatal_ = message;
  emit({{"event", "fatal"}, {"message", message}});
}

int HelperSession::run() {
  emit({{"event", "ready"},
        {"build", platform::APP_VERSION},
        {"name_prefix", options_.name_prefix},
        {"service_uuid", options_.service_uuid}});
  std::unique_ptr<BluezClient> client;
  // Unregisters before destroying, so request_stop() on another thread never interrupts a client
  // that has been freed.
  const auto drop_client = [&] {
    set_client(nullptr);
    client.reset();
  };
  while (!stop_requested()) {
    if (!client) {
      try {
        client = BluezClient::open(bluez_);
        set_client(client.get());
      } catch (const BluezFatal& error) {
        report_fatal(error.what());
        pause(ble::BLE_RETRY_SECONDS);
        continue;
      }
    }
    // Cleared before taking the requests: a request arriving after take_pending() interrupts the
    // client again and cuts the coming search short rather than being missed.
    client->clear_interrupt();
    const Pending pending = take_pending();
    // A stop can arrive between the loop check and here; checking again avoids starting a search
    // that would only be interrupted.
    if (stop_requested()) break;
    // A chosen address replaces the bound one for this and later searches.
    if (pending.select) {
      settings_.address = *pending.select;
      log("info", "BLE helper bound to the selected device: " + settings_.address);
    }
    if (pending.rescan) emit({{"event", "rescan"}});
    try {
      // Checked here as well: the search takes any failure of a bound look-up for "not found".
      client->ensure_adapter();
      last_fatal_.clear();
      EventObserver observer(*this);
      const std::optional<ble::BleDevice> device =
          ble::find_ble_device(*client, settings_, observer);
      if (!device) {
        // An interrupted search is not reported as "not_found", since a request will restart it.
        if (!interrupted() && !observer.several) emit({{"event", "not_found"}});
        pause(ble::BLE_RETRY_SECONDS);
        continue;
      }
      run_link(*client, *device);
    } catch (const BleInterrupted&) {
      continue;
    } catch (const BluezFatal& error) {
      // Adapter gone or off, or BlueZ itself gone: start over with a fresh bus connection.
      drop_client();
      report_fatal(error.what());
      pause(ble::BLE_RETRY_SECONDS);
    } catch (const std::exception& error) {
      emit({{"event", "disconnected"}, {"error", error.what()}});
      pause(ble::BLE_RETRY_SECONDS);
    }
  }
  // Runs on every exit from the loop, so the client is unregistered before it is freed.
  drop_client();
  return 0;
}

// Returns normally on a stop, select or rescan. It throws BleError when the link drops, which
// run() reports as "disconnected" before searching again.
void HelperSession::run_link(BluezClient& client, const ble::BleDevice& device) {
  std::unique_ptr<ble::BleConnection> link =
      client.connect(device, ble::BLE_CONNECT_TIMEOUT_SECONDS);
  // A connection that is not up is treated like a drop.
  if (!link->is_connected()) throw ble::BleError("BLE client not connected");
  std::string name = ble::seen_device(device).name;
  if (name.empty()) name = DEFAULT_LIGHT_NAME;
  // Like the service, the helper stays with the first light it connected to.
  settings_.address = device.address;
  // Lines handed over while the link was being rebuilt (a rescan or a choice drops it without a
  // "disconnected") stay queued: the service counts them as sent, and a raw command among them
  // would otherwise be lost. "connected" makes the service send every setting again after them.
  emit({{"event", "connected"}, {"name", name}, {"address", device.address}});
  try {
    // A failed subscription is only logged: the link still carries writes, just without the
    // light's lines coming back.
    link->start_notify(ble::BLE_TX_UUID, [this](const std::string& bytes) {
      for (const std::string& line : ble::notification_lines(bytes)) {
        emit({{"event", "notify"}, {"line", line}});
      }
    });
  } catch (const ble::BleError& error) {
    log("warning", std::string("BLE start_notify failed: ") + error.what());
  }
  while (true) {
    std::optional<std::string> line;
    {
      std::unique_lock lock(mutex_);
      wake_.wait_for(lock, CONNECTED_TICK,
                     [this] { return stop_ || has_pending_locked() || !writes_.empty(); });
      // Breaks before taking a line, so queued writes stay for the next link.
      if (stop_ || has_pending_locked()) break;
      if (!writes_.empty()) {
        line = std::move(writes_.front());
        writes_.pop_front();
      }
    }
    // Checked on every tick, not only when writing, so a silent drop is found within one tick.
    if (!link->is_connected()) throw ble::BleError("BLE client disconnected");
    if (line) {
      // "sent" is emitted only after ble_write_line returns without throwing.
      ble::ble_write_line(*link, *line);
      emit({{"event", "sent"}, {"line", *line}});
    }
  }
  log("info", "BLE helper closing the link to " + device.address + ".");
}

}  // namespace tallyglow::ble_helper
