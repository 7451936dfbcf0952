// The hook sender as an AI tool runs it: always "{}" and exit 0, the state at the light within
// milliseconds, and exactly one background service start however many hooks fire at once.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "common/clock.hpp"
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

TEST_F(SendTest, BuddiesGetAReplyTheyKeepOutOfThePrompt) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"send", "THINKING", "--source", "codebuddy"}, "{\"suppressOutput\": true}\n"},
      {{"send", "IDLE", "--source=Work-Buddy"}, "{\"suppressOutput\": true}\n"},
      {{"send", "FOO", "--source", "workbuddy"}, "{\"suppressOutput\": true}\n"},  // refused
      {{"send", "IDLE", "--source", "qoder"}, "{}\n"},
  };
  start_service();
  for (const auto& [args, reply] : cases) {
    const auto result = run_app(args, env());
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, reply) << args.back();
  }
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

// Seconds since the epoch of a log record's local time stamp ("2026-12-16 09:00:00,123 ...").
double record_time(const std::string& record) {
  std::tm local{};
  int millis = 0;
  if (std::sscanf(record.c_str(), "%d-%d-%d %d:%d:%d,%d", &local.tm_year, &local.tm_mon,
                  &local.tm_mday, &local.tm_hour, &local.tm_min, &local.tm_sec, &millis) != 7) {
    return 0;
  }
  local.tm_year -= 1900;
  local.tm_mon -= 1;
  local.tm_isdst = -1;
  return static_cast<double>(std::mktime(&local)) + millis / 1000.0;
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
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
  const double returned_at = common::system_now();
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "{}\n");
  const std::string log = app_log();
  EXPECT_NE(log.find("Send mode rejected. pid="), std::string::npos) << log;
  EXPECT_NE(log.find("error=service not running"), std::string::npos);
  EXPECT_NE(log.find("Send mode triggered async service start after rejection."),
            std::string::npos);
  EXPECT_EQ(occurrences(log, "Async service process spawned."), 1u) << log;
  ASSERT_TRUE(eventually(healthy)) << app_log();
  // The hook did not wait: it had returned before the service it launched was listening.
  const std::string service_log = read_text(home.paths().service_log_path);
  const auto listening = service_log.find("[INFO] Local status endpoint listening at");
  ASSERT_NE(listening, std::string::npos) << service_log;
  const double listening_at =
      record_time(service_log.substr(service_log.rfind('\n', listening) + 1));
  EXPECT_LT(returned_at, listening_at + 0.001) << service_log;
}

// The hook never holds the AI tool up: not with the service down, and not when something on the
// service's port accepts the connection and never answers.
TEST_F(SendTest, HookReturnsWithinItsDeadlineWhateverThePort) {
  auto timed_send = [&] {
    const auto started = std::chrono::steady_clock::now();
    const auto result = run_app({"send", "BUSY", "--source", "codex"}, env());
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "{}\n");
    return std::chrono::steady_clock::now() - started;
  };
  EXPECT_LT(timed_send(), 2s);  // nothing listens: refused at once, start launched, done

  ASSERT_TRUE(eventually(healthy)) << app_log();  // the service that send started
  common::request_json("http://127.0.0.1:18792/shutdown", common::Json::object(), "POST", 2.0);
  ASSERT_TRUE(eventually([] { return !healthy(); }));

  // A listener whose backlog completes the connection but that never reads or answers.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  const int yes = 1;
  ::setsockopt(silent, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(18792);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_TRUE(eventually(
      [&] { return ::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0; }));
  ASSERT_EQ(::listen(silent, 16), 0);
  // The 3 s deadline, with room for the sanitizer build on a loaded machine; the hook used to
  // take 11 s here (a 5 s post and three 2 s probes), and forever against a dripping server.
  EXPECT_LT(timed_send(), 8s) << app_log();
  EXPECT_NE(app_log().find("Send mode deferred because service is not ready."), std::string::npos)
      << app_log();
  // The service that send launched finds the port taken and gives up; only then is the port
  // freed, so it cannot linger into the next test.
  EXPECT_TRUE(eventually([&] {
    return read_text(home.paths().service_log_path).find("Local status endpoint bind failed") !=
           std::string::npos;
  }));
  ::close(silent);
}

// The hook that finds the service down leaves its state behind, and the light shows it once the
// service it started is up: the first prompt of the day is not lost.
TEST_F(SendTest, FirstStateIsShownOnceTheServiceIsUp) {
  const auto result = run_app({"send", "THINKING", "--source", "codex"}, env());
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "{}\n");
  ASSERT_TRUE(eventually(healthy)) << app_log();
  ASSERT_TRUE(light.wait_for_line("THINKING", 20s));
  const std::string service_log = read_text(home.paths().service_log_path);
  EXPECT_NE(service_log.find("EVENT source=codex state=THINKING"), std::string::npos)
      << service_log;
  EXPECT_NE(service_log.find("Applied state recorded while the service was down: state=THINKING "
                             "source=codex age="),
            std::string::npos)
      << service_log;
  EXPECT_FALSE(std::filesystem::exists(home.paths().run_dir / "pending_state.json"));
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
