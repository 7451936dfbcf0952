#include "hooks/hook_files.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "common/atomic_file.hpp"
#include "common/text.hpp"
#include "hooks/hook_command.hpp"
#include "hooks/hook_lists.hpp"

namespace tallyglow::hooks {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// Whether `path` exists; throws HookError when it exists but is not a regular file (a directory,
// a pipe or a device would otherwise be read, copied or replaced).
bool existing_regular_file(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (!fs::exists(status)) return false;
  if (!fs::is_regular_file(status)) {
    throw HookError("refusing to use " + path.string() + ": it is not a regular file");
  }
  return true;
}

// Throws HookError when the existing file at `path` is read-only: no write permission bit is set
// (which even an administrator's write would ignore), or this user may not write it.
void refuse_read_only(const fs::path& path) {
  std::error_code ec;
  const fs::perms perms = fs::status(path, ec).permissions();
  constexpr fs::perms ANY_WRITE =
      fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  bool read_only = !ec && (perms & ANY_WRITE) == fs::perms::none;
#if !defined(_WIN32)
  read_only = read_only || ::access(path.c_str(), W_OK) != 0;
#endif
  if (read_only) {
    throw HookError("refusing to change " + path.string() +
                    ": the file is read-only; make it writable and try again");
  }
}

// How many backup copies of one file are kept: every install and uninstall makes one.
constexpr size_t KEPT_BACKUPS = 5;
constexpr std::string_view BACKUP_INFIX = ".tallyglow-backup-";

// Whether `name` is a backup copy's name for the file named `file_name`: the infix, then exactly
// YYYYMMDD-HHMMSS.
bool is_backup_name(std::string_view name, const std::string& file_name) {
  const std::string prefix = file_name + std::string(BACKUP_INFIX);
  if (!name.starts_with(prefix)) return false;
  const std::string_view stamp = name.substr(prefix.size());
  if (stamp.size() != 15) return false;
  for (size_t i = 0; i < stamp.size(); ++i) {
    const bool digit = stamp[i] >= '0' && stamp[i] <= '9';
    if (i == 8 ? stamp[i] != '-' : !digit) return false;
  }
  return true;
}

// Removes the oldest backup copies of `path` beyond the newest KEPT_BACKUPS: regular files named
// like ours only, never a link, a directory or a name of another pattern. The time stamp in the
// name orders them (a copy keeps the file's own times). A copy that cannot be removed stays.
void prune_backups(const fs::path& path) {
  const std::string file_name = path.filename().string();
  std::vector<fs::path> backups;
  std::error_code ec;
  for (auto it = fs::directory_iterator(path.parent_path(), ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code status_ec;
    if (!it->is_regular_file(status_ec) || it->is_symlink(status_ec)) continue;
    if (is_backup_name(it->path().filename().string(), file_name)) backups.push_back(it->path());
  }
  if (backups.size() <= KEPT_BACKUPS) return;
  std::sort(backups.begin(), backups.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() > b.filename().string();
  });
  for (size_t i = KEPT_BACKUPS; i < backups.size(); ++i) {
    std::error_code remove_ec;
    fs::remove(backups[i], remove_ec);
  }
}

// How long a temporary file of an interrupted write may sit beside a tool file before it counts
// as left behind.
constexpr auto STALE_TEMPORARY_AGE = std::chrono::minutes(1);

bool hook_related(const std::string& key) {
  const std::string lower = common::to_lower(key);
  for (const char* word : {"hook", "event", "command", "status"}) {
    if (common::contains(lower, word)) return true;
  }
  return false;
}

}  // namespace

std::string timestamp(const common::Clock& clock) {
  return common::file_timestamp(clock());
}

Json read_json_strict(const fs::path& path) {
  if (!existing_regular_file(path)) return Json::object();
  std::string text;
  try {
    text = common::read_file(path);
  } catch (const common::FileError& error) {
    throw HookError(error.what());
  }
  std::string_view body(text);
  if (body.starts_with(BYTE_ORDER_MARK)) body.remove_prefix(BYTE_ORDER_MARK.size());
  std::string error;
  auto parsed = common::parse_json(body, &error);
  if (!parsed) throw HookError(error);
  return std::move(*parsed);
}

std::string tool_file_text(const Json& value) {
  return common::to_indented_json(value) + "\n";
}

void write_json(const fs::path& path, const Json& value) {
  write_tool_file(path, tool_file_text(value));
}

void write_tool_file(const fs::path& path, std::string_view text) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  common::remove_stale_temporaries(path, STALE_TEMPORARY_AGE);
  common::write_file_keeping_links(path, text);
}

std::string backup_file(const fs::path& path, const common::Clock& clock) {
  if (!existing_regular_file(path)) return "";
  refuse_read_only(path);
  const fs::path backup = path.parent_path() /
                          (path.filename().string() + std::string(BACKUP_INFIX) + timestamp(clock));
  copy_file_with_times(path, backup);
  prune_backups(path);
  return backup.string();
}

Json scan_json_file(const fs::path& path) {
  Json record = {{"path", path.string()},
                 {"exists", false},
                 {"parse_ok", false},
                 {"top_level_keys", Json::array()},
                 {"hook_related_keys", Json::array()},
                 {"contains_tallyglow", false},
                 {"error", ""}};
  std::error_code ec;
  record["exists"] = fs::exists(path, ec);
  if (!record["exists"].get<bool>()) return record;
  try {
    const Json document = read_json_strict(path);
    record["parse_ok"] = true;
    record["contains_tallyglow"] = any_tallyglow_command(document);
    if (document.is_object()) {
      for (const auto& [key, value] : document.items()) {
        record["top_level_keys"].push_back(key);
        if (hook_related(key)) record["hook_related_keys"].push_back(key);
      }
    }
  } catch (const std::exception& error) {
    record["error"] = error.what();
  }
  return record;
}

}  // namespace tallyglow::hooks
