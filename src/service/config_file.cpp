#include "service/config_file.hpp"

#include <cerrno>
#include <system_error>

#include "common/atomic_file.hpp"
#include "common/clock.hpp"
#include "platform/paths.hpp"

namespace tallyglow::service {
namespace fs = std::filesystem;

namespace {
// What reading the file gave: the object, or the mark that the content is damaged.
struct StoredConfig {
  Json object = Json::object();
  bool damaged = false;
};

// Reads the file. A missing file is {}; content that was read whole but is not JSON, or not an
// object, is damaged. A file that cannot be opened or read (no permission, no descriptor left, a
// FIFO or another non-regular file) throws common::FileError: that is no verdict on its content.
StoredConfig read_stored(const fs::path& path) {
  std::string text;
  try {
    text = common::read_file(path);
  } catch (const common::FileError& error) {
    if (error.error_number() == ENOENT || error.error_number() == ENOTDIR) return {};
    throw;
  }
  auto parsed = common::parse_json(text);
  if (parsed && parsed->is_object()) return {std::move(*parsed), false};
  return {Json::object(), true};
}

// Copies the damaged file to "config.json.corrupt-YYYYMMDD-HHMMSS" and returns the copy's path.
fs::path keep_damaged_copy(const fs::path& path) {
  const fs::path aside = path.string() + ".corrupt-" + common::file_timestamp(common::system_now());
  std::error_code ec;
  fs::copy_file(path, aside, fs::copy_options::overwrite_existing, ec);
  if (ec) throw common::FileError("cannot keep " + path.string() + " aside: " + ec.message());
  return aside;
}
}  // namespace

fs::path config_path() {
  return platform::paths().config_path;
}

Json read_config() {
  try {
    return read_stored(config_path()).object;
  } catch (const common::FileError&) {
    return Json::object();
  }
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
  StoredConfig stored = read_stored(path);  // a file that cannot be read fails here, untouched
  change(stored.object);
  if (!stored.damaged) {
    save_config(stored.object);
    return;
  }
  // The damaged content is kept aside only together with a new file: when the new one cannot be
  // written, the old one stays in place and no copy is left behind.
  platform::ensure_dirs();
  const fs::path aside = keep_damaged_copy(path);
  try {
    common::write_file_atomically(path, config_text(stored.object));
  } catch (...) {
    std::error_code ec;
    fs::remove(aside, ec);
    throw;
  }
}

}  // namespace tallyglow::service
