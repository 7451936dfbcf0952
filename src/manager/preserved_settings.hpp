#pragma once
// Tolerant readings of stored light settings: they never fail, a bad value gives the default.
// The installer uses them to rewrite settings in normalised form; the status report uses them as
// its fallbacks when the light service is down.
#include <string>

#include "common/json.hpp"

namespace tallyglow::manager {

using common::Json;

int preserved_percent(const Json& existing, const std::string& key, int fallback);
inline int preserved_brightness(const Json& existing) {
  return preserved_percent(existing, "brightness_percent", 100);
}
bool preserved_bool(const Json& existing, const std::string& key, bool fallback);
std::string preserved_transport(const Json& existing);

}  // namespace tallyglow::manager
