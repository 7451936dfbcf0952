#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tallyglow::common {
namespace fs = std::filesystem;

namespace {
[[noreturn]] void fail(const std::string& what, const fs::path& path) {
  throw FileError(what + " " + path.string() + ": " + std::strerror(errno));
}

// Follows symbolic links (relative ones against their own directory) to the file that holds the
// data.
fs::path final_target(const fs::path& path) {
  fs::path current = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(current, ec))) return current;
    fs::path next = fs::read_symlink(current, ec);
    if (ec) throw FileError("cannot read link " + current.string() + ": " + ec.message());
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
  if (::stat(target.c_str(), &info) == 0) {
    if (!S_ISREG(info.st_mode)) {
      throw FileError("refusing to replace " + target.string() + ": it is not a regular file");
    }
    existing = true;
    mode = info.st_mode & 07777;
  }
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  std::string temp_name = (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  const int fd = ::mkstemp(temp_name.data());
  if (fd < 0) fail("cannot create a temporary file beside", target);
  const auto cleanup = [&] {
    ::close(fd);
    ::unlink(temp_name.c_str());
  };
  if (!existing) {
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
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int saved = errno;
    ::unlink(temp_name.c_str());
    errno = saved;
    fail("cannot flush", target);
  }
  if (::rename(temp_name.c_str(), target.c_str()) != 0) {
    const int saved = errno;
    ::unlink(temp_name.c_str());
    errno = saved;
    fail("cannot replace", target);
  }
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FileError("cannot read " + path.string() + ": " + std::strerror(errno));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) throw FileError("cannot read " + path.string());
  return buffer.str();
}

}  // namespace tallyglow::common
