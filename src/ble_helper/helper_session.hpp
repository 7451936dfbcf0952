#pragma once
// One run of the BLE helper program: it talks to the light service over standard input (actions,
// one JSON object a line) and standard output (events, one JSON object a line), and keeps the link
// to the light: search, connect, write the lines it is given, pass the light's lines back, and
// search again after a drop.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ble/ble_search.hpp"
#include "ble_helper/bluez_client.hpp"
#include "common/json.hpp"

namespace tallyglow::ble_helper {

struct HelperOptions {
  std::string name_prefix;
  std::string service_uuid;
  std::string address;
};

// The three options the service passes, each with its value (--address may be empty). nullopt
// with `error` set when an option is missing or unknown.
std::optional<HelperOptions> parse_helper_args(const std::vector<std::string>& args,
                                               std::string& error);
std::string helper_usage();

// Event lines on a file descriptor: whole lines, one writer at a time. A reader that went away
// makes later writes no-ops and is reported by broken().
class EventWriter {
 public:
  explicit EventWriter(int fd) : fd_(fd) {}
  void emit(const common::Json& event);
  bool broken() const;

 private:
  int fd_;
  mutable std::mutex mutex_;
  bool broken_ = false;
};

class HelperSession {
 public:
  HelperSession(HelperOptions options, BluezOptions bluez, EventWriter& events);

  // The main loop; returns when a stop was requested (the exit status, 0).
  int run();

  // One line read from standard input (any thread).
  void handle_action_line(const std::string& line);
  // Standard input closed, "stop", or a signal (any thread).
  void request_stop();
  bool stop_requested() const;
  // A stop, select or rescan is waiting: the current step is being cut short.
  bool interrupted() const;
  // Blocks until a stop was requested.
  void wait_for_stop();

  void log(const std::string& level, const std::string& message);
  void emit(common::Json event);

 private:
  struct Pending {
    std::optional<std::string> select;
    bool rescan = false;
  };
  Pending take_pending();
  bool has_pending_locked() const;
  // Waits up to `seconds`; ends early on a stop, a select or a rescan.
  void pause(double seconds);
  void set_client(BluezClient* client);
  void interrupt_client_locked();
  void report_fatal(const std::string& message);
  void run_link(BluezClient& client, const ble::BleDevice& device);

  HelperOptions options_;
  BluezOptions bluez_;
  EventWriter& events_;
  ble::BleSearchSettings settings_;
  std::string last_fatal_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  Pending pending_;
  std::deque<std::string> writes_;
  BluezClient* client_ = nullptr;
};

}  // namespace tallyglow::ble_helper
