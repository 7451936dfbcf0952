/*
 * Turns a value into a literal for a POSIX shell or for PowerShell: the value goes inside single
 * quotes, and only the characters each language would read as the closing quote are escaped.
 */
#include "common/script_literals.hpp"

#include "common/text.hpp"

namespace tallyglow::common {

std::string shell_literal(std::string_view value) {
  constexpr std::string_view SAFE =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789@%+=:,./_-";
  // An empty value is never returned bare, since it would vanish as a word; it falls through and
  // becomes ''.
  if (!value.empty() && value.find_first_not_of(SAFE) == std::string_view::npos) {
    return std::string(value);
  }
  // Each ' becomes '\'' (close the quote, an escaped quote, reopen), e.g. it's -> 'it'\''s'.
  return "'" + replace_all(value, "'", "'\\''") + "'";
}

std::string powershell_literal(std::string_view value) {
  // PowerShell ends a single-quoted string at any of these, and reads each one doubled as itself.
  constexpr std::string_view QUOTES[] = {"'", "\u2018", "\u2019", "\u201A", "\u201B"};
  std::string out = "'";
  size_t at = 0;
  while (at < value.size()) {
    bool quoted = false;
    for (std::string_view quote : QUOTES) {
      // Each quote is matched as its whole UTF-8 byte sequence, so a three-byte typographic quote
      // is doubled whole and every other byte is copied one at a time.
      if (value.substr(at, quote.size()) == quote) {
        out.append(quote).append(quote);
        at += quote.size();
        quoted = true;
        break;
      }
    }
    if (!quoted) out += value[at++];
  }
  return out + "'";
}

}  // namespace tallyglow::common
