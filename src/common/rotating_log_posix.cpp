/*
 * Writes log records to a file opened with O_APPEND, so each record's single write lands at the
 * current end even while other processes append to the same file. write builds the whole record
 * first. Under the mutex it then echoes the record and checks that the descriptor still names the
 * file at path_ by comparing inode and device. It rotates when the size would reach max_bytes_,
 * and then appends. Every failure goes to standard error together with the record, and write
 * returns normally.
 */
#include "common/rotating_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "common/clock.hpp"
#include "common/log_format.hpp"

namespace tallyglow::common {
namespace fs = std::filesystem;

RotatingLog::RotatingLog(fs::path path, std::uintmax_t max_bytes, int backup_count)
    : path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count) {}

RotatingLog::~RotatingLog() {
  if (fd_ >= 0) ::close(fd_);
}

void RotatingLog::set_echo(std::ostream* stream) {
  std::lock_guard lock(mutex_);
  echo_ = stream;
}

// Opens the file, or reopens it when another process has rotated it away from under us.
bool RotatingLog::ensure_open() {
  // The descriptor is kept only while it has the same inode and device as the name; after another
  // process has renamed the file to ".1", stat of the name finds a new file or fails, and the
  // stale descriptor is closed so records stop going into the backup.
  if (fd_ >= 0) {
    struct stat ours {};
    struct stat named {};
    if (::fstat(fd_, &ours) == 0 && ::stat(path_.c_str(), &named) == 0 &&
        ours.st_ino == named.st_ino && ours.st_dev == named.st_dev) {
      return true;
    }
    ::close(fd_);
    fd_ = -1;
  }
  std::error_code ec;
  // Errors here are ignored; when the directory is still missing, open fails and the caller
  // reports it.
  fs::create_directories(path_.parent_path(), ec);
  // O_APPEND puts each write at the current end of file whichever process wrote last; O_CREAT
  // starts the new file after a rotation.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  return fd_ >= 0;
}

void RotatingLog::rotate() {
  ::close(fd_);
  fd_ = -1;
  const auto numbered = [&](int n) { return fs::path(path_.string() + "." + std::to_string(n)); };
  std::error_code ec;
  // Backups shift from the highest number down, so none is overwritten: with backup_count_ 3, ".3"
  // is removed, then ".2" -> ".3", ".1" -> ".2", and last the file -> ".1"; errors are ignored, so
  // a missing backup only leaves a gap.
  fs::remove(numbered(backup_count_), ec);
  for (int n = backup_count_ - 1; n >= 1; --n) {
    if (fs::exists(numbered(n), ec)) fs::rename(numbered(n), numbered(n + 1), ec);
  }
  fs::rename(path_, numbered(1), ec);
}

void RotatingLog::write(std::string_view level, std::string_view message,
                        const std::vector<std::string>& details) {
  // The record is built in full before the lock is taken, so the lock covers only the echo and the
  // file work.
  std::string line = log_timestamp(system_now());
  line += " [";
  line += level;
  line += "] ";
  line += escape_control_characters(message);
  line += '\n';
  for (const auto& detail : details) {
    line += escape_control_characters(detail);
    line += '\n';
  }

  std::lock_guard lock(mutex_);
  if (echo_ != nullptr) {
    *echo_ << line << std::flush;
  }
  if (!ensure_open()) {
    std::cerr << "Logging error: cannot open " << path_.string() << ": " << std::strerror(errno)
              << "\n"
              << line;
    return;
  }
  struct stat info {};
  // Example: max_bytes_ 1048576, file at 1048500 bytes, record 100 bytes gives 1048600 >= limit,
  // so the file rotates and the record starts the new one; max_bytes_ 0 turns rotation off.
  if (max_bytes_ > 0 && ::fstat(fd_, &info) == 0 &&
      static_cast<std::uintmax_t>(info.st_size) + line.size() >= max_bytes_) {
    rotate();
    // rotate leaves fd_ at -1, so this call creates and opens a fresh file at path_.
    if (!ensure_open()) {
      std::cerr << "Logging error: cannot reopen " << path_.string() << " after rotation\n" << line;
      return;
    }
  }
  const ssize_t written = ::write(fd_, line.data(), line.size());
  // A short write is reported like a failed one; the remainder is not retried.
  if (written != static_cast<ssize_t>(line.size())) {
    std::cerr << "Logging error: cannot write " << path_.string() << ": " << std::strerror(errno)
              << "\n"
              << line;
  }
}

}  // namespace tallyglow::common
