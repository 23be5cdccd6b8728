// Renders a text the way error messages quote names read from files: in
// double quotes, with quotes, backslashes and control characters (C0, DEL
// and C1) escaped, so a hostile file cannot put control characters into a
// message, and cut after kDebugQuotedMaxBytes bytes of the text, so a
// 64 KB name cannot make a message of that size.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmo {

// Longer than any real name or message; shorter than a screen of text.
inline constexpr std::size_t kDebugQuotedMaxBytes = 200;

// "a\"b" for a"b; \n, \r, \t, \0 by name; other controls as \u{hex}. A text
// longer than kDebugQuotedMaxBytes keeps its first bytes (cut before a
// character that would not fit whole) and ends "... (N bytes), N being its
// whole length: "abc"... (70000 bytes).
std::string debug_quoted(std::string_view text);

}  // namespace velmo
