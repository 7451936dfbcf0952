// The control panel's online update, end to end: a local HTTPS update server, the fixed install
// of a temporary home, and the real Linux updater script.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/file_digest.hpp"
#include "common/http_client.hpp"
#include "manager/instance_locks.hpp"
#include "manager/start_lock.hpp"
#include "support/child_process.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"
#include "support/update_fixture.hpp"

namespace tallyglow::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::Json;

common::HttpResult post(const std::string& path) {
  return common::http_request("POST", "http://127.0.0.1:18793" + path, {}, "", 90.0);
}

Json progress() {
  const auto reply = common::http_request("GET", "http://127.0.0.1:18793/api/update/progress", {}, "", 10.0);
  return common::parse_json(reply.body).value_or(Json());
}

// Every process whose executable is `exe` (also after it was replaced on disk).
std::vector<pid_t> processes_of(const fs::path& exe) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    const std::string target = fs::read_symlink(entry.path() / "exe", ec).string();
    if (!ec && (target == exe.string() || target == exe.string() + " (deleted)"))
      found.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return found;
}

class UpdateInstallTest : public ::testing::Test {
 protected:
  UpdateInstallTest() {
    write_text(ports, "[]");
    // The updater opens the new control panel in a browser; here that only leaves a mark.
    write_text(bin / "xdg-open", "#!/bin/sh\necho \"$@\" >> \"" + (home.root() / "opened").string() + "\"\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    // The new release: this build without its debug sections (a tenth of the size) and a few
    // bytes appended, so it runs and differs from the installed copy.
    const fs::path stripped = home.root() / "pkg";
    EXPECT_EQ(run_process({"/usr/bin/objcopy", "--strip-debug", app_path(), stripped.string()}, home.env())
                  .exit_code,
              0);
    package = read_text(stripped) + "\nrelease v9.0.0\n";
    server.put("pkg", package);
    write_text(stripped, package);
    digest = app::sha256_file(stripped);
  }
  ~UpdateInstallTest() override {
    for (const pid_t pid : processes_of(installed)) ::kill(pid, SIGKILL);
  }

  common::Env env() const {
    common::Env e = home.env();
    e["TALLYGLOW_SERIAL_PORTS_FILE"] = ports.string();
    e["SSL_CERT_FILE"] = server.ca_file().string();
    e["TMPDIR"] = server.temp_dir().string();
    e["TALLYGLOW_UPDATE_MANIFEST_URL"] = server.url("/latest.json");
    e["PATH"] = bin.string() + ":" + e["PATH"];
    return e;
  }
  Json manifest(const std::string& url, const std::string& sha256, const Json& size) const {
    return Json{{"version", "v9.0.0"}, {"linux", {{"url", url}, {"sha256", sha256}, {"size", size}}}};
  }
  void publish(const Json& latest) const { server.put("latest.json", latest.dump()); }
  // The panel, with the light service started from the fixed install.
  std::unique_ptr<ChildProcess> start_panel() {
    auto panel = std::make_unique<ChildProcess>(std::vector<std::string>{app_path(), "ui", "--no-browser"},
                                                env(), home.root() / "panel");
    EXPECT_TRUE(eventually([] { return manager::port_is_listening("127.0.0.1", 18793, 0.3); }))
        << panel->err();
    EXPECT_EQ(post("/api/service/start").status, 200);
    EXPECT_TRUE(eventually([] { return manager::service_is_running(); }));
    return panel;
  }

  TempHome home;
  fs::path ports = home.root() / "ports.json";
  fs::path bin = home.root() / "bin";
  fs::path installed = home.paths().install_dir / "TallyGlow-Zidez";
  UpdateServer server;
  std::string package;
  std::string digest;
};

TEST_F(UpdateInstallTest, RefusedUpdatesLeaveTheInstalledVersionRunning) {
  auto panel = start_panel();
  ASSERT_TRUE(fs::exists(installed));
  const std::string before = app::sha256_file(installed);
  const Json size = package.size();
  const Json no_linux = {{"version", "v9.0.0"}, {"windows", {{"url", server.url("/pkg")}, {"sha256", digest}}}};
  const struct {
    Json latest;        // the manifest, null when there is none
    std::string error;  // part of the progress record's text
  } cases[] = {
      {manifest(server.url("/pkg"), std::string(64, 'b'), size), "更新包校验失败：期望 " + std::string(64, 'b')},
      {manifest(server.url("/pkg"), "", size), "Linux 更新包必须提供 sha256 校验值。"},
      {manifest(server.url("/pkg"), digest, "1k"), "更新包 size 必须是整数。"},
      {manifest(server.url("/to-http/pkg"), digest, size), "redirect from https to http refused"},
      {manifest(server.url("/pkg", true), digest, size), "无法连接更新服务器："},
      {manifest(server.url("/short/pkg"), digest, size), "reading the reply"},
      {manifest(server.url("/status/500"), digest, size), "更新服务器返回错误：HTTP 500"},
      {no_linux, "更新清单缺少 Linux 更新包。"},
      {nullptr, "更新服务器没有找到 latest.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.latest.dump());
    if (c.latest.is_null()) server.remove("latest.json");
    else publish(c.latest);
    const auto reply = post("/api/update/install");
    const Json record = progress();
    EXPECT_EQ(record["phase"], "failed") << record;
    EXPECT_NE(record.value("error", "").find(c.error), std::string::npos) << record;
    EXPECT_NE(reply.status, 200) << reply.body;
    if (c.error.starts_with("更新包校验失败")) {  // refused after the whole download
      EXPECT_EQ(record["received"], package.size());
      EXPECT_EQ(record["total"], package.size());
    }
    EXPECT_EQ(app::sha256_file(installed), before);
    EXPECT_TRUE(manager::service_is_running());
    EXPECT_FALSE(panel->wait(0ms).has_value());
  }
  EXPECT_TRUE(fs::is_empty(server.temp_dir() / "TallyGlowZidezUpdate"));
}

TEST_F(UpdateInstallTest, InstallReplacesTheFixedInstallAndStartsTheNewVersion) {
  auto panel = start_panel();
  publish(manifest(server.url("/pkg"), digest, package.size()));
  const auto reply = post("/api/update/install");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json record = common::parse_json(reply.body).value_or(Json());
  EXPECT_EQ(record["restarting"], true);
  EXPECT_EQ(record["sha256"], digest);
  // The panel hands over to the updater and ends; the updater swaps the executable and starts the
  // new light service and control panel from it.
  EXPECT_EQ(panel->wait(10s), 0);
  const fs::path log = server.temp_dir() / "TallyGlowZidezUpdate" / "update-linux.log";
  ASSERT_TRUE(eventually([&] { return read_text(log).find("updated UI launched") != std::string::npos; },
                         60s))
      << read_text(log);
  EXPECT_EQ(app::sha256_file(installed), digest);
  EXPECT_FALSE(fs::exists(installed.string() + ".previous"));
  EXPECT_TRUE(manager::service_is_running());
  EXPECT_TRUE(eventually([] { return manager::port_is_listening("127.0.0.1", 18793, 0.3); }));
  EXPECT_GE(processes_of(installed).size(), 2u);
}

}  // namespace
}  // namespace tallyglow::testing
