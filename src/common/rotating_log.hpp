#pragma once
// An append-only, size-rotated log file shared by several processes.
//
// Lines are "YYYY-MM-DD HH:MM:SS,mmm [LEVEL] message". Before a line is written, when the file's
// size plus the line would reach `max_bytes`, the file is rotated: ".3" is dropped, ".2" -> ".3",
// ".1" -> ".2", the file -> ".1", and a new file is begun. Each line goes out in one append, so
// lines from different processes never interleave; when another process has rotated the file,
// this writer notices and continues in the new file. A line that cannot be written is reported on
// standard error and never fails the caller.
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tallyglow::common {

inline constexpr std::uintmax_t LOG_MAX_BYTES = 1048576;
inline constexpr int LOG_BACKUP_COUNT = 3;

class RotatingLog {
 public:
  explicit RotatingLog(std::filesystem::path path, std::uintmax_t max_bytes = LOG_MAX_BYTES,
                       int backup_count = LOG_BACKUP_COUNT);
  ~RotatingLog();
  RotatingLog(const RotatingLog&) = delete;
  RotatingLog& operator=(const RotatingLog&) = delete;

  // Appends one record at `level` ("INFO", "WARNING", "ERROR"), followed by its detail lines.
  // Control characters in the message and the details are escaped, so a record is always its own
  // lines and nothing written here can pose as another record.
  void write(std::string_view level, std::string_view message,
             const std::vector<std::string>& details = {});
  // Also copy every record to `stream` (the service's terminal echo); nullptr stops it.
  void set_echo(std::ostream* stream);
  const std::filesystem::path& path() const { return path_; }

 private:
  bool ensure_open();
  void rotate();

  std::filesystem::path path_;
  std::uintmax_t max_bytes_;
  int backup_count_;
  std::mutex mutex_;
  int fd_ = -1;
  std::ostream* echo_ = nullptr;
};

}  // namespace tallyglow::common
