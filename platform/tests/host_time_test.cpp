/*
 * Checks the conversion between clock ticks and nanoseconds, then the clock readings built on it.
 * A timebase is a fraction: nanoseconds are ticks × numer / denom, and ticks are the inverse. The
 * conversion test passes timebases explicitly, while the other replaces the process-wide clock and
 * timebase. The fixture resets both after each test so that a fake clock does not leak into the
 * next.
 */
#include "host_time/host_time.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

class HostTime : public ::testing::Test {
protected:
    void TearDown() override { host_time::testing::reset(); }
};

TEST_F(HostTime, ConversionsAreExactAndSaturate) {
    const host_time::Timebase arm{125, 3};  // 24 MHz ticks
    const host_time::Timebase unit{1, 1};
    struct Row {
        std::uint64_t ticks;
        host_time::Timebase tb;
        std::uint64_t ns;
    };
    const Row rows[] = {
        {0, arm, 0},
        {3, arm, 125},
        {24'000'000, arm, 1'000'000'000},
        {kMax, unit, kMax},
        // ticks × numer overflows 64 bits, the result does not.
        {240'000'000'000'000'000u, arm, 10'000'000'000'000'000'000u},
    };
    // Rows are checked in both directions, so they must divide exactly: 3 ticks × 125 / 3 = 125
    // ns.
    for (const auto& r : rows) {
        EXPECT_EQ(host_time::ticks_to_ns(r.ticks, r.tb), r.ns) << r.ticks;
        EXPECT_EQ(host_time::ns_to_ticks(r.ns, r.tb), r.ticks) << r.ns;
    }
    // Truncation: 256 samples at 48 kHz.
    EXPECT_EQ(host_time::ns_to_ticks(5'333'333, arm), 127'999u);
    EXPECT_EQ(host_time::ticks_to_ns(kMax, arm), kMax);
    EXPECT_EQ(host_time::ns_to_ticks(kMax, host_time::Timebase{1, 3}), kMax);
    // A zero in either half of the fraction gives 0 instead of a division by zero.
    EXPECT_EQ(host_time::ns_to_ticks(1000, host_time::Timebase{0, 3}), 0u);
    EXPECT_EQ(host_time::ticks_to_ns(1000, host_time::Timebase{125, 0}), 0u);
}

TEST_F(HostTime, NowFollowsClockAndTimebase) {
    const std::uint64_t a = host_time::now();
    const std::uint64_t b = host_time::now();
    EXPECT_LE(a, b);

    host_time::testing::set_clock([]() noexcept -> std::uint64_t { return 1'000'000'000; });
    EXPECT_EQ(host_time::now_ns(), 1'000'000'000u);
    EXPECT_EQ(host_time::now(), 1'000'000'000u);
    host_time::testing::set_timebase({125, 3});
    // 1'000'000'000 ns × 3 / 125 = 24'000'000 ticks.
    EXPECT_EQ(host_time::now(), 24'000'000u);

    host_time::Timebase tb{};
    EXPECT_EQ(host_time::timebase_info(tb), host_time::kSuccess);
    EXPECT_EQ(tb.numer, 125u);
    EXPECT_EQ(tb.denom, 3u);
    host_time::testing::set_timebase_unreadable(true);
    host_time::Timebase untouched{7, 9};
    EXPECT_EQ(host_time::timebase_info(untouched), host_time::kFailure);
    EXPECT_EQ(untouched.numer, 7u);

    host_time::testing::reset();
    EXPECT_GE(host_time::now(), b);
}

}  // namespace
