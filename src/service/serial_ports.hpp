#pragma once
// The computer's serial ports as the light service sees them.
//
// Production enumerates through libserialport. Two stand-ins replace that enumeration:
//  - the environment variable TALLYGLOW_SERIAL_PORTS_FILE, read on every call: when it names a
//    file, the port list is read from that file instead (a JSON list of records with the members
//    device, description, manufacturer, product, interface, hwid - texts, absent or null for "" -
//    and vid, pid - integers, absent or null when the port is not USB). A file that cannot be read
//    or is not such a list gives no ports. Process-level tests and benchmarks use this to run the
//    real executable against simulated lights;
//  - an in-process source set by unit tests, which takes precedence over both.
#include <filesystem>
#include <functional>
#include <vector>

#include "service/serial_port_info.hpp"

namespace tallyglow::service {

inline constexpr const char* SERIAL_PORTS_FILE_ENV = "TALLYGLOW_SERIAL_PORTS_FILE";

using SerialPortSource = std::function<std::vector<SerialPortInfo>()>;

// Every serial port, in the enumeration's order. Throws std::runtime_error when the system
// enumeration itself fails.
std::vector<SerialPortInfo> list_serial_ports();

// The system's ports through libserialport; USB ports carry their ids and a hardware-id text
// "USB VID:PID=303A:1001 SER=<serial>", other ports neither.
std::vector<SerialPortInfo> list_system_serial_ports();

// The port records of a port-list file; empty when it cannot be read or holds no list.
std::vector<SerialPortInfo> read_serial_ports_file(const std::filesystem::path& path);

// Replaces the enumeration in this process; an empty function restores it.
void set_serial_port_source(SerialPortSource source);

}  // namespace tallyglow::service
