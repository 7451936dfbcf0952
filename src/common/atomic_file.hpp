#pragma once
// Replacing a file so that no reader ever sees it half written.
//
// The new content goes to a temporary file in the same directory, is flushed to disk and renamed
// over the target. A target reached through a symbolic link is written through to the link's
// final target (the link stays a link); an existing file keeps its permission bits (new files get
// 0644 less the umask); a path that exists but is not a regular file is refused.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tallyglow::common {

class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes `content` as the whole new content of `path`. Throws FileError on any failure, leaving
// the old file as it was.
void write_file_atomically(const std::filesystem::path& path, std::string_view content);

// Reads a whole file. Throws FileError when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace tallyglow::common
