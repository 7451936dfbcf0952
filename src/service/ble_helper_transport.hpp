#pragma once
// The BLE transport through the helper program: a separate executable that owns the Bluetooth
// link and talks to the service over its standard streams, one JSON object per line. The service
// starts it hidden with the BLE settings on its command line, writes it actions ("write",
// "select", "rescan", "stop") and turns its events ("ready", "connected", "notify", ...) into
// shared-state changes and service-log lines. A helper that exits is started again after a pause;
// when none can be found or started at all, the caller falls back to the in-process client.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "platform/child_pipes.hpp"
#include "service/ble_worker.hpp"

namespace tallyglow::service {

using common::Json;
class SharedState;

inline constexpr double HELPER_LOOP_SLEEP_SECONDS = 0.1;
// Longest line read from the helper. A longer one (a helper printing without end) is dropped
// whole with a warning instead of growing without bound.
inline constexpr size_t MAX_HELPER_LINE_BYTES = 64 * 1024;
// How long a write to the helper may wait for it to read; a helper that stops reading makes the
// write fail instead of stalling the transport.
inline constexpr double HELPER_WRITE_TIMEOUT_SECONDS = 1.0;
// How long a helper asked to end may take before it is killed.
inline constexpr double HELPER_STOP_GRACE_SECONDS = 0.5;

// Splits a byte stream into lines at CR, LF or CR LF. Lines longer than `max_bytes` are skipped
// up to their line end; `on_line(line, too_long)` is called once for each line, and once with
// too_long set for each skipped one.
class LineSplitter {
 public:
  using Handler = std::function<void(const std::string& line, bool too_long)>;
  explicit LineSplitter(size_t max_bytes = MAX_HELPER_LINE_BYTES) : max_bytes_(max_bytes) {}
  void feed(std::string_view bytes, const Handler& on_line);
  // The last line when the stream ended without a line end.
  void finish(const Handler& on_line);

 private:
  size_t max_bytes_;
  std::string current_;
  bool skipping_ = false;
};

// Events read from the helper, first in first out, without a bound.
class HelperEventQueue {
 public:
  void push(Json event);
  std::vector<Json> take_all();

 private:
  std::mutex mutex_;
  std::deque<Json> events_;
};

class BleHelperProcess;
// Writes one action line: the members of `members` first, "action" last. False when the helper
// has ended or the write failed or timed out (logged). Safe from any thread.
bool write_helper_command(BleHelperProcess& process, const std::string& action,
                          const Json& members = Json::object(),
                          double timeout_seconds = HELPER_WRITE_TIMEOUT_SECONDS);

// One running helper: the child, its event queue, its two reader threads and the lock that keeps
// writes from different threads whole.
class BleHelperProcess {
 public:
  explicit BleHelperProcess(std::unique_ptr<platform::PipedChild> child);
  // Ends the child and the readers if `stop_ble_helper` has not.
  ~BleHelperProcess();
  BleHelperProcess(const BleHelperProcess&) = delete;
  BleHelperProcess& operator=(const BleHelperProcess&) = delete;

  platform::PipedChild& child() { return *child_; }
  HelperEventQueue& events() { return events_; }
  // Starts the stdout and stderr readers (throws std::system_error without a thread to spare).
  void start_readers();
  // Ends the child, stops the readers and waits for them.
  void shut_down();

 private:
  friend bool write_helper_command(BleHelperProcess&, const std::string&, const Json&, double);
  std::unique_ptr<platform::PipedChild> child_;
  HelperEventQueue events_;
  std::mutex write_mutex_;
  bool fragment_written_ = false;  // a timed-out write left part of a line in the pipe
  std::thread out_reader_;
  std::thread err_reader_;
};

// Pauses of the helper transport; tests shorten them.
struct BleHelperOptions {
  double retry_seconds = BLE_RETRY_SECONDS;
  double loop_sleep_seconds = HELPER_LOOP_SLEEP_SECONDS;
};

// The helper's command line for the current BLE settings, or an empty list when no helper is
// found: program, "--name-prefix", prefix, "--service-uuid", uuid, "--address", bound address.
std::vector<std::string> ble_helper_command();
// Starts the helper and its readers and makes it the running helper; nullptr (with the shared
// state and the log telling why) when it is missing or cannot be started.
std::shared_ptr<BleHelperProcess> start_ble_helper(SharedState& state);
// The helper the transport currently drives, or nullptr.
std::shared_ptr<BleHelperProcess> active_ble_helper();
// The reader threads' bodies: until the stream ends (or the readers are stopped).
void read_helper_stdout(platform::PipedChild& child, HelperEventQueue& queue);
void read_helper_stderr(platform::PipedChild& child);
// Applies one helper event to the shared state and the log; unknown events are ignored.
void handle_ble_helper_event(SharedState& state, const Json& event);
// Sends "stop", ends the process and forgets it as the running helper. Null does nothing.
void stop_ble_helper(const std::shared_ptr<BleHelperProcess>& process);
// Drives helpers while the mode is "ble" and no stop is requested, starting a new one
// `retry_seconds` after one exits. True when it ran until then; false when a helper could not be
// started.
bool ble_helper_worker(SharedState& state, const BleHelperOptions& options = {});

}  // namespace tallyglow::service
