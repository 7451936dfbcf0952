#include "service/config_file.hpp"

#include <system_error>

#include "common/atomic_file.hpp"
#include "common/clock.hpp"
#include "platform/paths.hpp"

namespace tallyglow::service {
namespace fs = std::filesystem;

namespace {
// The parsed object, or nullopt when the file is present but damaged. A missing file is {}.
std::optional<Json> read_object(const fs::path& path, bool& present) {
  std::error_code ec;
  present = fs::exists(fs::symlink_status(path, ec));
  if (!present) return Json::object();
  try {
    auto parsed = common::parse_json(common::read_file(path));
    if (parsed && parsed->is_object()) return parsed;
  } catch (const common::FileError&) {
  }
  return std::nullopt;
}

void keep_damaged_file_aside(const fs::path& path) {
  const fs::path aside = path.string() + ".corrupt-" + common::file_timestamp(common::system_now());
  std::error_code ec;
  fs::rename(path, aside, ec);
}
}  // namespace

fs::path config_path() {
  return platform::paths().config_path;
}

Json read_config() {
  bool present = false;
  auto object = read_object(config_path(), present);
  return object ? *object : Json::object();
}

std::string config_text(const Json& config) {
  return common::to_indented_json(config) + "\n";
}

void save_config(const Json& config) {
  platform::ensure_dirs();
  common::write_file_atomically(config_path(), config_text(config));
}

std::mutex& config_lock() {
  static std::mutex lock;
  return lock;
}

void update_config(const std::function<void(Json&)>& change) {
  std::lock_guard guard(config_lock());
  const fs::path path = config_path();
  bool present = false;
  auto object = read_object(path, present);
  if (!object) {
    keep_damaged_file_aside(path);
    object = Json::object();
  }
  change(*object);
  save_config(*object);
}

}  // namespace tallyglow::service
