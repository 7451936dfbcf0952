// The hook sender as an AI tool runs it: always "{}" and exit 0, the state at the light within
// milliseconds, and exactly one background service start however many hooks fire at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "common/http_client.hpp"
#include "manager/start_lock.hpp"
#include "support/child_process.hpp"
#include "support/light_simulator.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"

namespace tallyglow::testing {
namespace {
using namespace std::chrono_literals;

class SendTest : public ::testing::Test {
 protected:
  TempHome home;
  LightSimulator light{home.root() / "light"};
  std::unique_ptr<ChildProcess> service;

  common::Env env() const {
    common::Env e = home.env();
    e["TALLYGLOW_SERIAL_PORTS_FILE"] = light.ports_file().string();
    return e;
  }
  static bool healthy() { return manager::service_is_running(); }
  void start_service() {
    service = std::make_unique<ChildProcess>(
        std::vector<std::string>{app_path(), "service", "--background"}, env(),
        home.root() / "service");
    ASSERT_TRUE(eventually(healthy));
    ASSERT_TRUE(light.wait_for_lines(4, 20s));
  }
  std::string app_log() const { return read_text(home.paths().app_log_path); }
  // Stops whatever service a send started in the background.
  void TearDown() override {
    try {
      common::request_json("http://127.0.0.1:18792/shutdown", common::Json::object(), "POST", 1.0);
    } catch (const std::exception&) {
    }
    eventually([] { return !healthy(); }, 10s);
  }
};

TEST_F(SendTest, NoStateMeansNoRequest) {
  const auto result = run_app({"send"}, env());
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "{}\n");
  EXPECT_NE(app_log().find("Send mode ignored missing state. pid="), std::string::npos);
  EXPECT_EQ(app_log().find("Async"), std::string::npos);
}

TEST_F(SendTest, StateReachesTheLight) {
  start_service();
  const auto result = run_app({"send", "busy", "--source", "Claude-Code"}, env());
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "{}\n");
  ASSERT_TRUE(light.wait_for_line("BUSY", 20s));
  const std::string log = app_log();
  EXPECT_NE(log.find("state=busy source=claude_code origin=explicit"), std::string::npos) << log;
  EXPECT_NE(log.find("Send mode succeeded. pid="), std::string::npos);
  EXPECT_NE(log.find("accepted=BUSY\n"), std::string::npos);
  EXPECT_EQ(log.find("Fixed install"), std::string::npos);  // nothing extra on the hook's path
}

TEST_F(SendTest, RejectedStateIsDeferredQuietly) {
  start_service();
  const auto result = run_app({"send", "FOO", "--source", "codex"}, env());
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "{}\n");
  const std::string log = app_log();
  EXPECT_NE(log.find("Send mode deferred because service is not ready. pid="), std::string::npos)
      << log;
  EXPECT_NE(log.find("Async service start skipped; service already healthy."), std::string::npos)
      << log;
}

TEST_F(SendTest, ClosedStandardOutputStillExitsZero) {
  start_service();
  // The shell closes the sender's standard output before it writes the reply.
  const auto result = run_process(
      {"/bin/sh", "-c", "\"$0\" send IDLE --source codex >&-; echo rc=$?", app_path()}, env());
  EXPECT_EQ(result.out, "rc=0\n");
}

TEST_F(SendTest, StateWithALineBreakForgesNoRecord) {
  start_service();
  const auto result = run_app(
      {"send", "BUSY\n2026-12-16 09:00:00,000 [INFO] EVENT source=codex state=ERROR"}, env());
  EXPECT_EQ(result.out, "{}\n");
  std::istringstream lines(app_log());
  const std::regex record(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[INFO\] .*)");
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_match(line, record)) << line;
  }
  EXPECT_NE(app_log().find("state=BUSY\\n2026-12-16 09:00:00,000 [INFO] EVENT"), std::string::npos)
      << app_log();
}

TEST_F(SendTest, DownServiceIsStartedOnceInTheBackground) {
  const auto result = run_app({"send", "THINKING", "--source", "codex"}, env());
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "{}\n");
  const std::string log = app_log();
  EXPECT_NE(log.find("Send mode rejected. pid="), std::string::npos) << log;
  EXPECT_NE(log.find("error=service not running"), std::string::npos);
  EXPECT_NE(log.find("Send mode triggered async service start after rejection."),
            std::string::npos);
  EXPECT_TRUE(eventually(healthy)) << app_log();
}

TEST_F(SendTest, TwentyHooksAtOnceStartExactlyOneService) {
  std::vector<std::thread> hooks;
  std::vector<ProcessResult> results(20);
  for (size_t i = 0; i < results.size(); ++i) {
    hooks.emplace_back([&, i] {
      results[i] = run_app({"send", "BUSY", "--source", "cursor"}, env());
    });
  }
  for (auto& hook : hooks) hook.join();
  for (const auto& result : results) {
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "{}\n");
  }
  ASSERT_TRUE(eventually(healthy)) << app_log();
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(home.paths().start_lock_path); }));
  const std::string log = app_log();
  const auto first = log.find("Async service process spawned.");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("Async service process spawned.", first + 1), std::string::npos) << log;
  const std::string service_log = read_text(home.paths().service_log_path);
  size_t started = 0;
  for (size_t at = service_log.find("TallyGlow Serial Service starting."); at != std::string::npos;
       at = service_log.find("TallyGlow Serial Service starting.", at + 1)) {
    ++started;
  }
  EXPECT_EQ(started, 1u) << service_log;
}

}  // namespace
}  // namespace tallyglow::testing
