#pragma once
// config.json: the one per-user settings file that every role of the program shares.
//
// Reading is tolerant: a missing, unreadable or malformed file (or one whose top level is not an
// object) reads as an empty object. Only regular files are read (a FIFO never blocks a reader). Writing replaces the whole file atomically in the indented
// style, keeping member order and every key the program does not know.
#include <filesystem>
#include <functional>
#include <mutex>

#include "common/json.hpp"

namespace tallyglow::service {

using common::Json;

// The configuration file's path (the configuration directory joined with "config.json").
std::filesystem::path config_path();

// The parsed file, or an empty object. Never fails.
Json read_config();
// The service manager's name for the same reading.
inline Json load_config() {
  return read_config();
}

// Creates the configuration, log and run directories, then writes `config` as the whole file.
// Throws common::FileError (or std::filesystem::filesystem_error) on a file-system failure.
void save_config(const Json& config);

// The text written for `config`: indented style plus one final line feed.
std::string config_text(const Json& config);

// The per-process lock around every read-modify-write of the file (not re-entrant). It may be
// taken while the shared-state lock is held, never the other way round.
std::mutex& config_lock();

// One read-modify-write under the config lock: reads the file, lets `change` edit the object,
// writes it back. A file that cannot be opened or read fails the change with common::FileError
// and stays as it is. Content that was read whole but is damaged (not JSON, not an object) is
// kept as "config.json.corrupt-YYYYMMDD-HHMMSS" beside the new file, so a hand-edit mistake never
// silently costs the user every other setting; when the new file cannot be written, the damaged
// one stays in place.
void update_config(const std::function<void(Json&)>& change);

}  // namespace tallyglow::service
