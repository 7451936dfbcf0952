#pragma once
// Replacing a file so that no reader ever sees it half written.
//
// The new content goes to a temporary file in the same directory, is flushed to disk and renamed
// over the target. A target reached through a symbolic link is written through to the link's
// final target (the link stays a link); an existing file keeps its permission bits (new files get
// 0644 less the umask); a path that exists but is not a regular file is refused.
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tallyglow::common {

class FileError : public std::runtime_error {
 public:
  explicit FileError(const std::string& message, int error_number = 0)
      : std::runtime_error(message), error_number_(error_number) {}
  // The system's errno value behind the failure, 0 when there is none.
  int error_number() const noexcept { return error_number_; }

 private:
  int error_number_;
};

// Writes `content` as the whole new content of `path`. Throws FileError on any failure, leaving
// the old file as it was.
void write_file_atomically(const std::filesystem::path& path, std::string_view content);

// Like write_file_atomically, except for a file that has several hard links: that one is
// rewritten in place (truncated and written), so every name of it sees the new content instead
// of the rename splitting the links. Throws FileError on any failure.
void write_file_keeping_links(const std::filesystem::path& path, std::string_view content);

// Reads a whole regular file (through symbolic links). Anything else - a FIFO, a device, a
// directory - is refused without being opened, so a read never blocks on it. Throws FileError
// when the file cannot be read; a missing file has error number ENOENT.
std::string read_file(const std::filesystem::path& path);

// A log or other text file as UTF-8 with ill-formed bytes dropped; "" when it is missing or cannot
// be read. Never throws: for reports that show what they can.
std::string read_text_lenient(const std::filesystem::path& path);

// Removes the temporary files that write_file_atomically() left beside `path`'s final target
// when its process died before the rename, if they are older than `min_age` (younger ones may
// belong to a write in progress). Never fails.
void remove_stale_temporaries(const std::filesystem::path& path, std::chrono::seconds min_age);

}  // namespace tallyglow::common
