// The digest-file reader: the build step that compiles the archive's digest
// into the program uses it too, so it needs nothing but the text helpers.
#include "driver/text.hpp"
#include "velmo_desktop/driver.hpp"

namespace velmo_desktop::driver {

namespace text {

std::size_t space_at(std::string_view s) {
    if (s.empty()) return 0;
    const auto b = static_cast<unsigned char>(s[0]);
    if (b == ' ' || (b >= 0x09 && b <= 0x0d)) return 1;
    if (s.size() >= 2 && b == 0xc2) {
        const auto c = static_cast<unsigned char>(s[1]);
        return c == 0x85 || c == 0xa0 ? 2 : 0;
    }
    if (s.size() >= 3) {
        const auto c = static_cast<unsigned char>(s[1]);
        const auto d = static_cast<unsigned char>(s[2]);
        if (b == 0xe1 && c == 0x9a && d == 0x80) return 3;  // U+1680
        if (b == 0xe2 && c == 0x80 && (d <= 0x8a || d == 0xa8 || d == 0xa9 || d == 0xaf)) return 3;
        if (b == 0xe2 && c == 0x81 && d == 0x9f) return 3;  // U+205F
        if (b == 0xe3 && c == 0x80 && d == 0x80) return 3;  // U+3000
    }
    return 0;
}

std::string_view trim(std::string_view s) {
    while (std::size_t n = space_at(s)) s.remove_prefix(n);
    // Scan forward for the last non-space: multi-byte spaces cannot be found
    // from the end.
    std::size_t end = 0;
    for (std::size_t i = 0; i < s.size();) {
        if (std::size_t n = space_at(s.substr(i))) {
            i += n;
        } else {
            ++i;
            end = i;
        }
    }
    return s.substr(0, end);
}

}  // namespace text

std::optional<std::string> parse_digest(std::string_view file_text) {
    std::string_view s = text::trim(file_text);
    std::size_t end = 0;
    while (end < s.size() && text::space_at(s.substr(end)) == 0) ++end;
    const std::string_view word = s.substr(0, end);
    if (word.size() != 64) return std::nullopt;
    std::string out;
    out.reserve(64);
    for (char c : word) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
        out.push_back(c);
    }
    return out;
}

}  // namespace velmo_desktop::driver
