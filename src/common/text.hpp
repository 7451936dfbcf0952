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
// The first `max_characters` characters of UTF-8 `text` (all of it when it is shorter): how much
// of a caller's value an error reply or a log line repeats.
inline constexpr size_t ECHO_LIMIT = 200;
std::string clip_text(std::string_view text, size_t max_characters = ECHO_LIMIT);

// The length of the well-formed UTF-8 sequence that starts at `text[at]`, or 0 when none does:
// overlong forms, surrogates (ED A0..BF), code points beyond U+10FFFF, stray continuation bytes
// and cut-off sequences are all ill-formed.
size_t utf8_sequence_length(std::string_view text, size_t at);
// `bytes` with every ill-formed UTF-8 sequence dropped.
std::string drop_invalid_utf8(std::string_view bytes);
// `bytes` with every byte of an ill-formed UTF-8 sequence replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view bytes);

// True when UTF-8 `text` holds no control character (C0, DEL, C1) and no Unicode line or
// paragraph separator: text that stays on one line wherever it is written.
bool is_one_line(std::string_view text);

// The number of characters of UTF-8 `text` (its lead bytes).
size_t character_count(std::string_view text);

// Splits at every occurrence of `separator` (a single character).
std::vector<std::string> split(std::string_view text, char separator);

}  // namespace tallyglow::common
