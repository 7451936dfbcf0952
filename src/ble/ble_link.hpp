#pragma once
// Talking over an open link: one protocol line is one write to the RX characteristic, and each
// notification from TX is split into the light's log lines.
#include <string>
#include <vector>

#include "ble/ble_client.hpp"

namespace tallyglow::ble {

// Writes the line and "\n" in one write without response; when that fails, once more with a
// response. Throws BleError when both fail.
void ble_write_line(BleConnection& connection, const std::string& line);

// The notification's bytes as UTF-8 (invalid bytes dropped), split at CR, LF or CR LF, each line
// trimmed, blank ones left out.
std::vector<std::string> notification_lines(const std::string& bytes);

}  // namespace tallyglow::ble
