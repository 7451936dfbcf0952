/*
 * Turns values into the text that log lines show, in a Python-like form: None, True/False,
 * single-quoted strings, bracketed lists and records. format_log_message puts each value's text in
 * place of one "%s". Each value goes through escape_control_characters on the way in, so a value
 * cannot break a log line apart. error_detail_lines builds the one detail line of an exception
 * from its type name and message, escaped the same way.
 */
#include "common/log_format.hpp"

#include <cstdio>
#include <typeinfo>
#if defined(__GNUG__)
#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#endif

#include "common/json.hpp"

namespace tallyglow::common {

// Uses the JSON writer's float form, so 1.0 shows as "1.0" and 1e-05 as "1e-05".
LogValue::LogValue(double value) : text(format_double(value)) {}

namespace {

// Appends `item` quoted like a Python repr: single quotes unless the text holds one and no double
// quote.
void append_quoted(std::string& out, const std::string& item) {
  // Double quotes are chosen only when they avoid escaping. "it's" is written with double quotes,
  // while a'b"c stays single-quoted as 'a\'b"c'.
  const bool use_double =
      item.find('\'') != std::string::npos && item.find('"') == std::string::npos;
  const char quote = use_double ? '"' : '\'';
  out += quote;
  for (char c : item) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == quote) {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
  out += quote;
}

// Appends the bracketed form of a value; records are the program's own and shallow.
void append_record_text(std::string& out, const Json& value) {
  // Nested lists and objects recurse, one call per level.
  switch (value.type()) {
    case Json::value_t::null:
      out += "None";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "True" : "False";
      return;
    case Json::value_t::string:
      append_quoted(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        append_record_text(out, item);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        append_quoted(out, key);
        out += ": ";
        append_record_text(out, item);
      }
      out += '}';
      return;
    }
    default:
      // Numbers take their JSON text: integers in decimal, floats as format_double writes them,
      // raw numbers as their digits.
      out += to_line_json(value);  // numbers
      return;
  }
}

// The readable name of the exception's type.
std::string type_name(const std::exception& error) {
  const char* name = typeid(error).name();
#if defined(__GNUG__)
  int status = 0;
  // The demangled name lives in a malloc'd buffer that std::free releases. A nonzero status leaves
  // the compiler's type name, which is returned as it is.
  std::unique_ptr<char, void (*)(void*)> readable(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  if (status == 0 && readable) return readable.get();
#endif
  return name;
}

}  // namespace

LogValue::LogValue(const Json& value) {
  append_record_text(text, value);
}

std::string python_list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    append_quoted(out, items[i]);
  }
  return out + "]";
}

std::string escape_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Bytes from 0x80 up that do not form a C1 character are copied unchanged, so other UTF-8 text
  // passes through. Tab becomes \x09 and DEL becomes \x7f.
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    unsigned code = byte;
    size_t length = 1;
    // U+0080..U+009F arrive as C2 80..C2 9F.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      // Both bytes of a C1 character turn into one escape of its code point: C2 85 gives \x85.
      if (next >= 0x80 && next <= 0x9F) code = next, length = 2;
    }
    if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (code < 0x20 || code == 0x7F || length == 2) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", code);
      out += escaped;
    } else {
      out += text[i];
    }
    // Skips the second byte of a C1 pair that has already been written.
    i += length - 1;
  }
  return out;
}

std::vector<std::string> error_detail_lines(const std::exception& error) {
  return {escape_control_characters(type_name(error) + ": " + error.what())};
}

std::string format_log_message(std::string_view format, const std::vector<LogValue>& values) {
  // Without values, "%%" and "%s" stay as written.
  if (values.empty()) return std::string(format);
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      if (format[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
      // A "%s" beyond the last value, or any other "%" sequence, is copied literally. Example:
      // "%s%%" with the value 50 gives "50%".
      if (format[i + 1] == 's' && next < values.size()) {
        out += escape_control_characters(values[next++].text);
        ++i;
        continue;
      }
    }
    out += format[i];
  }
  return out;
}

}  // namespace tallyglow::common
