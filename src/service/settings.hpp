#pragma once
// The light settings the service keeps in config.json: loaded once at start (each loader reads the
// file afresh and never fails, falling back to the default), and written through at every change.
#include <optional>
#include <string>
#include <utility>

#include "common/json.hpp"

namespace tallyglow::service {

using common::Json;

std::string load_transport_mode();
int load_persisted_brightness();
bool load_persisted_buzzer_enabled();
int load_persisted_buzzer_volume();
Json load_sound_bindings();

// Each validates first (a ValidationError leaves the file untouched), then rewrites the file under
// the config lock, and returns the validated value.
std::string persist_transport_mode(const Json& mode);
int persist_brightness(const Json& brightness);
// Either argument may be absent; the file is rewritten even when both are.
std::pair<std::optional<bool>, std::optional<int>> persist_buzzer(
    const std::optional<Json>& enabled, const std::optional<Json>& volume);
Json persist_sound_bindings(const Json& bindings);

}  // namespace tallyglow::service
