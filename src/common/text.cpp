/*
 * Byte-level string helpers: ASCII-only case mapping and white space, substring replacement and
 * splitting, and UTF-8 checks. utf8_sequence_length is the one validator. drop_invalid_utf8 and
 * replace_invalid_utf8 walk their input with it, advancing by its result, or by a single byte when
 * it gives 0. character_count and clip_text instead count lead bytes without validating.
 */
#include "common/text.hpp"

#include <algorithm>

namespace tallyglow::common {
namespace {
bool is_space(char c) {
  // ASCII white space only; a non-breaking space or any other Unicode space is kept by trim.
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}
}  // namespace

std::string trim(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

std::string to_upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; });
  return out;
}

std::string to_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
  return out;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  while (true) {
    const auto hit = text.find(from, pos);
    // An empty `from` ends the loop at once and returns the text unchanged instead of matching at
    // every position.
    if (from.empty() || hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    // The search resumes after the replaced occurrence, so a `to` holding `from` is not replaced
    // again: replace_all("aa", "a", "ab") gives "abab".
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.starts_with(prefix);
}
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.ends_with(suffix);
}
bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (true) {
    const auto hit = text.find(separator, pos);
    if (hit == std::string_view::npos) {
      // The piece after the last separator is always added, so "" gives one empty part and "a,b,"
      // split at ',' gives "a", "b", "".
      parts.emplace_back(text.substr(pos));
      return parts;
    }
    parts.emplace_back(text.substr(pos, hit - pos));
    pos = hit + 1;
  }
}

size_t utf8_sequence_length(std::string_view text, size_t at) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[at + k]); };
  // `at` must be below text.size(); the bytes after the lead are read only after the length check
  // below.
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned lowest_second = 0x80;
  unsigned highest_second = 0xBF;
  // C0 and C1 leads are excluded because every two-byte form from them is overlong (below U+0080).
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) lowest_second = 0xA0;   // overlong below U+0800
    if (lead == 0xED) highest_second = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) lowest_second = 0x90;   // overlong below U+10000
    if (lead == 0xF4) highest_second = 0x8F;  // beyond U+10FFFF
  } else {
    return 0;  // continuation bytes, C0, C1, F5..FF
  }
  // A sequence cut off by the end of the text is ill-formed: "\xE2\x82" at the end gives 0.
  if (at + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    // Only the second byte has a narrowed range: E0 9F 80 fails because 9F < A0, while E0 A0 80
    // (U+0800) passes.
    const unsigned low = k == 1 ? lowest_second : 0x80;
    const unsigned high = k == 1 ? highest_second : 0xBF;
    if (byte(k) < low || byte(k) > high) return 0;
  }
  return length;
}

std::string drop_invalid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const size_t length = utf8_sequence_length(bytes, i);
    // A bad byte is skipped alone, so a valid sequence right after it is kept: "\xC3A" keeps "A".
    if (length == 0) {
      ++i;
      continue;
    }
    out.append(bytes.substr(i, length));
    i += length;
  }
  return out;
}

std::string replace_invalid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const size_t length = utf8_sequence_length(bytes, i);
    if (length == 0) {
      // One replacement character per rejected byte: "\xF0\x9F" at the end fails at F0 (cut off)
      // and again at 9F (stray continuation), giving two.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(bytes.substr(i, length));
    i += length;
  }
  return out;
}

bool is_one_line(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // C0 controls, tab, CR and LF among them, and DEL make the text fail.
    if (byte < 0x20 || byte == 0x7F) return false;
    const auto at = [&](size_t k) {
      // Past the end reads as 0, which matches none of the continuation values tested below.
      return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
    };
    // U+0080..U+009F are C2 80..C2 9F; U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (byte == 0xC2 && at(1) >= 0x80 && at(1) <= 0x9F) return false;
    if (byte == 0xE2 && at(1) == 0x80 && (at(2) == 0xA8 || at(2) == 0xA9)) return false;
  }
  return true;
}

size_t character_count(std::string_view text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    // Counts every byte that is not 10xxxxxx, so each ill-formed lead or stray byte also counts as
    // one character.
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

std::string clip_text(std::string_view text, size_t max_characters) {
  size_t characters = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Count lead bytes only, so the cut never falls inside a character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // The cut falls at the lead byte of character number max_characters counted from 0:
    // clip_text("héllo", 2) reaches the 'l' at byte 3 with the count at 2 and returns "hé"; a
    // limit of 0 gives "".
    if (characters++ == max_characters) return std::string(text.substr(0, i));
  }
  return std::string(text);
}

}  // namespace tallyglow::common
