// The control panel's update check against a local HTTPS update server.
#include <gtest/gtest.h>
#include <signal.h>

#include "common/http_client.hpp"
#include "manager/instance_locks.hpp"
#include "platform/paths.hpp"
#include "support/child_process.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"
#include "support/update_fixture.hpp"

namespace tallyglow::testing {
namespace {
using namespace std::chrono_literals;
using common::Json;

Json check() {
  const auto reply = common::http_request("GET", "http://127.0.0.1:18793/api/update/check", {}, "", 30.0);
  EXPECT_EQ(reply.status, 200);
  return common::parse_json(reply.body).value_or(Json());
}

TEST(UpdateCheckRoute, ReportsTheNewerVersionAndFailuresAsRecords) {
  TempHome home;
  UpdateServer server;
  server.put("latest.json",
             Json{{"version", "v9.0.0"},
                  {"notes", {"faster"}},
                  {"linux", {{"url", server.url("/pkg")}, {"sha256", std::string(64, 'A')}, {"size", 3}}}}
                 .dump());
  common::Env env = home.env();
  env["SSL_CERT_FILE"] = server.ca_file().string();
  env["TMPDIR"] = server.temp_dir().string();
  env["TALLYGLOW_UPDATE_MANIFEST_URL"] = server.url("/latest.json");
  ChildProcess panel({app_path(), "ui", "--no-browser"}, env, home.root() / "panel");
  ASSERT_TRUE(eventually([] { return manager::port_is_listening("127.0.0.1", 18793, 0.3); }))
      << panel.err();

  const Json record = check();
  EXPECT_EQ(record["ok"], true) << record;
  EXPECT_EQ(record["latest_version"], "v9.0.0");
  EXPECT_EQ(record["update_available"], true);
  EXPECT_EQ(record["notes"], Json{"faster"});
  EXPECT_EQ(record["package"]["sha256"], std::string(64, 'a'));

  server.remove("latest.json");
  EXPECT_EQ(check(), (Json{{"ok", false},
                           {"current_version", platform::APP_VERSION},
                           {"error", "更新服务器没有找到 latest.json，请确认文件已上传到正确目录。"}}));
  panel.signal(SIGTERM);
  EXPECT_EQ(panel.wait(5s), 0);
}

}  // namespace
}  // namespace tallyglow::testing
