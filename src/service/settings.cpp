/*
 * Reads and writes the light settings in config.json, passing each value through its normalizer.
 * Each loader reads the file through read_config on every call. Each persister normalizes first
 * and only then calls update_config, so a rejected value never reaches the file.
 */
#include "service/settings.hpp"

#include "service/config_file.hpp"
#include "service/vocabulary.hpp"

namespace tallyglow::service {
namespace {
// The stored value of `key`, or `fallback` when the key is absent.
Json stored(const Json& config, const char* key, const Json& fallback) {
  const auto it = config.find(key);
  return it == config.end() ? fallback : *it;
}

// `absent` goes through normalize just like a stored value; `fallback` is returned as is when
// normalize throws ValidationError. For example, a stored brightness that fails validation loads
// as 100. Only ValidationError is caught.
template <typename T, typename F>
T load_or(const char* key, const Json& absent, T fallback, F normalize) {
  try {
    return normalize(stored(read_config(), key, absent));
  } catch (const ValidationError&) {
    return fallback;
  }
}
}  // namespace

std::string load_transport_mode() {
  return load_or<std::string>("transport_mode", "serial", "serial", normalize_transport);
}

int load_persisted_brightness() {
  return load_or<int>("brightness_percent", 100, 100, normalize_brightness);
}

bool load_persisted_buzzer_enabled() {
  return load_or<bool>("buzzer_enabled", true, true, normalize_bool);
}

int load_persisted_buzzer_volume() {
  return load_or<int>("buzzer_volume_percent", 100, 100,
                      [](const Json& v) { return normalize_percent(v, "buzzer volume"); });
}

// Has no fallback. An absent key reaches normalize_sound_bindings as a null Json, and any
// ValidationError it throws goes to the caller.
Json load_sound_bindings() {
  return normalize_sound_bindings(stored(read_config(), "sound_bindings", Json()));
}

std::string persist_transport_mode(const Json& mode) {
  const std::string value = normalize_transport(mode);
  update_config([&](Json& config) { config["transport_mode"] = value; });
  return value;
}

int persist_brightness(const Json& brightness) {
  const int value = normalize_brightness(brightness);
  update_config([&](Json& config) { config["brightness_percent"] = value; });
  return value;
}

std::pair<std::optional<bool>, std::optional<int>> persist_buzzer(
    const std::optional<Json>& enabled, const std::optional<Json>& volume) {
  std::optional<bool> enabled_value;
  std::optional<int> volume_value;
  // Both values are validated before update_config, so a bad volume leaves the file untouched even
  // when `enabled` is valid.
  if (enabled) enabled_value = normalize_bool(*enabled);
  if (volume) volume_value = normalize_percent(*volume, "buzzer volume");
  update_config([&](Json& config) {
    if (enabled_value) config["buzzer_enabled"] = *enabled_value;
    if (volume_value) config["buzzer_volume_percent"] = *volume_value;
  });
  return {enabled_value, volume_value};
}

Json persist_sound_bindings(const Json& bindings) {
  Json table = normalize_sound_bindings(bindings);
  update_config([&](Json& config) { config["sound_bindings"] = table; });
  return table;
}

}  // namespace tallyglow::service
