#include "velmo_dfn3/config.hpp"

#include <ini.h>
#include <locale.h>  // newlocale, strtof_l

#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace velmo_dfn3 {
namespace {

// inih reads lines into a fixed buffer of 200 bytes and silently splits a
// longer line into two; refusing such lines keeps the tail of one line from
// becoming a key of its own.
constexpr std::size_t kMaxLine = 190;

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    while (i < s.size()) {
        const unsigned c = byte(i);
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const unsigned cc = byte(i + k);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF.
        if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

int on_value(void* user, const char* section, const char* name, const char* value) {
    static_cast<Config*>(user)->set(section, name, value);
    return 1;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Decimal or exponent notation: digits with at most one point and at least
// one digit, then optionally e/E, an optional sign and at least one digit.
bool float_grammar(std::string_view s) {
    std::size_t i = 0;
    std::size_t digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    return i == s.size();
}

}  // namespace

bool Config::has_section(std::string_view section) const {
    return sections_.find(section) != sections_.end();
}

std::optional<std::string_view> Config::get(std::string_view section, std::string_view key) const {
    const auto s = sections_.find(section);
    if (s == sections_.end()) return std::nullopt;
    const auto k = s->second.find(key);
    if (k == s->second.end()) return std::nullopt;
    return std::string_view(k->second);
}

void Config::add_section(std::string section) {
    sections_[std::move(section)];
}

void Config::set(std::string section, std::string key, std::string value) {
    sections_[std::move(section)][std::move(key)] = std::move(value);
}

Result<Config> parse_ini(std::string_view text) {
    if (!valid_utf8(text)) return velmo::Err(Error("stream did not contain valid UTF-8"));
    std::size_t line = 1;
    std::size_t start = 0;
    std::vector<std::string_view> headers;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] == '\0')
            return velmo::Err(Error("NUL character on line " + std::to_string(line)));
        if (i == text.size() || text[i] == '\n') {
            std::size_t len = i - start;
            if (len > 0 && text[start + len - 1] == '\r') --len;
            if (len > kMaxLine)
                return velmo::Err(Error("line " + std::to_string(line) + " is longer than " +
                                        std::to_string(kMaxLine) + " characters"));
            headers.push_back(text.substr(start, len));
            ++line;
            start = i + 1;
        }
    }
    Config config;
    // inih reports only keys; a section header without keys still counts as
    // a section. Its name is the text between "[" and the first "]", as
    // inih reads it.
    for (std::string_view l : headers) {
        if (l.starts_with("\xEF\xBB\xBF")) l.remove_prefix(3);
        while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
        if (l.empty() || l.front() != '[') continue;
        const std::size_t close = l.find(']');
        if (close == std::string_view::npos) continue;
        config.add_section(std::string(l.substr(1, close - 1)));
    }
    const std::string owned(text);
    const int rc = ini_parse_string(owned.c_str(), on_value, &config);
    if (rc != 0) return velmo::Err(Error("parse error on line " + std::to_string(rc)));
    return config;
}

Result<std::uint64_t> parse_u64(std::string_view text) {
    if (text.empty()) return velmo::Err(Error("cannot parse integer from empty string"));
    std::string_view digits = text;
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return velmo::Err(Error("invalid digit found in string"));
    std::uint64_t value = 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Digit by digit, as the error that comes first in the text wins.
    for (char c : digits) {
        if (!is_digit(c)) return velmo::Err(Error("invalid digit found in string"));
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (value > (kMax - d) / 10)
            return velmo::Err(Error("number too large to fit in target type"));
        value = value * 10 + d;
    }
    return value;
}

Result<float> parse_f32(std::string_view text) {
    if (text.empty()) return velmo::Err(Error("cannot parse float from empty string"));
    std::string_view body = text;
    bool negative = false;
    if (body.front() == '+' || body.front() == '-') {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    const float sign = negative ? -1.0f : 1.0f;
    // Only decimal and exponent notation: "nan" and "inf" spellings are
    // refused here like any other word.
    if (!float_grammar(body)) return velmo::Err(Error("invalid float literal"));
    // strtof_l with the C locale: correctly rounded, never locale dependent;
    // out of range gives infinity or (signed) zero as wanted.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    const std::string owned(body);
    const float value = strtof_l(owned.c_str(), nullptr, c_locale);
    return sign * value;
}

}  // namespace velmo_dfn3
