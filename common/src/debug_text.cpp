/*
 * Cuts the text first and escapes it afterwards, so the cap counts input bytes and the result may
 * be longer. One pass over the kept bytes then copies or escapes them, and the suffix gives the
 * length before the cut.
 */
#include "velmo/debug_text.hpp"

#include <cstdio>

namespace velmo {
namespace {

void append_code(std::string& out, unsigned code) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", code);
    out += buf;
}

}  // namespace

std::string debug_quoted(std::string_view whole) {
    std::string_view text = whole;
    if (text.size() > kDebugQuotedMaxBytes) {
        // Step back over UTF-8 continuation bytes so no character is split
        // (at most three: a longer run is no character anyway).
        std::size_t cut = kDebugQuotedMaxBytes;
        while (cut > kDebugQuotedMaxBytes - 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        // With 199 letters and a two-byte character after them, text[200] is a continuation byte,
        // so cut falls to 199 and the character is left out whole.
        text = text.substr(0, cut);
    }
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    append_code(out, c);
                } else if (c == 0xC2 && i + 1 < text.size() &&
                           static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                           static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
                    // U+0080..U+009F, the C1 controls, encoded as C2 80..9F.
                    append_code(out, static_cast<unsigned char>(text[i + 1]));
                    ++i;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out += '"';
    if (text.size() < whole.size()) out += "... (" + std::to_string(whole.size()) + " bytes)";
    return out;
}

}  // namespace velmo
