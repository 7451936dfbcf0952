#include "service/ble_binding.hpp"

#include "common/text.hpp"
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

  // No helper process drives the link here, so the next search picks the bound address up.
  state.clear_device_candidates();
  state.request_rescan();

  Json binding = Json::object();
  binding["kind"] = "ble";
  binding["id"] = wanted;
  binding["name"] = bound_name;
  binding["address"] = wanted;
  return binding;
}

}  // namespace tallyglow::service
