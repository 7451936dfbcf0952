#pragma once
// One open serial port: raw 8N1 bytes without flow control, reads and writes with time-outs, the
// modem control lines. The light service opens the light's USB serial port through it; tests open
// the pseudo-terminal of the light simulator.
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/wake_signal.hpp"

namespace tallyglow::platform {

// A serial port failure: a missing, busy or vanished device, or a refused operation.
// error_number() is the system's errno value (Windows errors mapped to the nearest one), 0 when
// there is none.
class SerialError : public std::runtime_error {
 public:
  explicit SerialError(const std::string& message, int error_number = 0)
      : std::runtime_error(message), error_number_(error_number) {}
  int error_number() const noexcept { return error_number_; }

 private:
  int error_number_;
};

// A write or drain that did not complete within the write time-out: the light stopped reading.
class SerialWriteTimeout : public SerialError {
 public:
  SerialWriteTimeout() : SerialError("Write timeout") {}
};

struct SerialSettings {
  int baud_rate = 115200;
  double read_timeout_seconds = 0.2;
  double write_timeout_seconds = 3.0;
};

// An open port, used by one thread at a time. Every operation on a device that has gone away
// throws SerialError.
class SerialLink {
 public:
  virtual ~SerialLink() = default;

  // Bytes received and not yet read.
  virtual std::size_t bytes_waiting() = 0;
  // Waits up to the read time-out for data, then returns what has arrived, at most `max_bytes`;
  // "" when nothing came.
  virtual std::string read(std::size_t max_bytes) = 0;
  // Hands the whole of `data` to the device within the write time-out; SerialWriteTimeout when it
  // could not (part of it may have gone out).
  virtual void write(std::string_view data) = 0;
  // Waits until everything written has been transmitted, for at most the write time-out
  // (SerialWriteTimeout beyond).
  virtual void drain() = 0;
  // Sleeps until the device has sent something, `wake` is raised, or `max_seconds` pass, whichever
  // comes first. A device that has gone away throws SerialError.
  virtual void wait_for_input(double max_seconds, const WakeSignal& wake) = 0;
  // Throws away whatever was written and not yet transmitted (after a timed-out write, so the
  // rest of a broken line never reaches the device late).
  virtual void discard_output() = 0;
  // Assert or release the modem control lines. Ports without them (pseudo-terminals) ignore this.
  virtual void set_dtr(bool on) = 0;
  virtual void set_rts(bool on) = 0;
  // Releases the port (and its exclusive lock). Idempotent, never throws; later operations throw.
  virtual void close() = 0;
};

// Opens `device` (/dev/ttyACM0, /dev/cu.usbmodem1101, COM5) for this program alone, raw 8N1 at
// the settings' baud rate. Throws SerialError carrying the error number: EACCES without
// permission, ENOENT for a missing device, EBUSY when another program holds the port.
std::unique_ptr<SerialLink> open_serial_link(const std::string& device,
                                             const SerialSettings& settings);

}  // namespace tallyglow::platform
