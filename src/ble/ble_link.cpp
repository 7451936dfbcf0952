#include "ble/ble_link.hpp"

#include <exception>

#include "common/text.hpp"

namespace tallyglow::ble {

void ble_write_line(BleConnection& connection, const std::string& line) {
  const std::string bytes = line + "\n";
  try {
    connection.write(BLE_RX_UUID, bytes, false);
    return;
  } catch (const std::exception&) {
    // Some stacks refuse a write without response (or drop it under load); one write that waits
    // for the light's acknowledgement follows.
  }
  try {
    connection.write(BLE_RX_UUID, bytes, true);
  } catch (const BleError&) {
    throw;
  } catch (const std::exception& error) {
    throw BleError(error.what());
  }
}

std::vector<std::string> notification_lines(const std::string& bytes) {
  const std::string text = common::drop_invalid_utf8(bytes);
  std::vector<std::string> lines;
  std::string current;
  const auto finish = [&] {
    std::string line = common::trim(current);
    if (!line.empty()) lines.push_back(std::move(line));
    current.clear();
  };
  for (const char c : text) {
    if (c == '\r' || c == '\n') {
      finish();  // CR LF gives an empty piece between the two, which is left out
    } else {
      current += c;
    }
  }
  finish();
  return lines;
}

}  // namespace tallyglow::ble
