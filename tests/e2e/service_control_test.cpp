// Starting and stopping the light service: the start, stop and restart commands of the real
// executable, and the starters in-process against a private network namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "manager/instance_locks.hpp"
#include "manager/service_control.hpp"
#include "manager/start_lock.hpp"
#include "support/child_process.hpp"
#include "support/process.hpp"
#include "support/raw_connection.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace tallyglow::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::Json;

class ServiceControlTest : public ::testing::Test {
 protected:
  ServiceControlTest() { write_text(ports, "[]"); }
  // A service started by a command is no child of the test: end it through its PID file.
  ~ServiceControlTest() override {
    const auto pid = manager::read_pid_file(home.paths().pid_path).pid;
    if (pid && *pid > 0) ::kill(static_cast<pid_t>(*pid), SIGKILL);
  }

  common::Env env() const {
    common::Env e = home.env();
    e["TALLYGLOW_SERIAL_PORTS_FILE"] = ports.string();  // no serial port at all
    return e;
  }
  // Services launched in-process inherit this process's environment: point it at the temp home
  // for this test only.
  void use_env_in_process() {
    for (const auto& [name, value] : env()) process_env.set(name, value);
  }
  std::string app_log() const { return read_text(home.paths().app_log_path); }
  bool logged(const std::string& line) const { return app_log().find(line) != std::string::npos; }
  static bool healthy() { return manager::service_is_running(); }
  fs::path installed_exe() const { return home.paths().install_dir / "TallyGlow-Zidez"; }

  TempHome home;
  fs::path ports = home.root() / "ports.json";
  ScopedEnv process_env;
};

ino_t inode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

TEST_F(ServiceControlTest, StartStopAndRestartCommands) {
  const std::string current = fs::canonical(app_path()).string();
  const std::string target = installed_exe().string();
  ASSERT_EQ(run_app({"start"}, env()).exit_code, 0) << app_log();
  EXPECT_TRUE(healthy());
  EXPECT_FALSE(fs::exists(home.paths().start_lock_path));
  EXPECT_TRUE(
      logged("[INFO] Fixed install EXE updated. current=" + current + " target=" + target + "\n"));
  EXPECT_TRUE(logged("[INFO] Starting service process. command=['" + target +
                     "', 'service', '--background'] cwd=" + home.paths().install_dir.string() +
                     "\n"));
  EXPECT_TRUE(logged("[INFO] Service process is healthy after start.\n"));
  const std::string first_pid = read_text(home.paths().pid_path);

  // A second start while the service runs from the fixed install: the running copy is left alone.
  const ino_t installed_inode = inode_of(installed_exe());
  EXPECT_EQ(run_app({"start"}, env()).exit_code, 0);
  EXPECT_TRUE(logged("[INFO] Fixed install copy skipped because service is running. current=" +
                     current + " target=" + target + "\n"));
  EXPECT_TRUE(logged("[INFO] Service start skipped; service already healthy.\n"));
  EXPECT_EQ(inode_of(installed_exe()), installed_inode);

  EXPECT_EQ(run_app({"restart"}, env()).exit_code, 0) << app_log();
  EXPECT_TRUE(healthy());
  EXPECT_NE(read_text(home.paths().pid_path), first_pid);

  EXPECT_EQ(run_app({"stop"}, env()).exit_code, 0);
  EXPECT_FALSE(healthy());
  EXPECT_EQ(run_app({"stop"}, env()).exit_code, 0);  // nothing left to stop

  EXPECT_EQ(run_app({"restart"}, env()).exit_code, 0) << app_log();
  EXPECT_TRUE(healthy());
}

TEST_F(ServiceControlTest, StartFailuresNameTheirCauseAndReleaseTheLock) {
  const fs::path missing = home.root() / "missing" / "TallyGlow-Zidez";
  const fs::path script = home.root() / "service.bat";
  write_text(script, "@echo off\n");
  const struct {
    Json command;
    bool async;
    std::string error;
    std::string log;
  } cases[] = {
      {Json::array({missing.string(), "service"}), false, "服务程序不存在：" + missing.string(),
       "[INFO] Service start failed: executable missing. exe=" + missing.string() + " command=['" +
           missing.string() + "', 'service']\n"},
      {Json::array({missing.string(), "service"}), true, "服务程序不存在：" + missing.string(),
       "[INFO] Async service start failed: executable missing. exe=" + missing.string()},
      {Json::array({script.string(), "service"}), false, "服务进程启动被阻止。",
       "[INFO] [WARN] Blocked cmd/bat invocation. source=start_service_process args=['" +
           script.string() + "', 'service']\n"},
      {Json::array({script.string(), "service"}), true, "服务进程启动被阻止。",
       "[INFO] [WARN] Blocked cmd/bat invocation. source=trigger_service_start_process args=['" +
           script.string() + "', 'service']\n"},
      {Json::array(), false, "配置中缺少 service_command。",
       "[INFO] Service start failed: missing service_command. config={\"service_command\": [], "
       "\"install_dir\": \""},
      {Json::array({"/bin/sh", "-c", "exit 7"}), false, "服务进程提前退出，退出码 7。",
       "[INFO] Service process exited before healthy. child_pid="},
  };
  for (const auto& c : cases) {
    const Json record = {{"service_command", c.command}, {"install_dir", home.root().string()}};
    const bool started = c.async ? manager::trigger_service_start_process(record)
                                 : manager::start_service_process(record);
    EXPECT_FALSE(started) << c.error;
    EXPECT_EQ(manager::last_start_error(), c.error);
    EXPECT_TRUE(logged(c.log)) << c.log << "\n" << app_log();
    EXPECT_FALSE(fs::exists(home.paths().start_lock_path)) << c.error;
  }
}

TEST_F(ServiceControlTest, AsyncStartLeavesTheLockToTheNewService) {
  use_env_in_process();
  // A "service" that never answers keeps the lock: later async starters give up at once.
  const fs::path sleeper_pid = home.root() / "sleeper.pid";
  const Json sleeper = {
      {"service_command",
       {"/bin/sh", "-c", "echo $$ > " + sleeper_pid.string() + "; exec sleep 60"}}};
  EXPECT_TRUE(manager::trigger_service_start_process(sleeper));
  EXPECT_TRUE(fs::exists(home.paths().start_lock_path));
  EXPECT_FALSE(manager::trigger_service_start_process(sleeper));
  EXPECT_TRUE(logged("[INFO] Async service start skipped; another starter is active.\n"));
  EXPECT_TRUE(eventually([&] { return !read_text(sleeper_pid).empty(); }));
  ::kill(std::stoi(read_text(sleeper_pid)), SIGKILL);

  // The real service deletes the lock once its endpoint answers.
  manager::release_start_lock();
  const Json service = {{"service_command", {app_path(), "service", "--background"}},
                        {"install_dir", home.root().string()}};
  EXPECT_TRUE(manager::trigger_service_start_process(service));
  EXPECT_TRUE(logged("[INFO] Async service process spawned. child_pid="));
  EXPECT_TRUE(eventually([] { return healthy(); }));
  EXPECT_TRUE(eventually([&] { return !fs::exists(home.paths().start_lock_path); }));
  EXPECT_EQ(manager::last_start_error(), "");
}

// Idle connections neither delay a stop nor the next start: the stopped service lets go of its
// port, lock and PID file at once, and a restart right after finds the way clear.
TEST_F(ServiceControlTest, StopWithIdleConnectionsOpenThenRestart) {
  ASSERT_EQ(run_app({"start"}, env()).exit_code, 0) << app_log();
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<RawConnection>(18792));
    ASSERT_TRUE(idle.back()->connected());
  }
  idle[0]->send("GET /health HTTP/1.1\r\n");  // half a request
  EXPECT_EQ(run_app({"stop"}, env()).exit_code, 0);
  // it ended and left nothing behind
  EXPECT_TRUE(eventually([&] { return !fs::exists(home.paths().pid_path); }));
  EXPECT_NE(read_text(home.paths().service_log_path).find("TallyGlow Serial Service stopped."),
            std::string::npos);
  for (const auto& connection : idle) EXPECT_TRUE(connection->closed_by_peer());

  EXPECT_EQ(run_app({"restart"}, env()).exit_code, 0) << app_log();
  EXPECT_TRUE(healthy());
}

// A program squatting on the service's port that answers with something else than the light
// service's 200 does not pass for a running service.
TEST_F(ServiceControlTest, SquatterAnsweringARedirectIsNoService) {
  const char* squatter = R"(
import http.server
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(302)
        self.send_header("Location", "/")
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"{}")
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", 18792), Handler).serve_forever()
)";
  ChildProcess squat({"/usr/bin/python3", "-c", squatter}, env(), home.root() / "squat");
  ASSERT_TRUE(eventually([] {
    RawConnection probe(18792);
    return probe.connected();
  }));
  EXPECT_FALSE(healthy());
  EXPECT_EQ(run_app({"service", "--background"}, env()).exit_code, 0);
  const std::string service_log = read_text(home.paths().service_log_path);
  EXPECT_EQ(service_log.find("already running"), std::string::npos) << service_log;
  EXPECT_NE(service_log.find("Local status endpoint bind failed on 127.0.0.1:18792"),
            std::string::npos)
      << service_log;
}

// A stand-in service that answers every request with JSON and ignores /shutdown.
constexpr const char* kDeafService = R"(
import http.server
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b'{"ok": true}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_POST = do_GET
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", 18792), Handler).serve_forever()
)";

TEST_F(ServiceControlTest, StopKillsAServiceThatIgnoresShutdownByItsPid) {
  ChildProcess deaf({"/usr/bin/python3", "-c", kDeafService}, env(), home.root() / "deaf");
  ASSERT_TRUE(eventually([] { return healthy(); })) << deaf.err();

  // A PID file naming a process group (a negative id) never leads to a signal.
  ChildProcess bystander({"/usr/bin/setsid", "/bin/sleep", "60"}, env(), home.root() / "by");
  ASSERT_TRUE(eventually([&] { return ::getpgid(bystander.pid()) == bystander.pid(); }));
  write_text(home.paths().pid_path, "-" + std::to_string(bystander.pid()));
  EXPECT_EQ(run_app({"stop"}, env()).exit_code, 1);
  EXPECT_EQ(bystander.wait(0ms), std::nullopt);
  EXPECT_EQ(deaf.wait(0ms), std::nullopt);

  write_text(home.paths().pid_path, std::to_string(deaf.pid()) + "\n");
  EXPECT_EQ(run_app({"stop"}, env()).exit_code, 0);
  EXPECT_EQ(deaf.wait(20s), 128 + SIGTERM);
  EXPECT_FALSE(healthy());
}

}  // namespace
}  // namespace tallyglow::testing
