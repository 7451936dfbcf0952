#pragma once
// Values written into generated scripts as literals of the script's language, so a path holding
// quotes, blanks, "$", backslashes or non-ASCII characters reads back as exactly that path and
// never ends its literal early.
#include <string>
#include <string_view>

namespace tallyglow::common {

// One word for a POSIX shell or Python's shlex.split: unchanged when it holds only characters
// neither treats specially (letters, digits and @%+=:,./_-), else enclosed in single quotes with
// each single quote written as '\''. "" becomes ''.
std::string shell_literal(std::string_view value);

// A PowerShell single-quoted string: the value between single quotes, with every character that
// PowerShell reads as a single quote (the ASCII one and the typographic U+2018..U+201B) doubled.
// Nothing else is special inside such a string ("$", backticks and line breaks stay literal).
std::string powershell_literal(std::string_view value);

}  // namespace tallyglow::common
