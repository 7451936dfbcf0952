#include "support/light_simulator.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "common/atomic_file.hpp"
#include "common/json.hpp"

namespace tallyglow::testing {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

// How long send() waits for the program's side to take the bytes.
constexpr auto SEND_TIMEOUT = std::chrono::seconds(5);

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("light simulator: " + what + ": " + std::strerror(errno));
}

void set_cloexec(int fd) {
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) fail("fcntl");
}

void make_raw(int fd) {
  termios tty{};
  if (::tcgetattr(fd, &tty) != 0) fail("tcgetattr");
  ::cfmakeraw(&tty);
  if (::tcsetattr(fd, TCSANOW, &tty) != 0) fail("tcsetattr");
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

common::Json port_record(const fs::path& device) {
  common::Json record;
  record["device"] = device.string();
  record["description"] = "TallyGlow-Zidez light simulator";
  record["manufacturer"] = "Espressif";
  record["product"] = "USB JTAG/serial debug unit";
  record["interface"] = "";
  record["hwid"] = "USB VID:PID=303A:1001";
  record["vid"] = 0x303A;
  record["pid"] = 0x1001;
  return record;
}

}  // namespace

LightSimulator::LightSimulator(fs::path dir)
    : dir_(std::move(dir)), device_(dir_ / "ttyACM-sim"), ports_file_(dir_ / "ports.json") {
  fs::create_directories(dir_);
  std::lock_guard lock(pair_mutex_);
  try {
    plug_in();
  } catch (...) {
    pull_out();
    throw;
  }
}

LightSimulator::~LightSimulator() {
  std::lock_guard lock(pair_mutex_);
  try {
    pull_out();
  } catch (...) {  // the directory may already be gone
  }
}

std::vector<ReceivedLine> LightSimulator::lines() const {
  std::lock_guard lock(lines_mutex_);
  return lines_;
}

std::vector<std::string> LightSimulator::texts() const {
  std::vector<std::string> texts;
  for (const auto& line : lines()) texts.push_back(line.text);
  return texts;
}

bool LightSimulator::wait_for_line(std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(lines_mutex_);
  return lines_changed_.wait_for(lock, timeout, [&] {
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const ReceivedLine& line) { return line.text == text; });
  });
}

bool LightSimulator::wait_for_lines(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(lines_mutex_);
  return lines_changed_.wait_for(lock, timeout, [&] { return lines_.size() >= count; });
}

void LightSimulator::send(std::string_view bytes) {
  std::lock_guard lock(pair_mutex_);
  if (master_fd_ < 0) throw std::runtime_error("light simulator: send while unplugged");
  const auto deadline = Clock::now() + SEND_TIMEOUT;
  while (!bytes.empty()) {
    const ssize_t n = ::write(master_fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) fail("write");
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd entry{master_fd_, POLLOUT, 0};
    if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) == 0) {
      throw std::runtime_error("light simulator: the program does not take the bytes sent");
    }
  }
}

void LightSimulator::stall() {
  std::lock_guard lock(pair_mutex_);
  stalled_ = true;
  apply_flow();
}

void LightSimulator::resume() {
  std::lock_guard lock(pair_mutex_);
  stalled_ = false;
  apply_flow();
}

void LightSimulator::unplug() {
  std::lock_guard lock(pair_mutex_);
  pull_out();
}

void LightSimulator::replug() {
  std::lock_guard lock(pair_mutex_);
  pull_out();
  plug_in();
}

bool LightSimulator::plugged() const {
  std::lock_guard lock(pair_mutex_);
  return master_fd_ >= 0;
}

// Called with pair_mutex_ held.
void LightSimulator::plug_in() {
  int flags = O_RDWR | O_NOCTTY;
#if defined(__linux__)
  flags |= O_CLOEXEC;  // no child process may keep the pair alive after an unplug
#endif
  master_fd_ = ::posix_openpt(flags);
  if (master_fd_ < 0) fail("posix_openpt");
  set_cloexec(master_fd_);
  if (::grantpt(master_fd_) != 0 || ::unlockpt(master_fd_) != 0) fail("grantpt");
  char name[128];
  if (::ptsname_r(master_fd_, name, sizeof name) != 0) fail("ptsname");
  if (::fcntl(master_fd_, F_SETFL, O_NONBLOCK) != 0) fail("fcntl");
  make_raw(master_fd_);

  // The simulator's own descriptor of the terminal side: it never locks it, so the program's
  // exclusive lock is unaffected, and it keeps the master from seeing a hang-up whenever the
  // program closes the port. Raw from the start, so nothing the light prints is echoed back.
  slave_fd_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (slave_fd_ < 0) fail(std::string("open ") + name);
  make_raw(slave_fd_);
  apply_flow();

  if (::pipe(wake_pipe_) != 0) fail("pipe");
  set_cloexec(wake_pipe_[0]);
  set_cloexec(wake_pipe_[1]);
  reader_ = std::thread(&LightSimulator::reader_loop, this, master_fd_, wake_pipe_[0]);

  const fs::path staged = dir_ / (device_.filename().string() + ".new");
  fs::remove(staged);
  fs::create_symlink(name, staged);
  fs::rename(staged, device_);
  write_ports_file(true);
}

// Called with pair_mutex_ held; undoes whatever part of plug_in() happened.
void LightSimulator::pull_out() {
  if (reader_.joinable()) {
    const char wake = 1;
    while (::write(wake_pipe_[1], &wake, 1) < 0 && errno == EINTR) {
    }
    reader_.join();
  }
  for (int* fd : {&master_fd_, &slave_fd_, &wake_pipe_[0], &wake_pipe_[1]}) close_fd(*fd);
  {
    std::lock_guard lock(lines_mutex_);
    partial_.clear();  // half a line is lost with the device
  }
  std::error_code ignored;
  fs::remove(device_, ignored);
  write_ports_file(false);
}

// Called with pair_mutex_ held. Suspending output on the terminal side leaves the program's
// writes no room at all: a pseudo-terminal that is merely not read buffers tens of kilobytes.
void LightSimulator::apply_flow() {
  if (slave_fd_ < 0) return;
  if (::tcflow(slave_fd_, stalled_ ? TCOOFF : TCOON) != 0) fail("tcflow");
}

void LightSimulator::write_ports_file(bool listed) const {
  common::Json ports = common::Json::array();
  if (listed) ports.push_back(port_record(device_));
  common::write_file_atomically(ports_file_, common::to_indented_json(ports));
}

void LightSimulator::reader_loop(int master_fd, int wake_fd) {
  char buffer[4096];
  for (;;) {
    pollfd entries[2] = {{master_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(entries, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (entries[1].revents != 0) return;
    const ssize_t n = ::read(master_fd, buffer, sizeof buffer);
    if (n > 0) {
      take_bytes(std::string_view(buffer, static_cast<std::size_t>(n)));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      return;  // the pair is broken; nothing more can arrive
    }
  }
}

void LightSimulator::take_bytes(std::string_view bytes) {
  const auto now = Clock::now();
  std::lock_guard lock(lines_mutex_);
  bool added = false;
  for (const char c : bytes) {
    if (c != '\n') {
      partial_ += c;
      continue;
    }
    if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
    lines_.push_back({std::move(partial_), now});
    partial_.clear();
    added = true;
  }
  if (added) lines_changed_.notify_all();
}

}  // namespace tallyglow::testing
