// The DFN3 archive's "config.ini": parsing and the strict value rules.
//
// The archive is untrusted input. parse_ini accepts sections in square
// brackets and key = value lines (";" and "#" comments); a later key or
// section of the same name replaces the earlier value. Names are compared
// exactly. Values are read only by the strict rules below, never by a
// lenient conversion. Everything here runs off the audio threads and may
// allocate.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "velmo_dfn3/error.hpp"

namespace velmo_dfn3 {

// Parsed configuration: section -> key -> value text (white space trimmed).
class Config {
public:
    using Section = std::map<std::string, std::string, std::less<>>;

    bool has_section(std::string_view section) const;
    // The value text, or nothing when the section or key is missing.
    std::optional<std::string_view> get(std::string_view section, std::string_view key) const;
    void add_section(std::string section);
    void set(std::string section, std::string key, std::string value);

private:
    std::map<std::string, Section, std::less<>> sections_;
};

// Parses INI text. Errors: "stream did not contain valid UTF-8", or the line
// that does not parse.
Result<Config> parse_ini(std::string_view text);

// An unsigned decimal integer that fits 64 bits, with at most one leading
// "+". Errors: "cannot parse integer from empty string", "invalid digit
// found in string", "number too large to fit in target type".
Result<std::uint64_t> parse_u64(std::string_view text);

// A 32-bit float in decimal or exponent notation (optional sign, "inf",
// "infinity" and "nan" in any case), correctly rounded. Errors: "cannot
// parse float from empty string", "invalid float literal".
Result<float> parse_f32(std::string_view text);

}  // namespace velmo_dfn3
