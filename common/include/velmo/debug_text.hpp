// Renders a text the way error messages quote names read from files: in
// double quotes, with quotes, backslashes and control characters (C0, DEL
// and C1) escaped, so a hostile file cannot put control characters into a
// message.
#pragma once

#include <string>
#include <string_view>

namespace velmo {

// "a\"b" for a"b; \n, \r, \t, \0 by name; other controls as \u{hex}.
std::string debug_quoted(std::string_view text);

}  // namespace velmo
