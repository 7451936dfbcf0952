#pragma once
// The program's JSON model and its three written forms.
//
// Every record the program reads or writes keeps member order, so all code uses `Json`
// (an order-keeping object). Text is produced only through the three styles below:
//  - service style: one line, ", " and ": " separators, every non-ASCII character escaped as \uXXXX
//    (surrogate pairs beyond the basic plane) - the light service's replies;
//  - line style: the same layout with non-ASCII characters written as UTF-8 - control panel
//  replies;
//  - indented style: two blanks per level, non-ASCII as UTF-8 - config.json, tool files, reports.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tallyglow::common {

using Json = nlohmann::ordered_json;

enum class JsonStyle { Service, Line, Indented };

// Serialises `value` in the given style. Never throws; invalid UTF-8 in strings becomes U+FFFD.
std::string dump_json(const Json& value, JsonStyle style);

inline std::string to_service_json(const Json& value) {
  return dump_json(value, JsonStyle::Service);
}
inline std::string to_line_json(const Json& value) {
  return dump_json(value, JsonStyle::Line);
}
inline std::string to_indented_json(const Json& value) {
  return dump_json(value, JsonStyle::Indented);
}

// Deepest nesting of arrays and objects any reader accepts: a top-level object is one level.
// Text nested deeper is refused as invalid, so no code that walks a parsed value needs more than
// this many levels.
inline constexpr std::size_t MAX_JSON_DEPTH = 128;

// Parses strict JSON (a leading UTF-8 byte-order mark is skipped). Returns nullopt on any error,
// including invalid UTF-8 and nesting deeper than MAX_JSON_DEPTH. `error`, when given, receives
// the reason.
//
// An integer too long for 64 bits is kept as the text it was written with (see raw_number), so a
// file read and written back keeps every digit the user wrote.
std::optional<Json> parse_json(std::string_view text, std::string* error = nullptr);

// A number kept as its written text: a JSON binary value with a subtype of its own that the
// writers above put out as the bare text. Only integer texts that parse_json produced belong
// here.
Json raw_number(std::string_view text);
// The written text of a raw number; nullopt for every other value.
std::optional<std::string> raw_number_text(const Json& value);

// Shortest text that reads back as the same double, in the usual "1.5", "100.0", "1e-05" form.
std::string format_double(double value);

}  // namespace tallyglow::common
