#include "service/ble_binding.hpp"

#include <algorithm>
#include <cctype>

#include "common/text.hpp"
#include "service/ble_helper_transport.hpp"
#include "service/config_file.hpp"
#include "service/shared_state.hpp"
#include "service/vocabulary.hpp"

namespace tallyglow::service {
namespace {

// A member of a record as text; absent, null, false, 0 and "" give "".
std::string member_text(const Json& record, const char* key) {
  if (!record.is_object()) return "";
  const auto it = record.find(key);
  return it == record.end() ? "" : value_text(*it);
}

// The candidate's address for matching: its id, else its address, trimmed.
std::string candidate_address(const Json& candidate) {
  std::string id = common::trim(member_text(candidate, "id"));
  return id.empty() ? common::trim(member_text(candidate, "address")) : id;
}

// Longest device name stored for a binding, in characters.
constexpr size_t MAX_BLE_NAME_CHARACTERS = 64;

// `count` hexadecimal digits at `at` in `text`.
bool hex_digits(std::string_view text, size_t at, size_t count) {
  if (at + count > text.size()) return false;
  return std::all_of(text.begin() + static_cast<long>(at),
                     text.begin() + static_cast<long>(at + count),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// A device address as the BLE clients report it: the MAC form "AA:BB:CC:DD:EE:FF" (Linux,
// Windows), or the 36-character identifier macOS gives a device in place of its MAC.
bool is_ble_address(std::string_view text) {
  if (text.size() == 17) {
    for (size_t group = 0; group < 6; ++group) {
      if (!hex_digits(text, group * 3, 2)) return false;
      if (group < 5 && text[group * 3 + 2] != ':') return false;
    }
    return true;
  }
  if (text.size() != 36) return false;
  size_t at = 0;
  for (const size_t length : {8, 4, 4, 4, 12}) {
    if (!hex_digits(text, at, length)) return false;
    at += length;
    if (at < text.size() && text[at++] != '-') return false;
  }
  return true;
}

}  // namespace

BleConfig ble_config() {
  const Json config = read_config();
  BleConfig settings;
  settings.address = common::trim(member_text(config, "ble_device_address"));
  settings.name_prefix = common::trim(member_text(config, "ble_device_name_prefix"));
  if (settings.name_prefix.empty()) settings.name_prefix = DEFAULT_BLE_NAME_PREFIX;
  return settings;
}

void save_ble_address(const std::string& address, const std::string& name) {
  if (address.empty()) return;
  update_config([&](Json& config) {
    config["ble_device_address"] = address;
    if (!name.empty()) config["ble_device_name"] = name;
  });
}

Json save_ble_binding(SharedState& state, const std::string& address, const std::string& name) {
  const std::string wanted = common::trim(address);
  if (wanted.empty()) throw ValidationError("address is required");
  // Both end up in config.json and in log lines: a device address, and one short line of name.
  if (!is_ble_address(wanted)) throw ValidationError("invalid bluetooth address");
  if (!common::is_one_line(name) || common::character_count(name) > MAX_BLE_NAME_CHARACTERS) {
    throw ValidationError("bluetooth device name must be one line of at most 64 characters");
  }

  const Json snapshot = state.snapshot();
  const Json& candidates = snapshot.at("device_candidates");
  const Json* match = nullptr;
  for (const auto& candidate : candidates) {
    if (common::to_lower(candidate_address(candidate)) == common::to_lower(wanted)) {
      match = &candidate;
      break;
    }
  }
  if (!candidates.empty() && match == nullptr)
    throw ValidationError("selected bluetooth device is no longer available");

  const std::string bound_name =
      !name.empty() ? name : (match != nullptr ? member_text(*match, "name") : "");
  save_ble_address(wanted, bound_name);

  // A running helper connects to the chosen device by itself; otherwise the next search finds the
  // address bound.
  const std::shared_ptr<BleHelperProcess> helper = active_ble_helper();
  const bool told_helper = helper && write_helper_command(*helper, "select", {{"address", wanted}});
  state.clear_device_candidates();
  if (!told_helper) state.request_rescan();

  Json binding = Json::object();
  binding["kind"] = "ble";
  binding["id"] = wanted;
  binding["name"] = bound_name;
  binding["address"] = wanted;
  return binding;
}

}  // namespace tallyglow::service
