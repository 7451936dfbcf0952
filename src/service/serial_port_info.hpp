#pragma once
// One serial port as the system's enumeration reports it.
#include <optional>
#include <string>

namespace tallyglow::service {

struct SerialPortInfo {
  std::string device;  // the name to open: COM5, /dev/ttyACM0, /dev/cu.usbmodem1101
  std::string description;
  std::string manufacturer;
  std::string product;
  std::string interface;
  std::string hwid;        // the platform's hardware-id text
  std::optional<int> vid;  // USB vendor id; absent for ports that are not USB
  std::optional<int> pid;  // USB product id
};

}  // namespace tallyglow::service
