#include "common/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

namespace tallyglow::common {
namespace {

// Decodes one UTF-8 sequence at `i`; returns the code point and advances `i`. Bad bytes give
// U+FFFD.
char32_t next_code_point(std::string_view s, size_t& i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  // The lead byte's high bits give the sequence length and its payload bits, and `min` is the
  // smallest code point that length may carry, so overlong forms are refused. Example: C3 A9 has
  // length 2, cp starts at 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9.
  size_t length = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    // A stray continuation byte (80..BF) or a lead byte F8..FF ends up here.
    ++i;
    return 0xFFFD;
  }
  // Every failure advances one byte only, so the bytes after a bad lead are decoded again on their
  // own rather than swallowed.
  if (i + length > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Overlong forms (C0 80 gives cp 0, below min 0x80), values above U+10FFFF and UTF-16 surrogate
  // halves all become U+FFFD.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += length;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void append_u_escape(std::string& out, unsigned value) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(value >> shift) & 0xF];
}

void append_string(std::string& out, std::string_view s, bool ascii_only) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const char32_t cp = next_code_point(s, i);
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      default:
        break;
    }
    if (cp < 0x20 || (ascii_only && cp >= 0x7F)) {
      if (cp >= 0x10000) {
        const char32_t v = cp - 0x10000;
        append_u_escape(out, 0xD800 + static_cast<unsigned>(v >> 10));
        append_u_escape(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
      } else {
        append_u_escape(out, static_cast<unsigned>(cp));
      }
    } else {
      append_utf8(out, cp);
    }
  }
  out += '"';
}

// Subtype that marks a binary value as a number kept as its written text.
constexpr std::uint64_t RAW_NUMBER_SUBTYPE = 0x7a;

// Writes a value that opens no nesting: a scalar or an empty container.
void append_leaf(std::string& out, const Json& v, bool ascii_only) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    // Floats go through format_double, so 100.0 keeps its ".0" and reads back as a float.
    case Json::value_t::number_float:
      out += format_double(v.get<double>());
      return;
    case Json::value_t::string:
      append_string(out, v.get_ref<const std::string&>(), ascii_only);
      return;
    case Json::value_t::array:
      out += "[]";
      return;
    case Json::value_t::object:
      out += "{}";
      return;
    default:
      // Binary and discarded values remain here. A raw number among them is written as its bare
      // digits, without quotes.
      if (const auto text = raw_number_text(v)) {
        out += *text;
      } else {
        out += "null";  // other binary and discarded values never occur in our records
      }
      return;
  }
}

// Walks the value with a stack of open containers instead of recursion, so the depth of a value
// never costs stack space.
void append_value(std::string& out, const Json& root, JsonStyle style) {
  const bool indented = style == JsonStyle::Indented;
  const bool ascii_only = style == JsonStyle::Service;
  const auto newline = [&](size_t level) {
    out += '\n';
    out.append(level * 2, ' ');
  };
  struct Open {
    const Json* container;
    Json::const_iterator next;
  };
  std::vector<Open> open;
  const auto begin = [&](const Json& v) {
    // Empty containers go to append_leaf as "[]" or "{}". A stacked container therefore always has
    // a member, and no blank line appears inside brackets.
    if (v.is_structured() && !v.empty()) {
      out += v.is_array() ? '[' : '{';
      open.push_back({&v, v.cbegin()});
    } else {
      append_leaf(out, v, ascii_only);
    }
  };
  begin(root);
  while (!open.empty()) {
    const size_t level = open.size();
    const Json& container = *open.back().container;
    Json::const_iterator& next = open.back().next;
    // With all members written, the closing bracket goes on its own line at the parent's indent.
    if (next == container.cend()) {
      if (indented) newline(level - 1);
      out += container.is_array() ? ']' : '}';
      open.pop_back();
      continue;
    }
    // Indented style puts a bare comma because a newline follows. Example: {"a": [1]} indented
    // gives "{", "  \"a\": [", "    1", "  ]", "}" on five lines.
    if (next != container.cbegin()) out += indented ? "," : ", ";
    if (indented) newline(level);
    const Json::const_iterator item = next++;
    if (container.is_object()) {
      append_string(out, item.key(), ascii_only);
      out += ": ";
    }
    begin(*item);  // may grow `open`: nothing above is used after this
  }
}

// True for the text of a JSON integer (an optional minus sign, then digits only).
bool is_integer_text(std::string_view text) {
  // A lone "-" or a text such as "1e5" is refused, so only plain integer texts become raw numbers.
  if (text.starts_with('-')) text.remove_prefix(1);
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Builds the value from the parser's events, like the library's own builder, but refuses nesting
// deeper than MAX_JSON_DEPTH and keeps integers beyond 64 bits as their text.
class ValueBuilder {
 public:
  // The parser calls these handlers in document order. Returning false from any of them stops the
  // parse and makes sax_parse return false.
  explicit ValueBuilder(Json& root) : root_(root) {}

  bool null() { return add(Json()); }
  bool boolean(bool value) { return add(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return add(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return add(Json(value)); }
  // The library passes the token's text too. So "123456789012345678901234" is kept as that text,
  // while "1.5" stays a double.
  bool number_float(Json::number_float_t value, const Json::string_t& text) {
    // The library reads an integer that does not fit 64 bits as a float.
    return add(is_integer_text(text) ? raw_number(text) : Json(value));
  }
  bool string(Json::string_t& value) { return add(Json(std::move(value))); }
  bool binary(Json::binary_t&) { return false; }  // JSON text holds no binary values
  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(Json::string_t& name) {
    key_ = std::move(name);
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const Json::exception& error) {
    error_ = error.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool open(Json container) {
    // A top-level container is level one, so 128 nested arrays pass. The 129th start_array sets
    // this message and ends the parse.
    if (open_.size() >= MAX_JSON_DEPTH) {
      error_ = "JSON nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels";
      return false;
    }
    // The stack holds pointers into the tree being built. Only the innermost container gains
    // members, and it is popped before its parent grows again, so the pointers beneath it stay
    // valid.
    open_.push_back(&place(std::move(container)));
    return true;
  }

  bool add(Json value) {
    place(std::move(value));
    return true;
  }

  // Puts `value` into the innermost open container (or makes it the root); returns where it lives.
  Json& place(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return parent.back();
    }
    Json& slot = parent[key_];  // a repeated name keeps its place and takes the last value
    slot = std::move(value);
    return slot;
  }

  Json& root_;
  std::vector<Json*> open_;
  // The name from the latest key event, used by the next value placed into an object.
  std::string key_;
  std::string error_;
};

}  // namespace

// to_chars in scientific form gives the shortest digits that read back exactly. The exponent then
// picks the layout. Below -4 or from 16 up it stays scientific with a two-digit exponent (1e-05,
// 1e+16). Other negative exponents get leading zeros (1e-03 gives 0.001). Otherwise the digits
// fill the integer part, padded with zeros and ".0" when too few (1e+02 gives 100.0), or split at
// the point (1.5e+00 gives 1.5).
std::string format_double(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string sci(buffer, result.ptr);
  // sci looks like "-d.ddde+XX": split mantissa digits and exponent.
  const auto e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  const int exponent = std::stoi(sci.substr(e + 1));
  const bool negative = !mantissa.empty() && mantissa[0] == '-';
  if (negative) mantissa.erase(0, 1);
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  std::string out = negative ? "-" : "";
  if (exponent < -4 || exponent >= 16) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char exp_text[32];
    std::snprintf(exp_text, sizeof exp_text, "e%c%02d", exponent < 0 ? '-' : '+',
                  std::abs(exponent));
    return out + exp_text;
  }
  if (exponent < 0) {
    return out + "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
  }
  const auto int_len = static_cast<size_t>(exponent) + 1;
  if (digits.size() <= int_len) {
    return out + digits + std::string(int_len - digits.size(), '0') + ".0";
  }
  return out + digits.substr(0, int_len) + "." + digits.substr(int_len);
}

std::string dump_json(const Json& value, JsonStyle style) {
  std::string out;
  append_value(out, value, style);
  return out;
}

std::optional<Json> parse_json(std::string_view text, std::string* error) {
  Json parsed;
  ValueBuilder builder(parsed);
  // Strict mode refuses any text after the first value, and comments are refused as errors.
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json,
                                  /*strict=*/true,
                                  /*ignore_comments=*/false);
  if (ok) return parsed;
  if (error != nullptr) *error = builder.error();
  return std::nullopt;
}

Json raw_number(std::string_view text) {
  // raw_number_text gives these bytes back only when the subtype matches.
  return Json::binary(Json::binary_t::container_type(text.begin(), text.end()), RAW_NUMBER_SUBTYPE);
}

std::optional<std::string> raw_number_text(const Json& value) {
  if (!value.is_binary()) return std::nullopt;
  const Json::binary_t& bytes = value.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != RAW_NUMBER_SUBTYPE) return std::nullopt;
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace tallyglow::common
