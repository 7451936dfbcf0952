#pragma once
// The words the light service accepts and sends - light states, source ids, buzzer sounds and
// modes, transport words - and the rules that turn loosely typed input (JSON values from request
// bodies and config.json, text from raw commands) into validated values. All operations are pure.
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace tallyglow::service {

using common::Json;

// A value the light cannot accept; the HTTP API turns it into a 400 reply with this message.
class ValidationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Accepted upper-case word -> canonical state name (eleven names and three aliases).
extern const std::map<std::string, std::string> SUPPORTED_STATES;
// The fourteen source ids; "tallyglow" stands for anything unrecognised.
extern const std::set<std::string> SUPPORTED_SOURCES;
extern const std::map<std::string, std::string> SOURCE_ALIASES;
// The thirty-two sounds the light's buzzer knows.
extern const std::set<std::string> SOUND_NAMES;
// The states that carry a sound binding, in the order every binding table is written.
extern const std::vector<std::string> SOUND_STATES;
// Every state "OFF"/"once", except SUCCESS "UP"/"once".
const Json& default_sound_bindings();

// The text of a loose value: missing, null, false, 0 and "" give ""; a string gives itself;
// anything else its ordinary text form.
std::string value_text(const Json& raw);

std::string normalize_state(const Json& raw);
std::string normalize_source(const Json& raw);
// Integer conversion: integers; fractions cut toward zero; true/false as 1/0; strings of an
// optional sign and digits (underscores between digits allowed).
long long to_integer(const Json& raw);
int normalize_brightness(const Json& raw);
int normalize_percent(const Json& raw, const std::string& field_name);
bool normalize_bool(const Json& raw);
std::string normalize_transport(const Json& raw);
Json normalize_sound_bindings(const Json& raw);
// BRIGHTNESS:<n> (any case) -> the brightness; nullopt when not a brightness command.
std::optional<int> parse_brightness_command(const std::string& command);
// BUZZER:<bool> -> (enabled, nullopt); BUZZER_VOLUME:<n> -> (nullopt, volume); else both nullopt.
std::pair<std::optional<bool>, std::optional<int>> parse_buzzer_command(const std::string& command);

}  // namespace tallyglow::service
