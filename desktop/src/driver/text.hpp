// Small text helpers of the driver code.
#pragma once

#include <string>
#include <string_view>

namespace velmo_desktop::driver::text {

// Length in bytes of the Unicode white-space character at the start of s, or 0.
std::size_t space_at(std::string_view s);
std::string_view trim(std::string_view s);
// Invalid UTF-8 sequences replaced by U+FFFD.
std::string valid_utf8(std::string_view bytes);
bool is_utf8(std::string_view bytes);

}  // namespace velmo_desktop::driver::text
