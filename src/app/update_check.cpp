/*
 * Finds the update manifest address, fetches the manifest over HTTP and turns it into a check
 * record for the current platform, comparing its version with the built-in one.
 * fetch_update_manifest chains update_manifest_url, fetch_url, parse_json and
 * read_update_manifest, and failures surface as exceptions. update_check_reply catches every one
 * of them and maps it through update_error_message into a single failed record.
 */
#include "app/update_check.hpp"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "common/http_client.hpp"
#include "common/text.hpp"
#include "platform/paths.hpp"
#include "service/config_file.hpp"

#ifndef TALLYGLOW_UPDATE_SERVER
// When the build does not define the server, the sample domain is used, and fetch_update_manifest
// then answers with the not-configured record instead of fetching.
#define TALLYGLOW_UPDATE_SERVER "updates.example.com"
#endif

namespace tallyglow::app {

const char* const DEFAULT_UPDATE_MANIFEST_URL =
    "https://" TALLYGLOW_UPDATE_SERVER "/v1-exe-json/latest.json";

namespace {

// The sample configuration's placeholder domain: such an address was never set up.
constexpr const char* PLACEHOLDER_DOMAIN = "example.com";

// A number comes back in its JSON form, so a config value of 2 gives "2"; anything else gives "".
std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) return value.dump();
  return "";
}

// A shared static null stands in for a missing member or a non-object, so the returned reference
// stays valid after the call.
const Json& member_or_null(const Json& object, const char* name) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  const auto found = object.find(name);
  return found == object.end() ? null_value : *found;
}

bool truthy(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
  return false;
}

bool is_empty_value(const Json& value) {
  return value.is_null() || ((value.is_string() || value.is_array() || value.is_object()) &&
                             value.empty());
}

Json not_configured_record(const std::string& url) {
  return Json{{"ok", false},
              {"configured", false},
              {"current_version", platform::APP_VERSION},
              {"manifest_url", url},
              {"error", "尚未配置更新服务器地址。"}};
}

}  // namespace

// A blank or whitespace-only variable falls through to the config member, and a missing or blank
// member falls through to the built-in address.
std::string update_manifest_url(const common::Env& env, const Json& config) {
  const std::string from_env = common::trim(common::env_get(env, "TALLYGLOW_UPDATE_MANIFEST_URL"));
  if (!from_env.empty()) return from_env;
  const std::string from_config = common::trim(text_of(member_or_null(config, "update_manifest_url")));
  if (!from_config.empty()) return from_config;
  return DEFAULT_UPDATE_MANIFEST_URL;
}

std::string update_manifest_url() {
  return update_manifest_url(common::current_env(), service::read_config());
}

std::array<long long, 3> normalize_version(const std::string& text) {
  std::string version = common::to_lower(common::trim(text));
  if (common::starts_with(version, "v")) version.erase(0, 1);
  // Everything from the first '-' on is dropped, so "v1.2.3-rc1" becomes "1.2.3"; with no '-',
  // find gives npos and substr keeps the whole text.
  version = version.substr(0, version.find('-'));
  std::array<long long, 3> triple{0, 0, 0};
  const auto parts = common::split(version, '.');
  for (size_t i = 0; i < parts.size() && i < triple.size(); ++i) {
    const std::string part = common::trim(parts[i]);
    if (part.empty()) continue;
    char* end = nullptr;
    errno = 0;
    const long long number = std::strtoll(part.c_str(), &end, 10);
    // A whole signed decimal number only ("1x", "0x10" and overflowing digits count as 0).
    const bool digits_only = part.find_first_not_of("+-0123456789") == std::string::npos;
    // A leading '+' is accepted ("+3" gives 3); a '-' cannot reach here, since everything from the
    // first one was cut above.
    if (digits_only && end && *end == '\0' && errno == 0) triple[i] = number;
  }
  return triple;
}

Json read_update_manifest(const Json& manifest, const std::string& manifest_url,
                          const std::string& platform) {
  if (!manifest.is_object()) throw std::runtime_error("更新清单必须是 JSON 对象。");
  const std::string latest = common::trim(text_of(member_or_null(manifest, "version")));
  if (latest.empty()) throw std::runtime_error("更新清单缺少 version。");

  // Linux and macOS need their own package object. A Windows manifest may instead keep url, sha256
  // and size at its top level, and the manifest itself is then read as the package.
  const Json* package = nullptr;
  if (platform == "linux") {
    package = &member_or_null(manifest, "linux");
    if (!package->is_object())
      throw std::runtime_error(
          "更新清单缺少 Linux 更新包。请发布 linux.url、linux.sha256 和 linux.size。");
  } else if (platform == "macos") {
    package = &member_or_null(manifest, "macos");
    if (!package->is_object())
      throw std::runtime_error(
          "更新清单缺少 macOS 更新包。请发布 macos.url、macos.sha256 和 macos.size。");
  } else if (platform == "windows") {
    package = &member_or_null(manifest, "windows");
    if (!package->is_object()) package = &manifest;
  } else {
    throw std::runtime_error("当前平台暂不支持在线更新。");
  }

  const std::string url = common::trim(text_of(member_or_null(*package, "url")));
  if (url.empty()) throw std::runtime_error("更新清单缺少 " + platform + " 更新包下载地址。");
  // Lower-cased so it compares equal to the lower-case hex digest computed after the download.
  const std::string digest =
      common::to_lower(common::trim(text_of(member_or_null(*package, "sha256"))));
  // A package that cannot be verified is never installed, on any platform.
  if (digest.empty()) {
    const std::string name =
        platform == "linux" ? "Linux" : platform == "macos" ? "macOS" : "Windows";
    throw std::runtime_error(name + " 更新包必须提供 sha256 校验值。");
  }
  const auto notes = member_or_null(manifest, "notes");
  // std::array compares lexicographically, so "1.10.0" as {1, 10, 0} is newer than "1.9.9" as {1,
  // 9, 9}, though it sorts lower as text.
  return Json{
      {"ok", true},
      {"configured", true},
      {"current_version", platform::APP_VERSION},
      {"manifest_url", manifest_url},
      {"latest_version", latest},
      {"update_available", normalize_version(latest) > normalize_version(platform::APP_VERSION)},
      {"mandatory", truthy(member_or_null(manifest, "mandatory"))},
      {"notes", is_empty_value(notes) ? Json::array() : notes},
      {"platform", platform},
      {"package", Json{{"url", url}, {"sha256", digest}, {"size", member_or_null(*package, "size")}}}};
}

Json fetch_update_manifest(double timeout_seconds) {
  const std::string url = update_manifest_url();
  // Any address whose lower-cased text contains the sample domain counts as unconfigured, whether
  // it came from the environment, the config or the build.
  if (common::contains(common::to_lower(url), PLACEHOLDER_DOMAIN)) return not_configured_record(url);
  common::FetchOptions options;
  options.headers = {{"Cache-Control", "no-cache"}};
  options.timeout_seconds = timeout_seconds;
  // A manifest is a few kilobytes; anything near this is not one.
  options.max_body = 1024 * 1024;
  const common::HttpResult reply = common::fetch_url(url, options);
  // Only 2xx bodies are parsed; any other status becomes an HttpError carrying that status, which
  // update_error_message turns into its HTTP texts.
  if (reply.status < 200 || reply.status >= 300)
    throw common::HttpError("HTTP Error " + std::to_string(reply.status), reply.status);
  std::string parse_error;
  const auto manifest = common::parse_json(reply.body, &parse_error);
  if (!manifest) throw std::runtime_error("更新清单不是有效的 JSON：" + parse_error);
  return read_update_manifest(*manifest, url, platform::current_platform());
}

std::string update_error_message(const std::exception& error) {
  // The order matters: 404 gets its own text, any other non-zero status gets the generic HTTP
  // text, and only status 0 marked unreachable gets the connection text. Every other error falls
  // back to its own what().
  if (const auto* http = dynamic_cast<const common::HttpError*>(&error)) {
    if (http->status() == 404) return "更新服务器没有找到 latest.json，请确认文件已上传到正确目录。";
    if (http->status() != 0) return "更新服务器返回错误：HTTP " + std::to_string(http->status());
    if (http->unreachable()) return std::string("无法连接更新服务器：") + http->what();
  }
  return error.what();
}

Json update_check_reply() {
  const auto failed = [](const std::string& text) {
    return Json{{"ok", false}, {"current_version", platform::APP_VERSION}, {"error", text}};
  };
  try {
    return fetch_update_manifest();
  } catch (const std::exception& error) {
    return failed(update_error_message(error));
  } catch (...) {
    return failed("检查更新失败。");
  }
}

}  // namespace tallyglow::app
