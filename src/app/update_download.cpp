/*
 * Streams an update package into a private temporary directory, checking the announced size and
 * the server's length as bytes arrive, and renames the finished file onto its fixed name only
 * after its SHA-256 matches. update_directory and update_package_name fix where the file lands, so
 * each download first removes the previous package.
 */
#include "app/update_download.hpp"

#include <cmath>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "app/file_digest.hpp"
#include "common/http_client.hpp"
#include "common/http_server.hpp"
#include "common/text.hpp"
#include "platform/paths.hpp"
#include "platform/private_dir.hpp"

namespace tallyglow::app {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t WRITE_BLOCK = 1024 * 1024;
// Without an announced size a package larger than this is refused (the executable is a few MiB).
constexpr std::uint64_t MAX_UNANNOUNCED_SIZE = 1024ULL * 1024 * 1024;

const char* const SIZE_NOT_WHOLE = "更新包 size 必须是整数。";

std::string size_mismatch(std::uint64_t expected, std::uint64_t actual) {
  return "更新包大小校验失败：期望 " + std::to_string(expected) + "，实际 " +
         std::to_string(actual) + "。";
}

// The announced size: nullopt when absent, null or ""; throws for anything not a whole number.
std::optional<std::uint64_t> announced_size(const common::Json& size) {
  // Worked cases: 5000, 5000.9 and " 5000 " all give 5000. The values -1, "5e3", "-5" and a
  // 19-digit string all throw, as does a boolean or an object.
  if (size.is_null() || (size.is_string() && size.get<std::string>().empty())) return std::nullopt;
  if (size.is_number_unsigned()) return size.get<std::uint64_t>();
  if (size.is_number_integer()) {
    if (size.get<long long>() >= 0) return static_cast<std::uint64_t>(size.get<long long>());
  } else if (size.is_number_float()) {
    const double value = std::trunc(size.get<double>());
    if (value >= 0 && value < 9.0e18) return static_cast<std::uint64_t>(value);
  } else if (size.is_string()) {
    const std::string text = common::trim(size.get<std::string>());
    // The 18-digit cap keeps the value below 10^18, so stoull cannot overflow.
    if (!text.empty() && text.size() <= 18 &&
        text.find_first_not_of("0123456789") == std::string::npos) {
      return std::stoull(text);
    }
  }
  throw std::runtime_error(SIZE_NOT_WHOLE);
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

std::string text_member(const common::Json& package, const char* name) {
  if (!package.is_object()) return "";
  const auto found = package.find(name);
  return found != package.end() && found->is_string() ? found->get<std::string>() : "";
}

}  // namespace

fs::path update_directory() {
  const fs::path dir = fs::temp_directory_path() / "TallyGlowZidezUpdate";
  platform::ensure_private_directory(dir);
  return dir;
}

std::string update_package_name(const std::string& platform) {
  if (platform == "windows") return "TallyGlow-Zidez.update.exe";
  if (platform == "macos") return "TallyGlow-Zidez.update.zip";
  return "TallyGlow-Zidez.update";
}

std::pair<fs::path, std::string> download_update_package(const common::Json& package,
                                                         double timeout_seconds,
                                                         const DownloadObserver& observer) {
  const std::string url = common::trim(text_member(package, "url"));
  const std::string expected = common::to_lower(common::trim(text_member(package, "sha256")));
  // A new download replaces the previous package, also when it is refused before it starts.
  const fs::path dir = update_directory();
  const fs::path target = dir / update_package_name(platform::current_platform());
  // The partial file sits in the target's own directory, so the final rename never crosses
  // directories.
  const fs::path partial = dir / (update_package_name(platform::current_platform()) + ".part");
  remove_quietly(target);
  remove_quietly(partial);
  if (url.empty()) throw std::runtime_error("更新包缺少下载地址。");
  // Nothing unverifiable is ever put where the installer takes its package.
  if (expected.empty()) throw std::runtime_error("更新包缺少 sha256 校验值，已拒绝下载。");
  // A missing "size" member reads as null, meaning no announcement; a malformed one throws before
  // any connection is made.
  const std::optional<std::uint64_t> size =
      announced_size(package.is_object() && package.contains("size") ? package["size"]
                                                                     : common::Json());
  try {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("无法写入更新包：" + partial.string());
    std::string pending;
    std::uint64_t received = 0;
    // Starts as the announced size, or as 0 until begin learns the server's length.
    std::uint64_t total = size.value_or(0);
    const auto flush = [&] {
      out.write(pending.data(), static_cast<std::streamsize>(pending.size()));
      if (!out) throw std::runtime_error("写入更新包失败：" + partial.string());
      pending.clear();
    };
    common::BodySink sink;
    // Runs before any body arrives. An announced size must equal the length passed here exactly;
    // without an announcement, that length becomes the reported total, capped at 1 GiB.
    sink.begin = [&](std::optional<std::uint64_t> length) {
      if (size && length && *length != *size) throw std::runtime_error(size_mismatch(*size, *length));
      if (!size && length && *length > MAX_UNANNOUNCED_SIZE)
        throw std::runtime_error("更新包过大：" + std::to_string(*length) + " 字节。");
      if (!size && length) total = *length;
      if (observer.bytes) observer.bytes(0, total);
    };
    // received counts bytes as they arrive, before they are written, so the caps act on what came
    // in rather than on what reached the disk.
    sink.write = [&](std::string_view piece) {
      received += piece.size();
      // More than announced is refused at once rather than after filling the disk.
      if (size && received > *size) throw std::runtime_error(size_mismatch(*size, received));
      if (!size && received > MAX_UNANNOUNCED_SIZE)
        throw std::runtime_error("更新包过大：超过 " + std::to_string(MAX_UNANNOUNCED_SIZE) + " 字节。");
      pending.append(piece);
      // Writes go out in 1 MiB blocks; the tail left in pending is written by the flush after the
      // status check.
      if (pending.size() >= WRITE_BLOCK) flush();
      if (observer.bytes) observer.bytes(received, total);
    };
    common::FetchOptions options;
    options.headers = {{"Cache-Control", "no-cache"}};
    options.timeout_seconds = timeout_seconds;
    const common::HttpResult reply = common::fetch_url(url, options, &sink);
    // On a non-2xx status nothing more is flushed, and the catch below removes the partial file.
    if (reply.status < 200 || reply.status >= 300) {
      throw common::HttpError(
          "HTTP Error " + std::to_string(reply.status) + ": " + common::http_reason(reply.status),
          reply.status);
    }
    flush();
    // close is checked on its own because buffered bytes can fail to reach the file only at this
    // point.
    out.close();
    if (!out) throw std::runtime_error("写入更新包失败：" + partial.string());
    // A body shorter than announced is caught only here, since write catches only a body that
    // grows too long.
    if (size && received != *size) throw std::runtime_error(size_mismatch(*size, received));
    if (observer.verifying) observer.verifying();
    const std::string actual = sha256_file(partial);
    if (actual != expected)
      throw std::runtime_error("更新包校验失败：期望 " + expected + "，实际 " + actual + "。");
    fs::rename(partial, target);
    return {target, actual};
  } catch (...) {
    remove_quietly(partial);
    throw;
  }
}

}  // namespace tallyglow::app
