/*
 * Checks that a Result holds either a value or an error, using a small digit parser, a Result
 * whose two types are equal, and one with no value.
 */
#include "velmo/result.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

velmo::Result<int, std::string> parse_digit(char c) {
    if (c < '0' || c > '9') return velmo::Err(std::string("not a digit"));
    return c - '0';
}

TEST(Result, HoldsValueOrError) {
    auto good = parse_digit('7');
    // ASSERT stops the test here on failure, so the dereference below never touches a missing
    // value.
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, 7);
    auto bad = parse_digit('x');
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "not a digit");
    EXPECT_EQ(bad.value_or(-1), -1);
}

TEST(Result, SameValueAndErrorTypeStayApart) {
    velmo::Result<std::string, std::string> v = std::string("value");
    // Both sides are strings, so only the Err wrapper selects the error side.
    velmo::Result<std::string, std::string> e = velmo::Err(std::string("error"));
    EXPECT_TRUE(v.ok());
    EXPECT_FALSE(e.ok());
    EXPECT_EQ(e.error(), "error");
}

TEST(Result, VoidCarriesOnlyTheError) {
    velmo::Result<void, int> fine;
    velmo::Result<void, int> broken = velmo::Err(5);
    EXPECT_TRUE(fine);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), 5);
}

}  // namespace
