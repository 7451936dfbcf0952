// The update check and download against a local HTTPS server with its own certificate authority.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "app/file_digest.hpp"
#include "app/update_check.hpp"
#include "app/update_download.hpp"
#include "common/http_client.hpp"
#include "common/text.hpp"
#include "platform/paths.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "support/update_fixture.hpp"

namespace tallyglow::app {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::UpdateServer;

// 1 MiB and one byte: the download and the digest both cross a block boundary.
const std::string PACKAGE(1024 * 1024 + 1, 'a');
// Digest of PACKAGE as lower-case hex. The Download test also offers it upper-cased and expects
// this form back.
const std::string PACKAGE_SHA = "4a3f0c0c213adea174f9a3d4c13177315b588bdb2e9c1012d3d0bf0453ca0f6a";

// Each triple is what normalize_version must read. One leading v or V and the blanks around parts
// are dropped. A part that is not a number, or overflows, counts as 0, and missing parts are 0. A
// fourth part and a pre-release suffix are ignored, and "vv1.2.3" shows that only one v is
// stripped.
TEST(UpdateVersions, NormalizeVersion) {
  const std::vector<std::pair<std::string, std::array<long long, 3>>> cases = {
      {"v1.1.4", {1, 1, 4}},         {"1.2", {1, 2, 0}},     {"2.0.0-beta.1", {2, 0, 0}},
      {"1.2.3.4", {1, 2, 3}},        {"", {0, 0, 0}},        {"1.x.3", {1, 0, 3}},
      {" V3. 4 .5 ", {3, 4, 5}},     {"1. +2 .3", {1, 2, 3}}, {"1.99999999999999999999.3", {1, 0, 3}},
      {"vv1.2.3", {0, 2, 3}},
  };
  for (const auto& [text, triple] : cases) EXPECT_EQ(normalize_version(text), triple) << text;
  // numeric, not text, comparison; pre-release suffixes are ignored
  EXPECT_GT(normalize_version("1.1.10"), normalize_version("v1.1.9"));
  // Both read as {1,2,0}, so a release candidate is not newer than its release.
  EXPECT_FALSE(normalize_version("1.2.0-rc1") > normalize_version("1.2.0"));
}

// A 404 names the missing manifest, and other statuses give a generic message with the code. An
// HttpError marked unreachable gets a cannot-connect prefix. Any other exception's text passes
// through unchanged.
TEST(UpdateVersions, ErrorMessages) {
  const std::vector<std::pair<std::exception_ptr, std::string>> cases = {
      {std::make_exception_ptr(common::HttpError("HTTP Error 404", 404)),
       "更新服务器没有找到 latest.json，请确认文件已上传到正确目录。"},
      {std::make_exception_ptr(common::HttpError("HTTP Error 500", 500)),
       "更新服务器返回错误：HTTP 500"},
      {std::make_exception_ptr(common::HttpError("host:443: connection refused", 0, true)),
       "无法连接更新服务器：host:443: connection refused"},
      {std::make_exception_ptr(common::HttpError("reading the reply failed: timed out")),
       "reading the reply failed: timed out"},
      {std::make_exception_ptr(std::runtime_error("更新清单缺少 version。")), "更新清单缺少 version。"},
  };
  for (const auto& [error, text] : cases) {
    try {
      // Rethrowing hands update_error_message each error through a std::exception reference, as a
      // caller catching it would.
      std::rethrow_exception(error);
    } catch (const std::exception& caught) {
      EXPECT_EQ(update_error_message(caught), text);
    }
  }
}

TEST(UpdateVersions, ManifestUrlSources) {
  const Json config = {{"update_manifest_url", "https://config.test/latest.json"}};
  // A non-empty TALLYGLOW_UPDATE_MANIFEST_URL wins. An empty one falls back to the config's
  // update_manifest_url, and with neither the built-in default is used.
  EXPECT_EQ(update_manifest_url({{"TALLYGLOW_UPDATE_MANIFEST_URL", "https://env.test/l.json"}}, config),
            "https://env.test/l.json");
  EXPECT_EQ(update_manifest_url({{"TALLYGLOW_UPDATE_MANIFEST_URL", ""}}, config),
            "https://config.test/latest.json");
  EXPECT_EQ(update_manifest_url({}, Json::object()), DEFAULT_UPDATE_MANIFEST_URL);
  EXPECT_TRUE(std::string(DEFAULT_UPDATE_MANIFEST_URL).ends_with("/v1-exe-json/latest.json"));
}

TEST(UpdateVersions, ManifestRecordPerPlatform) {
  const Json top_level = {{"version", "v1.2.0"}, {"url", "https://x.test/p.exe"}, {"sha256", "AB"}};
  // Without a windows object, the top-level url and sha256 are used for Windows. The digest is
  // lower-cased, a missing size becomes null and missing notes become an empty array.
  const Json windows = read_update_manifest(top_level, "u", "windows");
  EXPECT_EQ(windows["package"], (Json{{"url", "https://x.test/p.exe"}, {"sha256", "ab"}, {"size", nullptr}}));
  EXPECT_EQ(windows["notes"], Json::array());
  EXPECT_TRUE(windows["update_available"]);
  // A numeric version is turned into text, "yes" counts as mandatory, and a size given as a string
  // is kept as that string.
  const Json full = {{"version", 1.5},
                     {"mandatory", "yes"},
                     {"notes", {"a"}},
                     {"linux", {{"url", "https://x.test/p"}, {"sha256", "CD"}, {"size", "7"}}}};
  const Json linux = read_update_manifest(full, "u", "linux");
  EXPECT_EQ(linux["latest_version"], "1.5");
  EXPECT_TRUE(linux["mandatory"]);
  EXPECT_EQ(linux["notes"], (Json{"a"}));
  EXPECT_EQ(linux["package"]["size"], "7");
  EXPECT_EQ(linux["package"]["sha256"], "cd");

  // Each refusal throws std::runtime_error with exactly this text. The causes are no package
  // object for Linux or macOS, an unknown platform, a blank version, a Windows manifest without
  // url, a blank or missing digest, or a manifest that is not an object.
  const std::vector<std::tuple<Json, std::string, std::string>> refused = {
      {top_level, "linux", "更新清单缺少 Linux 更新包。请发布 linux.url、linux.sha256 和 linux.size。"},
      {top_level, "macos", "更新清单缺少 macOS 更新包。请发布 macos.url、macos.sha256 和 macos.size。"},
      {top_level, "freebsd", "当前平台暂不支持在线更新。"},
      {{{"version", " "}}, "windows", "更新清单缺少 version。"},
      {{{"version", "1"}}, "windows", "更新清单缺少 windows 更新包下载地址。"},
      {{{"version", "1"}, {"linux", {{"url", "https://x.test/p"}, {"sha256", ""}}}}, "linux",
       "Linux 更新包必须提供 sha256 校验值。"},
      // a package without a digest is refused on Windows too
      {{{"version", "1"}, {"url", "https://x.test/p"}}, "windows", "Windows 更新包必须提供 sha256 校验值。"},
      {Json::array(), "linux", "更新清单必须是 JSON 对象。"},
  };
  for (const auto& [manifest, platform, text] : refused) {
    try {
      read_update_manifest(manifest, "u", platform);
      // Reached only when read_update_manifest accepted a manifest it must refuse.
      ADD_FAILURE() << "accepted: " << manifest.dump();
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), text);
    }
  }
}

TEST(UpdateVersions, Sha256File) {
  testing::TempHome home;
  testing::write_text(home.root() / "big", PACKAGE);
  testing::write_text(home.root() / "empty", "");
  EXPECT_EQ(sha256_file(home.root() / "big"), PACKAGE_SHA);
  EXPECT_EQ(sha256_file(home.root() / "empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A missing file must throw rather than yield a digest.
  EXPECT_THROW(sha256_file(home.root() / "missing"), std::runtime_error);
}

// Builds a manifest whose only package is under linux, the platform the server checks report.
Json linux_manifest(const std::string& version, const Json& package) {
  return Json{{"version", version}, {"notes", Json::array()}, {"linux", package}};
}

// The check against the fixture server, from the manifest address given in the environment.
TEST(UpdateServerTest, Check) {
  testing::TempHome home;
  UpdateServer server;
  const Json package = {{"url", server.url("/pkg")}, {"sha256", PACKAGE_SHA}, {"size", 5}};
  server.put("newer.json", linux_manifest("v1.2.0", package).dump());
  server.put("same.json", linux_manifest(platform::APP_VERSION, package).dump());
  server.put("pre.json", linux_manifest("v1.1.4-rc.2", package).dump());
  // nolinux has only top-level fields, blank has a blank digest, broken is cut-off JSON, and huge
  // is an array padded past 2 MiB. huge must fail with a "the reply from" error rather than be
  // parsed.
  server.put("nolinux.json", Json{{"version", "v2.0.0"}, {"url", server.url("/pkg")}}.dump());
  server.put("blank.json", linux_manifest("v2.0.0", {{"url", server.url("/pkg")}, {"sha256", " "}}).dump());
  server.put("broken.json", "{\"version\": ");
  server.put("huge.json", "[" + std::string(2 * 1024 * 1024, ' ') + "]");

  struct Case {
    std::string url;
    std::string latest;  // the expected version, or "" when the check fails
    bool available = false;
    std::string error;   // update_error_message of the failure (a prefix when it ends with "…")
  };
  // Five redirects are followed and a sixth is refused. A redirect from https to http, a plain
  // http address and a certificate for another host (the true second argument of url) each fail.
  const std::vector<Case> cases = {
      {server.url("/newer.json"), "v1.2.0", true, ""},
      {server.url("/same.json"), platform::APP_VERSION, false, ""},
      {server.url("/pre.json"), "v1.1.4-rc.2", false, ""},
      {server.url("/redirect/5/newer.json"), "v1.2.0", true, ""},
      {server.url("/redirect/6/newer.json"), "", false, "too many redirects…"},
      {server.url("/missing.json"), "", false,
       "更新服务器没有找到 latest.json，请确认文件已上传到正确目录。"},
      {server.url("/status/500"), "", false, "更新服务器返回错误：HTTP 500"},
      {server.url("/nolinux.json"), "", false,
       "更新清单缺少 Linux 更新包。请发布 linux.url、linux.sha256 和 linux.size。"},
      {server.url("/blank.json"), "", false, "Linux 更新包必须提供 sha256 校验值。"},
      {server.url("/broken.json"), "", false, "更新清单不是有效的 JSON：…"},
      {server.url("/huge.json"), "", false, "the reply from…"},
      {server.url("/to-http/newer.json"), "", false, "redirect from https to http refused…"},
      {server.url("/newer.json", true), "", false, "无法连接更新服务器：localhost:…"},
      {"http://updates.test/latest.json", "", false, "refused to fetch without https…"},
  };
  // One ScopedEnv holds the variable for every case, and each set replaces the previous address.
  ScopedEnv env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    env.set("TALLYGLOW_UPDATE_MANIFEST_URL", c.url);
    try {
      const Json record = fetch_update_manifest(5.0);
      // A case that expects an error must not succeed; the record is dumped to show what came
      // back.
      ASSERT_TRUE(c.error.empty()) << record.dump();
      EXPECT_EQ(record["latest_version"], c.latest);
      EXPECT_EQ(record["update_available"], c.available);
      EXPECT_EQ(record["manifest_url"], c.url);
      EXPECT_EQ(record["platform"], "linux");
    } catch (const std::exception& error) {
      const std::string message = update_error_message(error);
      const std::string ellipsis = "…";
      // A trailing ellipsis marks a fragment. Its bytes are cut off using its size(), since it is
      // several bytes in UTF-8, and the rest must appear in the message.
      if (c.error.ends_with(ellipsis)) {
        EXPECT_TRUE(message.starts_with(c.error.substr(0, c.error.size() - ellipsis.size())) ||
                    message.find(c.error.substr(0, c.error.size() - ellipsis.size())) !=
                        std::string::npos)
            << message;
      } else {
        EXPECT_EQ(message, c.error);
      }
    }
  }
  // the certificate for another host is refused for its name, not for its issuer
  env.set("TALLYGLOW_UPDATE_MANIFEST_URL", server.url("/newer.json", true));
  try {
    fetch_update_manifest(5.0);
    FAIL() << "a certificate for another host was accepted";
  } catch (const common::HttpError& error) {
    EXPECT_TRUE(error.unreachable());
    EXPECT_NE(std::string(error.what()).find("hostname mismatch"), std::string::npos) << error.what();
  }
  // the sample address is never asked
  env.set("TALLYGLOW_UPDATE_MANIFEST_URL", "https://updates.example.com/v1-exe-json/latest.json");
  // The sample example.com address counts as not configured, so a record comes back instead of an
  // exception.
  const Json not_configured = fetch_update_manifest(5.0);
  EXPECT_EQ(not_configured["configured"], false);
  EXPECT_EQ(not_configured["error"], "尚未配置更新服务器地址。");
}

TEST(UpdateServerTest, SilentServerTimesOut) {
  testing::TempHome home;
  UpdateServer server;
  ScopedEnv env;
  // A listener that never accepts: the connection is made by the kernel, the TLS handshake
  // never answered.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port asks the kernel for a free one, which getsockname then reads back into
  // address.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  env.set("TALLYGLOW_UPDATE_MANIFEST_URL",
          "https://localhost:" + std::to_string(ntohs(address.sin_port)) + "/latest.json");
  try {
    // With a 1.0 timeout the fetch must give up and report the host as unreachable instead of
    // hanging.
    fetch_update_manifest(1.0);
    ADD_FAILURE() << "a silent listener answered";
  } catch (const common::HttpError& error) {
    EXPECT_TRUE(error.unreachable()) << error.what();
  }
  ::close(listener);
  // The fixture's /stall path must make both the fetch and the download throw HttpError.
  env.set("TALLYGLOW_UPDATE_MANIFEST_URL", server.url("/stall"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(fetch_update_manifest(1.0), common::HttpError);
  const Json package = {{"url", server.url("/stall")}, {"sha256", PACKAGE_SHA}, {"size", 100}};
  EXPECT_THROW(download_update_package(package, 1.0), common::HttpError);
  // Both timeouts together must end well within ten seconds, and the failed download must leave
  // nothing in the update directory.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(fs::is_empty(server.temp_dir() / "TallyGlowZidezUpdate"));
}

// Each case downloads from the fixture into temp_dir/TallyGlowZidezUpdate. It checks either the
// returned path and digest, or the failure text and an empty directory.
TEST(UpdateServerTest, Download) {
  UpdateServer server;
  server.put("pkg", PACKAGE);
  const fs::path dir = server.temp_dir() / "TallyGlowZidezUpdate";
  const std::string upper = common::to_upper(PACKAGE_SHA);
  const auto size = static_cast<std::uint64_t>(PACKAGE.size());
  struct Case {
    std::string path;
    Json sha256;
    Json size;
    std::string error;  // "" when the download succeeds; else the start of the failure text
  };
  // The digest is accepted in upper case. The size may be a number, a numeric string, null, an
  // empty string or a fraction such as size + 0.7, here reached through two redirects. A size of
  // "1k" or -1 is refused as not an integer. A wrong size or digest names the expected and actual
  // values, and a blank or null digest is refused as missing.
  const std::vector<Case> cases = {
      {"/pkg", upper, size, ""},
      {"/pkg", PACKAGE_SHA, std::to_string(size), ""},
      {"/pkg", PACKAGE_SHA, nullptr, ""},
      {"/pkg", PACKAGE_SHA, "", ""},
      {"/redirect/2/pkg", PACKAGE_SHA, static_cast<double>(size) + 0.7, ""},
      {"/pkg", PACKAGE_SHA, "1k", "更新包 size 必须是整数。"},
      {"/pkg", PACKAGE_SHA, -1, "更新包 size 必须是整数。"},
      {"/pkg", PACKAGE_SHA, 1024,
       "更新包大小校验失败：期望 1024，实际 " + std::to_string(size) + "。"},
      {"/pkg", PACKAGE_SHA, size + 1, "更新包大小校验失败：期望 " + std::to_string(size + 1)},
      {"/pkg", std::string(64, '0'), size, "更新包校验失败：期望 " + std::string(64, '0') + "，实际 " + PACKAGE_SHA},
      {"/pkg", " ", size, "更新包缺少 sha256 校验值"},
      {"/pkg", nullptr, size, "更新包缺少 sha256 校验值"},
      {"/short/pkg", PACKAGE_SHA, nullptr, "reading the reply"},
      {"/status/500", PACKAGE_SHA, size, "HTTP Error 500"},
      {"/to-http/pkg", PACKAGE_SHA, size, "redirect from https to http refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.size.dump());
    // an earlier package is replaced, or removed when this download fails
    testing::write_text(dir / "TallyGlow-Zidez.update", "old package");
    const Json package = {{"url", server.url(c.path)}, {"sha256", c.sha256}, {"size", c.size}};
    try {
      const auto [path, digest] = download_update_package(package, 5.0);
      EXPECT_TRUE(c.error.empty());
      // The package always lands under the fixed name TallyGlow-Zidez.update. The returned digest
      // is the lower-case one, whatever case the manifest used.
      EXPECT_EQ(path, dir / "TallyGlow-Zidez.update");
      EXPECT_EQ(digest, PACKAGE_SHA);
      EXPECT_TRUE(testing::read_text(path) == PACKAGE);
    } catch (const std::exception& error) {
      // A failure passes only where the case expected one and the text begins with its fragment.
      EXPECT_TRUE(std::string(error.what()).starts_with(c.error) && !c.error.empty()) << error.what();
      EXPECT_TRUE(fs::is_empty(dir)) << "a failed download left a file behind";
    }
  }
  // After all cases, the update directory must be open to its owner alone (0700).
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
}

}  // namespace
}  // namespace tallyglow::app
