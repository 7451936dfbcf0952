/*
 * Lists serial ports from one of three sources, in order of precedence: an in-process function set
 * through set_serial_port_source, a JSON port-list file named by an environment variable, or
 * libserialport. Each source yields SerialPortInfo records. The override is guarded by a mutex,
 * and the environment variable is read again on every call, so either source can change while the
 * service runs.
 */
#include "service/serial_ports.hpp"

#include <libserialport.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/atomic_file.hpp"
#include "common/json.hpp"

namespace tallyglow::service {
namespace {

std::mutex source_mutex;
// Empty until set; an empty function means there is no override.
SerialPortSource source_override;

std::string text_or_empty(const char* text) {
  return text == nullptr ? std::string() : std::string(text);
}

std::string record_text(const common::Json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only integer members within int range count, so a string such as "303A", a float or 5000000000
// gives no id.
std::optional<int> record_id(const common::Json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || !it->is_number_integer()) return std::nullopt;
  const long long value = it->get<long long>();
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
    return std::nullopt;
  return static_cast<int>(value);
}

// Masking to 16 bits keeps each id at four hex digits. For example, vid 0x303A, pid 0x1001 and
// serial "A1" give "USB VID:PID=303A:1001 SER=A1", well inside the 48-byte buffer.
std::string usb_hwid(int vid, int pid, const std::string& serial) {
  char text[48];
  std::snprintf(text, sizeof text, "USB VID:PID=%04X:%04X", static_cast<unsigned>(vid) & 0xFFFFu,
                static_cast<unsigned>(pid) & 0xFFFFu);
  std::string hwid = text;
  if (!serial.empty()) hwid += " SER=" + serial;
  return hwid;
}

SerialPortInfo describe_system_port(const sp_port* port) {
  SerialPortInfo info;
  info.device = text_or_empty(sp_get_port_name(port));
  info.description = text_or_empty(sp_get_port_description(port));
  // Ports that are not USB keep only their name and description: the ids stay absent and hwid
  // stays empty.
  if (sp_get_port_transport(port) != SP_TRANSPORT_USB) return info;
  info.manufacturer = text_or_empty(sp_get_port_usb_manufacturer(port));
  info.product = text_or_empty(sp_get_port_usb_product(port));
  int vid = 0;
  int pid = 0;
  // When the ids cannot be read, manufacturer and product stay filled, but vid, pid and hwid do
  // not.
  if (sp_get_port_usb_vid_pid(port, &vid, &pid) == SP_OK) {
    info.vid = vid;
    info.pid = pid;
    info.hwid = usb_hwid(vid, pid, text_or_empty(sp_get_port_usb_serial(port)));
  }
  return info;
}

}  // namespace

std::vector<SerialPortInfo> list_system_serial_ports() {
  sp_port** ports = nullptr;
  if (sp_list_ports(&ports) != SP_OK) {
    // The library's message is copied before it is freed and is then carried in the exception.
    char* message = sp_last_error_message();
    const std::string text = text_or_empty(message);
    sp_free_error_message(message);
    throw std::runtime_error("serial port enumeration failed: " + text);
  }
  std::vector<SerialPortInfo> result;
  for (sp_port** port = ports; *port != nullptr; ++port)
    result.push_back(describe_system_port(*port));
  // The list is freed only after every field has been copied into std::string values, so the
  // returned records do not point into it.
  sp_free_port_list(ports);
  return result;
}

std::vector<SerialPortInfo> read_serial_ports_file(const std::filesystem::path& path) {
  std::optional<common::Json> list;
  try {
    list = common::parse_json(common::read_file(path));
  } catch (const common::FileError&) {
    return {};
  }
  std::vector<SerialPortInfo> result;
  // A document that is not an array gives no ports, and entries that are not objects are skipped
  // rather than ending the read.
  if (!list || !list->is_array()) return result;
  for (const auto& record : *list) {
    if (!record.is_object()) continue;
    SerialPortInfo info;
    info.device = record_text(record, "device");
    info.description = record_text(record, "description");
    info.manufacturer = record_text(record, "manufacturer");
    info.product = record_text(record, "product");
    info.interface = record_text(record, "interface");
    info.hwid = record_text(record, "hwid");
    info.vid = record_id(record, "vid");
    info.pid = record_id(record, "pid");
    result.push_back(std::move(info));
  }
  return result;
}

std::vector<SerialPortInfo> list_serial_ports() {
  SerialPortSource source;
  {
    std::lock_guard lock(source_mutex);
    // The function is copied under the lock and called outside it. A slow source therefore does
    // not hold the mutex, and a concurrent set_serial_port_source cannot replace the function
    // mid-call.
    source = source_override;
  }
  if (source) return source();
  const char* file = std::getenv(SERIAL_PORTS_FILE_ENV);
  // An empty value of the variable is treated as unset.
  if (file != nullptr && *file != '\0') return read_serial_ports_file(file);
  return list_system_serial_ports();
}

void set_serial_port_source(SerialPortSource source) {
  std::lock_guard lock(source_mutex);
  source_override = std::move(source);
}

}  // namespace tallyglow::service
