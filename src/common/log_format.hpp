#pragma once
// "%s" message formatting for log lines: each placeholder takes the plain text of one value -
// numbers in decimal, paths as path text, booleans as True/False, a list of texts as
// ['a', 'b'], records in the same bracketed form ({'kind': 'serial', 'vid': None}), an absent
// value as None. "%%" stands for one "%" when values are given; a message
// logged without values is written unchanged.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace tallyglow::common {

// The bracketed, single-quoted list form: ['send', 'BUSY'], [] when empty.
std::string python_list_text(const std::vector<std::string>& items);

// One value as it appears in a log line.
struct LogValue {
  std::string text;

  LogValue(const char* value) : text(value == nullptr ? "None" : value) {}
  LogValue(std::string_view value) : text(value) {}
  LogValue(const std::string& value) : text(value) {}
  LogValue(const std::filesystem::path& value) : text(value.string()) {}
  LogValue(bool value) : text(value ? "True" : "False") {}
  LogValue(double value);
  template <typename T,
            std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  LogValue(T value) : text(std::to_string(value)) {}
  LogValue(const std::vector<std::string>& value) : text(python_list_text(value)) {}
  // A list or record of the program's own (scalars, lists and objects a few levels deep).
  explicit LogValue(const nlohmann::ordered_json& value);
  template <typename T>
  LogValue(const std::optional<T>& value) : text(value ? LogValue(*value).text : "None") {}
};

// Formats the message. Each value has its control characters escaped ("\n", "\r", "\xNN" for
// the rest), so no value can end a record early or forge one of its own.
std::string format_log_message(std::string_view format, const std::vector<LogValue>& values);

// `text` with every control character (C0, DEL, C1) escaped: "\n", "\r", "\xNN" for the rest.
// Text without any is returned as it is, so escaping twice changes nothing more.
std::string escape_control_characters(std::string_view text);

// The detail lines of a record logged with error details: "<type>: <message>" of `error`, escaped
// like a value (a type name never looks like the time that begins a record).
std::vector<std::string> error_detail_lines(const std::exception& error);

}  // namespace tallyglow::common
