// Quoting of names read from files: escapes, and the length cut.
#include <gtest/gtest.h>

#include <string>

#include "velmo/debug_text.hpp"

namespace {

using velmo::debug_quoted;
using velmo::kDebugQuotedMaxBytes;

TEST(DebugQuoted, EscapesQuotesBackslashesAndControls) {
    EXPECT_EQ(debug_quoted("a\"b\\c\n\r\t"), "\"a\\\"b\\\\c\\n\\r\\t\"");
    EXPECT_EQ(debug_quoted(std::string("x\0y", 3)), "\"x\\0y\"");
    EXPECT_EQ(debug_quoted("\x01\x7f\xc2\x85"), "\"\\u{1}\\u{7f}\\u{85}\"");
    EXPECT_EQ(debug_quoted("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
}

TEST(DebugQuoted, HugeNameIsCutToAShortMessage) {
    const std::string at_cap(kDebugQuotedMaxBytes, 'n');
    EXPECT_EQ(debug_quoted(at_cap), "\"" + at_cap + "\"");
    EXPECT_EQ(debug_quoted(at_cap + "m"), "\"" + at_cap + "\"... (201 bytes)");

    // A two-byte character straddling the cut is left out whole.
    const std::string straddle = std::string(kDebugQuotedMaxBytes - 1, 'n') + "\xc3\xa9tail";
    EXPECT_EQ(debug_quoted(straddle),
              "\"" + std::string(kDebugQuotedMaxBytes - 1, 'n') + "\"... (205 bytes)");

    // 64 KB of binary: every byte may expand to an escape, yet the message
    // stays within a few hundred bytes.
    std::string binary(65535, '\0');
    for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 37 % 256);
    const std::string q = debug_quoted(binary);
    EXPECT_LE(q.size(), 8 * kDebugQuotedMaxBytes + 32);
    EXPECT_NE(q.find("... (65535 bytes)"), std::string::npos);
    // A run of stray continuation bytes is cut near the cap, not emptied.
    const std::string q2 = debug_quoted(std::string(1000, '\x80'));
    EXPECT_EQ(q2, "\"" + std::string(kDebugQuotedMaxBytes - 3, '\x80') + "\"... (1000 bytes)");
}

}  // namespace
