/*
 * Runs the BLE helper transport against a scripted helper program. The fixture links that program
 * into a temporary bin directory under the helper's executable name and marks the running
 * executable as living there. Environment variables point it at a script file to follow and a
 * record file where it writes lines prefixed "argv " and "in ". Tests write the script, start the
 * transport through ble_helper_worker on a thread or directly with start_ble_helper, and then
 * compare the recorded commands, the shared state and the captured log. The destructor stops the
 * worker, stops any active helper and clears the global hooks.
 */
#include "service/ble_helper_transport.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/text.hpp"
#include "manager/fixed_install.hpp"
#include "platform/paths.hpp"
#include "service/ble_binding.hpp"
#include "service/config_file.hpp"
#include "service/service_log.hpp"
#include "service/shared_state.hpp"
#include "support/child_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace tallyglow::service {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::eventually;
using testing::read_text;
using testing::write_text;

// One captured log entry with its arrival time, so tests can measure the gaps between records.
struct LogRecord {
  std::string level;
  std::string message;
  Clock::time_point at;
};

// A temporary home whose program directory holds the scripted stand-in for the helper, with the
// service log collected and the transport mode set to "ble".
class BleHelperTransport : public ::testing::Test {
 protected:
  // Runs before the shared state is made, so that it loads the "ble" mode.
  bool prepare() {
    const fs::path bin = home.root() / "bin";
    fs::create_directories(bin);
    // The link's name comes from ble_helper_exe_name, placing the scripted program where the
    // transport looks for its helper: the directory of the running executable set on the next
    // line.
    fs::create_symlink(TALLYGLOW_FAKE_BLE_HELPER, bin / platform::ble_helper_exe_name());
    manager::set_running_executable(bin / "TallyGlow-Zidez");
    env.set("TALLYGLOW_FAKE_BLE_HELPER_SCRIPT", script_path.string());
    env.set("TALLYGLOW_FAKE_BLE_HELPER_RECORD", record_path.string());
    // Brightness 35 here returns as BRIGHTNESS:35 in the first test.
    write_text(home.paths().config_path, R"({"transport_mode": "ble", "brightness_percent": 35})");
    set_service_log_sink([this](const std::string& level, const std::string& message) {
      std::lock_guard lock(log_mutex);
      log.push_back({level, message, Clock::now()});
    });
    return true;
  }
  ~BleHelperTransport() override {
    state.request_stop();
    if (worker.joinable()) worker.join();
    stop_ble_helper(active_ble_helper());
    set_service_log_sink(nullptr);
    manager::set_running_executable(std::nullopt);
  }

  void script(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    write_text(script_path, text);
  }
  // Runs the helper transport on a thread of its own until the test ends.
  void run_worker(double retry_seconds = 0.3) {
    worker = std::thread([this, retry_seconds] {
      worked = ble_helper_worker(state, {retry_seconds, HELPER_LOOP_SLEEP_SECONDS});
    });
  }
  // Lines of the record with the given prefix ("argv " or "in "), without it.
  std::vector<std::string> recorded(const std::string& prefix) const {
    std::vector<std::string> lines;
    for (const auto& line : common::split(read_text(record_path), '\n')) {
      if (common::starts_with(line, prefix)) lines.push_back(line.substr(prefix.size()));
    }
    return lines;
  }
  bool logged(const std::string& level, const std::string& message) {
    std::lock_guard lock(log_mutex);
    for (const auto& record : log) {
      if (record.level == level && record.message == message) return true;
    }
    return false;
  }
  std::vector<Clock::time_point> log_times(const std::string& prefix) {
    std::lock_guard lock(log_mutex);
    std::vector<Clock::time_point> times;
    for (const auto& record : log) {
      if (common::starts_with(record.message, prefix)) times.push_back(record.at);
    }
    return times;
  }

  testing::TempHome home;
  testing::ScopedEnv env;
  fs::path script_path = home.root() / "helper-script.txt";
  fs::path record_path = home.root() / "helper-record.txt";
  std::mutex log_mutex;
  std::vector<LogRecord> log;
  // `prepared` is initialised by calling prepare(). Declaration order places it after home, env
  // and both paths but before `state`, so the config file and the hooks are in place when
  // SharedState is built.
  bool prepared = prepare();
  SharedState state;
  std::thread worker;
  // Set by the worker thread and read only after the join.
  bool worked = false;
};

// A script line that makes the helper emit a ready event; its fields reappear in the log line
// checked below.
constexpr const char* READY =
    R"(emit {"event": "ready", "build": "t1", "name_prefix": "TallyGlow-Zidez", )"
    R"("service_uuid": "6e400001-b5a3-f393-e0a9-e50e24dcca9e"})";

TEST_F(BleHelperTransport, ConnectedHelperGetsTheBindingSavedAndEverySettingInOrder) {
  script(
      {READY,
       R"(emit {"event": "connected", "name": "TallyGlow-Zidez-7", "address": "AA:BB:CC:DD:EE:07"})"});
  run_worker();
  // Four commands on stdin: the three settings followed by the state.
  ASSERT_TRUE(eventually([&] { return recorded("in ").size() >= 4; }));

  const Json snapshot = state.snapshot();
  EXPECT_EQ(snapshot["ble_supported"], true);
  EXPECT_EQ(snapshot["connected"], true);
  EXPECT_EQ(read_config()["ble_device_address"], "AA:BB:CC:DD:EE:07");
  EXPECT_EQ(read_config()["ble_device_name"], "TallyGlow-Zidez-7");
  const std::vector<std::string> expected = {R"({"line": "BRIGHTNESS:35", "action": "write"})",
                                             R"({"line": "BUZZER_VOLUME:100", "action": "write"})",
                                             R"({"line": "BUZZER:ON", "action": "write"})",
                                             R"({"line": "IDLE", "action": "write"})"};
  EXPECT_EQ(recorded("in "), expected);
  EXPECT_TRUE(logged("INFO",
                     "BLE helper ready: build=t1 prefix=TallyGlow-Zidez "
                     "service_uuid=6e400001-b5a3-f393-e0a9-e50e24dcca9e"));
  EXPECT_TRUE(logged("INFO", "Queued BLE buzzer enabled to helper: True"));
  EXPECT_TRUE(logged("INFO", "BLE helper connected to TallyGlow-Zidez-7 (AA:BB:CC:DD:EE:07)."));

  // Nothing was bound when it started: the command line ends with an empty address.
  const auto argv = common::parse_json(recorded("argv ").at(0)).value();
  const std::vector<std::string> tail(argv.end() - 6, argv.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"--name-prefix", "TallyGlow-Zidez", "--service-uuid",
                                            BLE_SERVICE_UUID, "--address", ""}));

  // Switching to serial ends the helper within a tick: it is told to stop and is gone.
  const long long pid = active_ble_helper()->child().pid();
  const auto switched = Clock::now();
  state.set_transport_mode("serial");
  worker.join();
  EXPECT_TRUE(worked);
  EXPECT_LT(Clock::now() - switched, std::chrono::seconds(2));
  EXPECT_EQ(active_ble_helper(), nullptr);
  // kill with signal 0 only tests whether the process can be signalled; a non-zero result shows it
  // is gone.
  EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0);
}

TEST_F(BleHelperTransport, DisconnectAndFatalEventsShowAMessageTheUserCanRead) {
  struct Case {
    Json event;
    std::string message;
    bool supported;
  };
  // Disconnect errors are trimmed and given a prefix, except the second case, whose text is kept
  // as given. Blank or missing errors fall back to a fixed message. Fatal events clear
  // ble_supported and log at ERROR, while disconnects keep it and log at WARNING.
  const Case cases[] = {
      {{{"event", "disconnected"}, {"error", " link timeout "}},
       "蓝牙连接已断开：link timeout",
       true},
      {{{"event", "disconnected"}, {"error", "蓝牙适配器已关闭"}}, "蓝牙适配器已关闭", true},
      {{{"event", "disconnected"}, {"error", "  "}}, "蓝牙连接已断开", true},
      {{{"event", "disconnected"}}, "蓝牙连接已断开", true},
      {{{"event", "fatal"}, {"message", "no adapter"}}, "蓝牙后台组件错误：no adapter", false},
      {{{"event", "fatal"}}, "蓝牙后台组件致命错误", false},
  };
  for (const auto& c : cases) {
    // Each case starts from supported and connected, so the event's effect on both is visible.
    state.mark_ble_supported(true);
    handle_ble_helper_event(state, {{"event", "connected"}, {"address", "AA:BB:CC:DD:EE:01"}});
    handle_ble_helper_event(state, c.event);
    const Json snapshot = state.snapshot();
    EXPECT_EQ(snapshot["connected"], false) << c.message;
    EXPECT_EQ(snapshot["last_error"], c.message);
    EXPECT_EQ(snapshot["ble_supported"], c.supported) << c.message;
    EXPECT_TRUE(logged(c.supported ? "WARNING" : "ERROR", c.message)) << c.message;
  }
}

TEST_F(BleHelperTransport, HelperThatExitsIsStartedAgainAfterThePause) {
  // The helper exits at once with code 3, and the worker must start it again.
  script({"exit 3"});
  run_worker(0.3);
  ASSERT_TRUE(eventually([&] { return recorded("argv ").size() >= 2; }));
  EXPECT_TRUE(logged("WARNING", "BLE helper exited with code 3."));
  const Json snapshot = state.snapshot();
  EXPECT_EQ(snapshot["last_error"], "蓝牙后台组件已退出（代码 3）。");
  EXPECT_EQ(snapshot["ble_supported"], false);
  const auto starts = log_times("BLE helper starting (hidden): ");
  ASSERT_GE(starts.size(), 2U);
  // Starts at least 300 ms apart show that the retry pause given to run_worker is honoured.
  EXPECT_GE(starts[1] - starts[0], std::chrono::milliseconds(300));
}

TEST_F(BleHelperTransport, ChoosingADeviceWhileTheHelperRunsTellsTheHelper) {
  // The script announces ready, blocks until a select action arrives, and then emits a rescan
  // event.
  script({READY, "wait_action select", "emit {\"event\": \"rescan\"}"});
  // Started directly, without the worker, so the test controls this helper and must stop it
  // itself.
  const auto helper = start_ble_helper(state);
  ASSERT_NE(helper, nullptr);
  EXPECT_EQ(active_ble_helper(), helper);
  state.set_device_candidates(Json::array({{{"kind", "ble"},
                                            {"id", "AA:BB:CC:DD:EE:02"},
                                            {"name", "灯 2"},
                                            {"address", "AA:BB:CC:DD:EE:02"},
                                            {"rssi", -50}}}),
                              BLE_SELECTION_MESSAGE);
  // Clears any pending rescan request, so the later false result shows the running helper got a
  // select command instead.
  state.consume_rescan_requested();

  save_ble_binding(state, "aa:bb:cc:dd:ee:02");
  ASSERT_TRUE(eventually([&] { return !recorded("in ").empty(); }));
  // The address is forwarded as the user typed it, in lower case, rather than as it was listed.
  EXPECT_EQ(recorded("in "),
            std::vector<std::string>{R"({"address": "aa:bb:cc:dd:ee:02", "action": "select"})"});
  EXPECT_TRUE(state.snapshot()["device_candidates"].empty());
  EXPECT_FALSE(state.consume_rescan_requested());
  EXPECT_EQ(read_config()["ble_device_name"], "灯 2");

  // Once it is gone the choice falls back to a new search.
  stop_ble_helper(helper);
  EXPECT_EQ(active_ble_helper(), nullptr);
  // With no helper active, binding asks for a rescan instead.
  save_ble_binding(state, "AA:BB:CC:DD:EE:03");
  EXPECT_TRUE(state.consume_rescan_requested());
}

TEST_F(BleHelperTransport, OutputThatIsNotAnEventIsLoggedAsAWarning) {
  // The script mixes plain text, a line with bare CRs and a blank line, text ending in an invalid
  // byte, stderr text with an invalid byte, an empty stderr line, a 70000-byte flood, text printed
  // after the flood, and finally ready.
  script({"print plain text", "print one\\rtwo\\r\\n\\nthree caf\xc3", "stderr oops \xff",
          "stderr ", "flood 70000", "print  tail of the flood", READY});
  run_worker();
  ASSERT_TRUE(eventually([&] { return state.snapshot()["ble_supported"] == true; }));
  // Invalid bytes reach the log as the replacement character, shown by the expected three-byte
  // sequence.
  ASSERT_TRUE(
      eventually([&] { return logged("WARNING", "BLE helper stderr: oops \xef\xbf\xbd"); }));
  for (const std::string text : {"plain text", "one", "two", "three caf\xef\xbf\xbd"}) {
    EXPECT_TRUE(logged("WARNING", "BLE helper non-json output: " + text)) << text;
  }
  // The text printed after the flood belongs to the dropped line, since it is never logged on its
  // own.
  EXPECT_TRUE(logged("WARNING", "BLE helper output line over 65536 bytes dropped."));
  EXPECT_FALSE(logged("WARNING", "BLE helper non-json output: tail of the flood"));
  std::lock_guard lock(log_mutex);
  // No record may exceed 1000 bytes, so the flood never reaches the log verbatim.
  for (const auto& record : log) EXPECT_LT(record.message.size(), 1000U);
}

// A helper that stops reading its input, or ignores being asked to end, must not hang the
// transport or outlive it; one that died must not take the service down with SIGPIPE.
TEST_F(BleHelperTransport, StalledOrDeadHelperNeverHangsTheService) {
  script({"ignore_term", "sleep 60000"});
  const auto helper = start_ble_helper(state);
  ASSERT_NE(helper, nullptr);
  const long long pid = helper->child().pid();
  const Json big_line = {{"line", std::string(3000, 'x')}};
  const auto started = Clock::now();
  bool failed = false;
  // A hundred writes of about 3 KB each, roughly 300 KB, exceed what a pipe usually buffers while
  // the helper never reads. One write must fail, and the five-second bound shows it fails rather
  // than blocks.
  for (int i = 0; i < 100 && !failed; ++i)
    failed = !write_helper_command(*helper, "write", big_line);
  EXPECT_TRUE(failed);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));

  stop_ble_helper(helper);
  EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0);
  // A write to a helper that has already been stopped fails as well.
  EXPECT_FALSE(write_helper_command(*helper, "write", big_line));

  // A helper that closed its input but lives on: the write fails, this process lives on.
  script({"close_stdin", "sleep 60000"});
  const auto deaf = start_ble_helper(state);
  ASSERT_NE(deaf, nullptr);
  // Two argv records, the first helper's and this one's, show the new helper has started.
  ASSERT_TRUE(eventually([&] { return recorded("argv ").size() == 2; }));
  // Polled because the helper closes its stdin only after starting. After that the write reports a
  // broken pipe in the log and returns false, rather than ending this process.
  EXPECT_TRUE(eventually([&] { return !write_helper_command(*deaf, "rescan"); }));
  EXPECT_TRUE(logged("WARNING", "BLE helper stdin write failed: Broken pipe"));
  stop_ble_helper(deaf);
}

}  // namespace
}  // namespace tallyglow::service
