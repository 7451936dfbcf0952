/*
 * Reads stored settings leniently: every failure path returns the caller's fallback. Accepted
 * values come back normalised to an int in 0..100, a bool, or the word ble or serial.
 */
#include "manager/preserved_settings.hpp"

#include "common/text.hpp"
#include "service/vocabulary.hpp"

namespace tallyglow::manager {

int preserved_percent(const Json& existing, const std::string& key, int fallback) {
  if (!existing.is_object() || !existing.contains(key)) return fallback;
  try {
    const long long value = service::to_integer(existing.at(key));
    // Out-of-range values fall back rather than clamp, so 150 or -1 gives the fallback.
    return (value < 0 || value > 100) ? fallback : static_cast<int>(value);
  } catch (const service::ValidationError&) {
    return fallback;
  }
}

bool preserved_bool(const Json& existing, const std::string& key, bool fallback) {
  if (!existing.is_object() || !existing.contains(key)) return fallback;
  const Json& value = existing.at(key);
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_null()) return fallback;
  std::string text;
  // Integers are compared as their digits, so 1 is true, 0 is false and 2 gives the fallback.
  // Other values are trimmed and lowercased first, so " Yes " is true.
  if (value.is_number_integer() || value.is_number_unsigned()) {
    text = value.dump();
  } else {
    text = service::value_text(value);
  }
  text = common::to_lower(common::trim(text));
  if (text == "true" || text == "1" || text == "yes" || text == "enabled" || text == "on")
    return true;
  if (text == "false" || text == "0" || text == "disabled" || text == "no" || text == "off")
    return false;
  return fallback;
}

std::string preserved_transport(const Json& existing) {
  Json stored = "serial";
  if (existing.is_object() && existing.contains("transport_mode"))
    stored = existing.at("transport_mode");
  // A missing key reads as serial. Underscores become hyphens, so "Native_BLE" matches native-ble
  // and gives ble.
  const std::string word =
      common::replace_all(common::to_lower(common::trim(service::value_text(stored))), "_", "-");
  return (word == "native-ble" || word == "ble" || word == "bluetooth") ? "ble" : "serial";
}

}  // namespace tallyglow::manager
