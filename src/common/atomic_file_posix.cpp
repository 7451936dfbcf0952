/*
 * Replaces, rewrites and reads files by path, and cleans up after interrupted replacements.
 * write_file_atomically writes a temporary file beside the link-resolved target, flushes it and
 * renames it over the target. write_file_keeping_links rewrites a multiply linked file in place
 * and hands everything else to that path. read_file checks the file type before and after opening.
 * remove_stale_temporaries relies on the same temporary_prefix naming to find leftovers.
 */
#include "common/atomic_file.hpp"
#include "common/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tallyglow::common {
namespace fs = std::filesystem;

namespace {
// errno is read first, before building the message can change it.
[[noreturn]] void fail(const std::string& what, const fs::path& path) {
  const int error_number = errno;
  throw FileError(what + " " + path.string() + ": " + std::strerror(error_number), error_number);
}

// The name prefix of the temporary files that replace `target`.
std::string temporary_prefix(const fs::path& target) {
  // For a target "config.json" this gives ".config.json.tmp-", so mkstemp names are this prefix
  // plus six characters.
  return "." + target.filename().string() + ".tmp-";
}
// mkstemp() fills in six characters.
constexpr size_t TEMPORARY_SUFFIX_LENGTH = 6;

// Follows symbolic links (relative ones against their own directory) to the file that holds the
// data.
fs::path final_target(const fs::path& path) {
  fs::path current = path;
  // Caps the walk at 40 hops, so a link loop ends with an error instead of running forever.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(current, ec))) return current;
    fs::path next = fs::read_symlink(current, ec);
    if (ec) throw FileError("cannot read link " + current.string() + ": " + ec.message());
    // A relative link resolves against the link's own directory: "/etc/app/cfg" pointing to
    // "../data/cfg" becomes "/etc/app/../data/cfg".
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  throw FileError("too many levels of symbolic links: " + path.string());
}
}  // namespace

void write_file_atomically(const fs::path& path, std::string_view content) {
  const fs::path target = final_target(path);
  struct stat info {};
  mode_t mode = 0;
  bool existing = false;
  // A failed stat means a new file; its mode comes from the umask further down.
  if (::stat(target.c_str(), &info) == 0) {
    if (!S_ISREG(info.st_mode)) {
      throw FileError("refusing to replace " + target.string() + ": it is not a regular file");
    }
    existing = true;
    // The 07777 mask keeps the permission bits plus the setuid, setgid and sticky bits.
    mode = info.st_mode & 07777;
  }
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  std::string temp_name = (dir / (temporary_prefix(target) + "XXXXXX")).string();
  // mkstemp creates the file 0600; fchmod below sets the final mode before any content is written.
  const int fd = ::mkstemp(temp_name.data());
  if (fd < 0) fail("cannot create a temporary file beside", target);
  const auto cleanup = [&] {
    ::close(fd);
    ::unlink(temp_name.c_str());
  };
  if (!existing) {
    // The umask can only be read by setting it, so it is restored at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  if (::fchmod(fd, mode) != 0) {
    const int saved = errno;
    cleanup();
    errno = saved;
    fail("cannot set permissions for", target);
  }
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      cleanup();
      errno = saved;
      fail("cannot write", target);
    }
    done += static_cast<size_t>(n);
  }
  // Flushed before the rename, so the name never points at data not yet on disk; an error from
  // close counts as a flush failure too.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int saved = errno;
    ::unlink(temp_name.c_str());
    errno = saved;
    fail("cannot flush", target);
  }
  // Because the temporary file shares the target's directory, the rename replaces the target in
  // one step.
  if (::rename(temp_name.c_str(), target.c_str()) != 0) {
    const int saved = errno;
    ::unlink(temp_name.c_str());
    errno = saved;
    fail("cannot replace", target);
  }
}

void write_file_keeping_links(const fs::path& path, std::string_view content) {
  const fs::path target = final_target(path);
  struct stat info {};
  // A missing file, a non-regular file or one with a single link goes through the temporary-file
  // path instead.
  if (::stat(target.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink < 2) {
    write_file_atomically(path, content);
    return;
  }
  // O_NONBLOCK keeps the open from waiting if the name was swapped for a FIFO; fstat then checks
  // the type on the opened file.
  const int fd = ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fail("cannot write", target);
  const auto give_up = [&](const char* what) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    fail(what, target);
  };
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    throw FileError("refusing to write " + target.string() + ": it is not a regular file", EINVAL);
  }
  if (::ftruncate(fd, 0) != 0) give_up("cannot write");
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) give_up("cannot write");
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) give_up("cannot flush");
  // Failing to close after a successful fsync is still reported.
  if (::close(fd) != 0) fail("cannot flush", target);
}

std::string read_file(const fs::path& path) {
  // Checked before opening: opening a FIFO waits for a writer, and opening a device may act on it.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) fail("cannot read", path);
  if (!S_ISREG(info.st_mode)) {
    throw FileError("cannot read " + path.string() + ": not a regular file", EINVAL);
  }
  // Non-blocking, and checked again once open, in case the name was swapped in between.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fail("cannot read", path);
  std::string content;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    throw FileError("cannot read " + path.string() + ": not a regular file", EINVAL);
  }
  // Reads in 64 KiB chunks until read returns 0; EINTR retries the same read.
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      content.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int saved = errno;
      ::close(fd);
      errno = saved;
      fail("cannot read", path);
    }
  }
  ::close(fd);
  return content;
}

// Matches only names of exactly prefix plus six characters that are regular files, not symlinks.
// With min_age of 60 s, a leftover last written 10 s ago stays. Errors per entry go into error
// codes, and anything thrown is swallowed.
void remove_stale_temporaries(const fs::path& path, std::chrono::seconds min_age) {
  try {
    const fs::path target = final_target(path);
    const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    const std::string prefix = temporary_prefix(target);
    const auto cutoff = fs::file_time_type::clock::now() - min_age;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.size() != prefix.size() + TEMPORARY_SUFFIX_LENGTH || !name.starts_with(prefix))
        continue;
      std::error_code entry_ec;
      if (!entry.is_regular_file(entry_ec) || entry.is_symlink(entry_ec)) continue;
      const auto written = entry.last_write_time(entry_ec);
      if (!entry_ec && written < cutoff) fs::remove(entry.path(), entry_ec);
    }
  } catch (const std::exception&) {
    // Leftovers only cost space; they are tried again next time.
  }
}

std::string read_text_lenient(const fs::path& path) {
  std::error_code ec;
  // A missing file returns "" without attempting the read.
  if (!fs::exists(path, ec)) return "";
  try {
    return drop_invalid_utf8(read_file(path));
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace tallyglow::common
