#pragma once
// Reading, writing and backing up the AI tools' JSON files, which belong to other programs and to
// the user. Every change follows one order: read, check, back up, change, write; a file that does
// not parse, or is not a regular file, is neither copied nor changed.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/json.hpp"

namespace tallyglow::hooks {

using common::Json;

// The local time as YYYYMMDD-HHMMSS.
std::string timestamp(const common::Clock& clock = common::system_clock());

// The parsed file: an empty object when it does not exist; otherwise UTF-8 text, a leading
// byte-order mark skipped, parsed as strict JSON. Throws HookError with the parser's message for
// an empty or malformed file, and for a path that exists but is not a regular file.
Json read_json_strict(const std::filesystem::path& path);

// The exact text written for a tool file: the indented style (two blanks, non-ASCII as UTF-8)
// followed by one line feed.
std::string tool_file_text(const Json& value);

// Writes `value` as `path`'s whole content (missing directories are created). The file is replaced
// atomically, except that a file with several hard links is rewritten in place so every link sees
// the change; a symbolic link is written through to its target and stays a link; the permission
// bits are kept; a path that is not a regular file is refused (common::FileError). Temporary files
// that an interrupted earlier write left beside the file are removed first.
void write_json(const std::filesystem::path& path, const Json& value);

// Writes `text` as `path`'s whole content, as write_json does: missing directories are created,
// links are kept and temporaries of interrupted writes removed.
void write_tool_file(const std::filesystem::path& path, std::string_view text);

// Copies the file, with its permission bits and times, to "<name>.tallyglow-backup-<timestamp>"
// beside it and returns that path as text; "" when the file does not exist. A second copy in the
// same second replaces the first. Only the 5 newest copies of the file are kept: older files
// named exactly so are removed, nothing else. A read-only file is refused (HookError) before
// anything is copied: it is the last check before a change.
std::string backup_file(const std::filesystem::path& path,
                        const common::Clock& clock = common::system_clock());

// Copies a regular file with its permission bits and its access and modification times,
// replacing `to`.
void copy_file_with_times(const std::filesystem::path& from, const std::filesystem::path& to);

// The file scan record: {"path", "exists", "parse_ok", "top_level_keys", "hook_related_keys",
// "contains_tallyglow", "error"}. Never fails.
Json scan_json_file(const std::filesystem::path& path);

}  // namespace tallyglow::hooks
