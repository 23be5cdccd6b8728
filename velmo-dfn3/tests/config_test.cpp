/*
 * Pins down the text layer under the model configuration: whole numbers, floats and the INI
 * format. Each parser returns either a value or an error whose exact words callers pass on, so the
 * tests compare full messages. The number parsers take the whole string as it stands and do not
 * trim; removing blanks around a value is the work of parse_ini.
 */
#include "velmo_dfn3/config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using velmo_dfn3::parse_f32;
using velmo_dfn3::parse_ini;
using velmo_dfn3::parse_u64;

TEST(ParseU64, AcceptsPlainAndPlusSignedDecimals) {
    struct Case {
        const char* text;
        std::uint64_t value;
    };
    // Leading zeros do not switch to octal, so "007" is 7. The last value is 2^64 - 1, the largest
    // that fits.
    for (const Case& c : {Case{"0", 0}, Case{"48000", 48000}, Case{"+48000", 48000}, Case{"007", 7},
                          Case{"18446744073709551615", 18446744073709551615u}}) {
        auto r = parse_u64(c.text);
        ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
        EXPECT_EQ(*r, c.value) << c.text;
    }
}

TEST(ParseU64, RejectsEverythingElseWithTheParsersText) {
    struct Case {
        const char* text;
        const char* error;
    };
    const char* empty = "cannot parse integer from empty string";
    const char* digit = "invalid digit found in string";
    const char* large = "number too large to fit in target type";
    // 18446744073709551616 is 2^64, one past the limit. The final pair differs in which fault
    // comes first: digits that overflow before the x report the size, an x right after the 1
    // reports the digit. A lone sign counts as a bad digit, not as empty text.
    for (const Case& c :
         {Case{"", empty}, Case{"+", digit}, Case{"-", digit}, Case{"-1", digit},
          Case{"++1", digit}, Case{"48000.0", digit}, Case{"1e3", digit}, Case{" 1", digit},
          Case{"0x10", digit}, Case{"18446744073709551616", large},
          Case{"99999999999999999999", large},
          // The first fault in reading order wins.
          Case{"99999999999999999999x", large}, Case{"1x99999999999999999999", digit}}) {
        auto r = parse_u64(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().to_string(), c.error) << c.text;
    }
}

TEST(ParseF32, ReadsDecimalAndExponentNotation) {
    struct Case {
        const char* text;
        float value;
    };
    // A literal out of range is still well formed and becomes infinity with its sign, so callers
    // must be ready for an infinite result although the word "inf" is refused.
    for (const Case& c : {Case{"1", 1.0f}, Case{"+1", 1.0f}, Case{"-0.5", -0.5f}, Case{"1.", 1.0f},
                          Case{".25", 0.25f}, Case{"1e2", 100.0f}, Case{"2.5E-1", 0.25f},
                          Case{"0.1", 0.1f}, Case{"1e50", std::numeric_limits<float>::infinity()},
                          Case{"-1e50", -std::numeric_limits<float>::infinity()}}) {
        auto r = parse_f32(c.text);
        ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
        EXPECT_EQ(*r, c.value) << c.text;
    }
}

TEST(ParseF32, NanAndInfinitySpellingsAreNotFloatLiterals) {
    // Standard conversions such as strtof accept these spellings in any case, so the refusal has
    // to cover mixed case and signs too.
    for (const char* text : {"nan", "NaN", "-nan", "+NAN", "inf", "-Inf", "+INF", "infinity",
                             "-Infinity", "+iNfInItY"}) {
        auto r = parse_f32(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().to_string(), "invalid float literal") << text;
    }
}

TEST(ParseF32, RejectsMalformedLiterals) {
    EXPECT_EQ(parse_f32("").error().to_string(), "cannot parse float from empty string");
    // Each text starts like a number or comes close to one. "1f" and "1,5" have a valid beginning,
    // so a parser that stopped at the first odd character would wrongly accept them.
    for (const char* text :
         {".", "+", "e5", "1e", "1e+", "1.2.3", "0x1p3", "1,5", " 1", "1f", "nan(1)", "infin"}) {
        auto r = parse_f32(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().to_string(), "invalid float literal") << text;
    }
}

TEST(ParseIni, ReadsSectionsKeysAndTrimmedValues) {
    // [DF] sits between the two [df] parts, so its sr = 1 would overwrite the wrong value if
    // section names ignored case.
    auto r = parse_ini(
        "; comment\n[df]\nsr = 48000\n  # indented comment\nnorm_tau=  1  \n"
        "[DF]\nsr = 1\n[df]\nsr = 44100 ; inline comment\n[empty]\n");
    ASSERT_TRUE(r) << r.error().to_string();
    // A repeated section adds to the first and a repeated key replaces it.
    EXPECT_EQ(r->get("df", "sr").value_or("?"), "44100");
    EXPECT_EQ(r->get("df", "norm_tau").value_or("?"), "1");
    // Names are case-sensitive.
    EXPECT_EQ(r->get("DF", "sr").value_or("?"), "1");
    EXPECT_FALSE(r->get("df", "SR"));
    EXPECT_TRUE(r->has_section("empty"));  // a section without keys still exists
    EXPECT_FALSE(r->get("train", "model"));
}

TEST(ParseIni, RejectsTextThatIsNotUtf8OrNotIni) {
    struct Case {
        std::string text;
        const char* error;
    };
    // The line has 6 + 200 = 206 characters, above the limit of 190. It must be refused, not cut
    // into two lines.
    const std::string long_line = "[df]\nkey = " + std::string(200, 'x') + "\n";
    // The NUL case passes its length, 17, because a string built from the literal alone would end
    // at the NUL and look valid.
    for (const Case& c :
         {Case{"[df]\nsr = \xff\n", "stream did not contain valid UTF-8"},
          Case{"[df]\nsr = \xc0\xaf\n", "stream did not contain valid UTF-8"},      // overlong
          Case{"[df]\nsr = \xed\xa0\x80\n", "stream did not contain valid UTF-8"},  // surrogate
          Case{"[df]\nsr = \xe2\x82\n", "stream did not contain valid UTF-8"},      // cut short
          Case{"[df]\nsr 48000\n", "parse error on line 2"},
          Case{"[df\nsr = 1\n", "parse error on line 1"},
          Case{std::string("[df]\nsr = 4\0"
                           "8000\n",
                           17),
               "NUL character on line 2"},
          Case{long_line, "line 2 is longer than 190 characters"}}) {
        auto r = parse_ini(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().to_string(), c.error);
    }
    // Two-byte and four-byte sequences are accepted, so the check refuses malformed text and not
    // everything beyond ASCII.
    auto utf8 = parse_ini("[train]\nnote = caf\xc3\xa9 \xf0\x9f\x8e\xb5\n");
    ASSERT_TRUE(utf8) << utf8.error().to_string();
}

}  // namespace
