/*
 * Turns strings and 32-bit floats into JSON text, and narrows doubles to floats. append_f32 wraps
 * f32 and writes its empty result as null. f32 takes the shortest digits and the exponent from
 * to_chars and then lays them out itself, so the notation does not depend on the library's choice.
 * The functions keep no state between calls, and the append functions add to the caller's string
 * without clearing it.
 */
#include "json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace velmo_desktop::json_text {

void append_string(std::string& out, std::string_view text) {
    out += '"';
    for (const char ch : text) {
        // Plain char may be signed; without this cast, UTF-8 bytes from 0x80 up would be negative
        // and count as control characters below.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

float to_f32(double value) {
    constexpr double kMax = std::numeric_limits<float>::max();
    // FLT_MAX plus half a step: from here on the nearest f32 is infinity.
    constexpr double kRoundsToInfinity = 3.4028235677973366e38;
    if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
    if (std::fabs(value) >= kRoundsToInfinity) {
        return value > 0 ? std::numeric_limits<float>::infinity()
                         : -std::numeric_limits<float>::infinity();
    }
    // Values in this narrow band still round to the largest float but lie outside the float range,
    // so they are clamped before the conversion.
    if (std::fabs(value) > kMax) return static_cast<float>(std::copysign(kMax, value));
    return static_cast<float>(value);
}

std::optional<std::string> f32(float value) {
    if (!std::isfinite(value)) return std::nullopt;
    // The shortest round-trip digits come from scientific to_chars; the
    // layout is then chosen as the settings file has always had it: plain
    // decimals for exponents -5..15, "1.5e20" / "1e-7" outside.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (!sci.empty() && sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    // For 1.5e+20 the steps below yield digits "15" and exponent 20; atoi accepts the plus sign.
    const std::size_t e_pos = sci.find('e');
    std::string digits;
    for (const char c : sci.substr(0, e_pos)) {
        if (c != '.') digits += c;
    }
    const int exp10 = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
    // The sign is already in out, so negative zero gives "-0.0".
    if (digits == "0") return out + "0.0";
    if (exp10 >= -5 && exp10 < 16) {
        const int n = static_cast<int>(digits.size());
        if (exp10 < 0) {
            out += "0.";
            // 1.5e-03 has digits "15" and needs two zeros after the point: "0.0015".
            out.append(static_cast<std::size_t>(-exp10 - 1), '0');
            out += digits;
        } else if (exp10 + 1 >= n) {
            out += digits;
            // 1.5e+03 pads its two digits to four: "1500.0".
            out.append(static_cast<std::size_t>(exp10 + 1 - n), '0');
            out += ".0";
        } else {
            // 1.25e+01 splits "125" after two digits: "12.5".
            out += digits.substr(0, static_cast<std::size_t>(exp10 + 1));
            out += '.';
            out += digits.substr(static_cast<std::size_t>(exp10 + 1));
        }
        return out;
    }
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(exp10);
    return out;
}

void append_f32(std::string& out, float value) {
    if (auto text = f32(value)) {
        out += *text;
    } else {
        out += "null";
    }
}

}  // namespace velmo_desktop::json_text
