#include "platform/serial_link.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

namespace tallyglow::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto DRAIN_POLL_INTERVAL = std::chrono::milliseconds(5);

int errno_for(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
      return EBUSY;
    default:
      return EIO;
  }
}

[[noreturn]] void fail(const std::string& what, DWORD code, int error_number) {
  throw SerialError(what + ": " + std::system_category().message(static_cast<int>(code)),
                    error_number);
}

// Throws for the calling thread's last Windows error; `action` and `device` make the message.
[[noreturn]] void fail_last(const char* action, const std::string& device) {
  const DWORD code = GetLastError();
  fail(std::string(action) + " " + device, code, errno_for(code));
}

DWORD millis(double seconds) {
  return static_cast<DWORD>(std::clamp(seconds * 1000.0, 0.0, 4294967294.0));
}

// "COM5" becomes "\\.\COM5", the name that also reaches ports above COM9.
std::wstring device_path(const std::string& device) {
  const std::string name = device.rfind("\\\\.\\", 0) == 0 ? device : "\\\\.\\" + device;
  const int size = static_cast<int>(name.size());
  const int length = MultiByteToWideChar(CP_UTF8, 0, name.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(std::max(length, 0)), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, name.data(), size, wide.data(), length);
  return wide;
}

class Win32SerialLink final : public SerialLink {
 public:
  Win32SerialLink(std::string device, HANDLE handle, const SerialSettings& settings)
      : device_(std::move(device)), handle_(handle), settings_(settings) {}
  ~Win32SerialLink() override { close(); }
  Win32SerialLink(const Win32SerialLink&) = delete;
  Win32SerialLink& operator=(const Win32SerialLink&) = delete;

  std::size_t bytes_waiting() override { return status().cbInQue; }

  // The port's time-outs make ReadFile return as soon as any byte is there.
  std::string read(std::size_t max_bytes) override {
    std::string data(std::min<std::size_t>(max_bytes, MAXDWORD), '\0');
    DWORD got = 0;
    if (!data.empty() &&
        !ReadFile(open_handle(), data.data(), static_cast<DWORD>(data.size()), &got, nullptr)) {
      fail_last("read failed on", device_);
    }
    data.resize(got);
    return data;
  }

  // The port's write time-out bounds WriteFile; a short count means it ran out.
  void write(std::string_view data) override {
    while (!data.empty()) {
      const DWORD size = static_cast<DWORD>(std::min<std::size_t>(data.size(), MAXDWORD));
      DWORD written = 0;
      if (!WriteFile(open_handle(), data.data(), size, &written, nullptr)) {
        const DWORD code = GetLastError();
        if (code == ERROR_SEM_TIMEOUT || code == ERROR_TIMEOUT) throw SerialWriteTimeout();
        fail("write failed on " + device_, code, errno_for(code));
      }
      if (written < size) throw SerialWriteTimeout();
      data.remove_prefix(written);
    }
  }

  // FlushFileBuffers cannot be bounded, so the output queue is watched until it is empty.
  void drain() override {
    const auto deadline =
        Clock::now() + std::chrono::milliseconds(millis(settings_.write_timeout_seconds));
    while (status().cbOutQue > 0) {
      if (Clock::now() >= deadline) throw SerialWriteTimeout();
      std::this_thread::sleep_for(DRAIN_POLL_INTERVAL);
    }
  }

  // The port is opened for plain blocking I/O, so it cannot be waited on beside the event: the
  // event is watched in short slices, between which the caller reads what has arrived.
  void wait_for_input(double max_seconds, const WakeSignal& wake) override {
    constexpr double SLICE_SECONDS = 0.1;
    const double seconds = max_seconds < SLICE_SECONDS ? max_seconds : SLICE_SECONDS;
    ::WaitForSingleObject(reinterpret_cast<HANDLE>(wake.native_handle()),
                          static_cast<DWORD>(seconds * 1000));
  }

  void discard_output() override {
    if (!PurgeComm(open_handle(), PURGE_TXABORT | PURGE_TXCLEAR)) {
      fail_last("flush failed on", device_);
    }
  }

  void set_dtr(bool on) override { escape(on ? SETDTR : CLRDTR); }
  void set_rts(bool on) override { escape(on ? SETRTS : CLRRTS); }

  void close() override {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE open_handle() const {
    if (handle_ == INVALID_HANDLE_VALUE) throw SerialError("port " + device_ + " is closed", EBADF);
    return handle_;
  }

  // The driver's queue counts; fails once the device has gone.
  COMSTAT status() {
    DWORD errors = 0;
    COMSTAT stat{};
    if (!ClearCommError(open_handle(), &errors, &stat)) fail_last("status failed on", device_);
    return stat;
  }

  void escape(DWORD function) {
    if (!EscapeCommFunction(open_handle(), function)) {
      fail_last("could not set modem lines on", device_);
    }
  }

  std::string device_;
  HANDLE handle_;
  SerialSettings settings_;
};

}  // namespace

std::unique_ptr<SerialLink> open_serial_link(const std::string& device,
                                             const SerialSettings& settings) {
  // No sharing: the port belongs to this program alone while it is open.
  HANDLE handle = CreateFileW(device_path(device).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // Windows reports a port that another program holds as access denied.
    const int error_number = code == ERROR_ACCESS_DENIED ? EBUSY : errno_for(code);
    fail("could not open port " + device, code, error_number);
  }
  auto link = std::make_unique<Win32SerialLink>(device, handle, settings);

  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(handle, &dcb)) fail_last("could not configure port", device);
  dcb.BaudRate = static_cast<DWORD>(settings.baud_rate);
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fAbortOnError = FALSE;
  if (!SetCommState(handle, &dcb)) fail_last("could not configure port", device);

  // Reads: return at once with whatever arrived, or wait up to the read time-out for the first
  // byte. Writes: the whole call within the write time-out (0 would mean no limit at all).
  const DWORD read_ms = millis(settings.read_timeout_seconds);
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = MAXDWORD;
  timeouts.ReadTotalTimeoutMultiplier = read_ms > 0 ? MAXDWORD : 0;
  timeouts.ReadTotalTimeoutConstant = read_ms;
  timeouts.WriteTotalTimeoutMultiplier = 0;
  timeouts.WriteTotalTimeoutConstant = std::max<DWORD>(millis(settings.write_timeout_seconds), 1);
  if (!SetCommTimeouts(handle, &timeouts)) fail_last("could not configure port", device);
  return link;
}

}  // namespace tallyglow::platform
