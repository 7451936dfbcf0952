#pragma once
// Small text helpers shared by every subsystem (ASCII case mapping, trimming, replacing).
#include <string>
#include <string_view>
#include <vector>

namespace tallyglow::common {

// Removes leading and trailing white space (blank, tab, CR, LF, VT, FF).
std::string trim(std::string_view text);
// ASCII upper/lower case; other bytes unchanged.
std::string to_upper(std::string_view text);
std::string to_lower(std::string_view text);
// Replaces every occurrence of `from` (non-empty) by `to`.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);
bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);
bool contains(std::string_view text, std::string_view part);
// `text` without the bytes that are not part of a valid UTF-8 sequence (overlong forms and
// surrogates count as invalid), as a reader that drops undecodable bytes sees it.
std::string drop_invalid_utf8(std::string_view text);
// Splits at every occurrence of `separator` (a single character).
std::vector<std::string> split(std::string_view text, char separator);

}  // namespace tallyglow::common
