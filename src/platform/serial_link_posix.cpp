/*
 * Implements the serial link for Linux and macOS over a non-blocking terminal descriptor.
 * open_serial_link opens the device, takes an exclusive flock and sets raw 8N1. Every later
 * operation goes through open_fd, which throws once close has run. Reads, writes and drains are
 * bounded by a deadline fixed once per call and enforced with poll. Every poll also watches for
 * hang-up or error, which turns a removed device into SerialError with EIO.
 */
#include "platform/serial_link.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace tallyglow::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Longest single wait while watching the output queue empty.
constexpr auto DRAIN_POLL_INTERVAL = std::chrono::milliseconds(5);

// Builds the message from the system's text for the error number and keeps the number itself for
// callers.
[[noreturn]] void fail(const std::string& what, int error_number) {
  throw SerialError(what + ": " + std::strerror(error_number), error_number);
}

// Only these six rates map to termios constants; any other rate throws before the port is
// configured.
speed_t speed_constant(int baud_rate) {
  switch (baud_rate) {
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    default:
      throw SerialError("unsupported baud rate: " + std::to_string(baud_rate), EINVAL);
  }
}

// A zero or negative time-out gives a deadline of now, so the waits below poll once without
// blocking.
Clock::time_point deadline_after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(std::max(seconds, 0.0)));
}

// Milliseconds left until `deadline`, rounded up so a wait never ends just before it.
int millis_until(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

void configure_raw(int fd, const std::string& device, int baud_rate) {
  termios tty{};
  if (::tcgetattr(fd, &tty) != 0) fail("could not configure port " + device, errno);
  // Clearing these input flags stops the driver from translating CR and LF, stripping the eighth
  // bit, marking parity or breaks, and obeying XON/XOFF, so bytes arrive exactly as sent.
  tty.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF | IXANY | INPCK);
  tty.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  tty.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  // This sets no parity, one stop bit and no hardware flow control; CLOCAL makes the port ignore
  // the modem status lines, and CREAD turns the receiver on.
  tty.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tty.c_cflag |= CS8 | CLOCAL | CREAD;
  tty.c_cc[VMIN] = 1;  // with no data a read then says EAGAIN, and 0 bytes means hung up
  tty.c_cc[VTIME] = 0;
  const speed_t speed = speed_constant(baud_rate);
  ::cfsetispeed(&tty, speed);
  ::cfsetospeed(&tty, speed);
  if (::tcsetattr(fd, TCSANOW, &tty) != 0) fail("could not configure port " + device, errno);
}

class PosixSerialLink final : public SerialLink {
 public:
  PosixSerialLink(std::string device, int fd, const SerialSettings& settings)
      : device_(std::move(device)), fd_(fd), settings_(settings) {}
  ~PosixSerialLink() override { close(); }
  PosixSerialLink(const PosixSerialLink&) = delete;
  PosixSerialLink& operator=(const PosixSerialLink&) = delete;

  std::size_t bytes_waiting() override {
    wait_for(0, Clock::now());  // throws when the device hung up
    int count = 0;
    if (::ioctl(open_fd(), FIONREAD, &count) != 0) fail("read failed on " + device_, errno);
    return static_cast<std::size_t>(count);
  }

  std::string read(std::size_t max_bytes) override {
    const auto deadline = deadline_after(settings_.read_timeout_seconds);
    std::string data(max_bytes, '\0');
    // A max_bytes of 0 returns "" at once. Otherwise each readable poll is followed by one read,
    // and EINTR or EAGAIN just polls again until the deadline. The first bytes to arrive are
    // returned without waiting for max_bytes.
    while (max_bytes > 0 && wait_for(POLLIN, deadline)) {
      const ssize_t n = ::read(open_fd(), data.data(), max_bytes);
      if (n > 0) {
        data.resize(static_cast<std::size_t>(n));
        return data;
      }
      // A terminal that reports data but yields none has been hung up.
      if (n == 0) fail("read failed on " + device_ + " (device disconnected)", EIO);
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        fail("read failed on " + device_, errno);
      }
    }
    return {};
  }

  void write(std::string_view data) override {
    // One deadline covers the whole call. Partial writes advance the view, and a full output
    // buffer (EAGAIN) waits for room until the deadline; whatever was already sent stays sent.
    const auto deadline = deadline_after(settings_.write_timeout_seconds);
    while (!data.empty()) {
      const ssize_t n = ::write(open_fd(), data.data(), data.size());
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        fail("write failed on " + device_, errno);
      if (!wait_for(POLLOUT, deadline)) throw SerialWriteTimeout();
    }
  }

  // tcdrain() cannot be bounded, so the output queue is watched until it is empty.
  void drain() override {
    const auto deadline = deadline_after(settings_.write_timeout_seconds);
    // Polling with no events sleeps for at most 5 ms while still throwing on hang-up. The deadline
    // is checked before each sleep, so a queue that is still non-empty at the deadline throws.
    for (;;) {
      int queued = 0;
      if (::ioctl(open_fd(), TIOCOUTQ, &queued) != 0) fail("drain failed on " + device_, errno);
      if (queued == 0) return;
      if (Clock::now() >= deadline) throw SerialWriteTimeout();
      wait_for(0, std::min(deadline, Clock::now() + DRAIN_POLL_INTERVAL));
    }
  }

  void wait_for_input(double max_seconds, const WakeSignal& wake) override {
    const auto deadline = deadline_after(max_seconds);
    for (;;) {
      // The device and the wake descriptor are polled together, and the wake is only watched,
      // never reset. Data, a raised wake or the time-out all simply return; only a device hang-up
      // or error throws.
      pollfd entries[2] = {{open_fd(), POLLIN, 0},
                           {static_cast<int>(wake.native_handle()), POLLIN, 0}};
      const int ready = ::poll(entries, 2, millis_until(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) fail("poll failed on " + device_, errno);
      if (entries[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
        fail("device " + device_ + " disconnected", EIO);
      }
      return;
    }
  }

  void discard_output() override {
    if (::tcflush(open_fd(), TCOFLUSH) != 0) fail("flush failed on " + device_, errno);
  }

  void set_dtr(bool on) override { set_modem_line(TIOCM_DTR, on); }
  void set_rts(bool on) override { set_modem_line(TIOCM_RTS, on); }

  void close() override {
    if (fd_ >= 0) ::close(fd_);  // also releases the lock
    // Setting -1 makes a second close do nothing and makes open_fd throw EBADF afterwards.
    fd_ = -1;
  }

 private:
  int open_fd() const {
    if (fd_ < 0) throw SerialError("port " + device_ + " is closed", EBADF);
    return fd_;
  }

  // Waits until `events` are possible or `deadline` passes (false). A hang-up or device error
  // throws, whatever was asked: that is how a vanished device shows.
  bool wait_for(short events, Clock::time_point deadline) {
    for (;;) {
      // Events of 0 are allowed: poll then reports only hang-up and errors, which bytes_waiting
      // and drain rely on.
      pollfd entry{open_fd(), events, 0};
      const int ready = ::poll(&entry, 1, millis_until(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) fail("poll failed on " + device_, errno);
      if (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) {
        fail("device " + device_ + " disconnected", EIO);
      }
      return ready > 0;
    }
  }

  void set_modem_line(int line, bool on) {
    if (::ioctl(open_fd(), on ? TIOCMBIS : TIOCMBIC, &line) == 0) return;
    if (errno == ENOTTY || errno == EINVAL) return;  // a pseudo-terminal has no modem lines
    fail("could not set modem lines on " + device_, errno);
  }

  std::string device_;
  int fd_;
  SerialSettings settings_;
};

}  // namespace

std::unique_ptr<SerialLink> open_serial_link(const std::string& device,
                                             const SerialSettings& settings) {
  // O_NONBLOCK keeps open from waiting on the modem lines and makes reads and writes return EAGAIN
  // instead of blocking; O_NOCTTY keeps the port from becoming the controlling terminal.
  const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fail("could not open port " + device, errno);
  // The link owns the descriptor from here on, so any throw below closes it through the
  // destructor.
  auto link = std::make_unique<PosixSerialLink>(device, fd, settings);
  // The lock keeps two programs off one port. Where a device offers no locking at all, the port
  // stays usable without it.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    fail("could not open port " + device + " (in use by another program)", EBUSY);
  }
  configure_raw(fd, device, settings.baud_rate);
  return link;
}

}  // namespace tallyglow::platform
