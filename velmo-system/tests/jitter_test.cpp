// The jitter buffer between the microphone's processing thread and an
// output procedure: start threshold, backlog trim, underrun tail and target
// growth, relaxation, step-ratio bounds, fill levels on both sides of every
// boundary (no unsigned wrap-around), and simulated clocks: equal clocks
// give the input back bit for bit after the fade-in, drifting clocks are
// steered without underruns.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numeric>
#include <thread>
#include <vector>

#include "velmo/realtime.hpp"
#include "velmo_system/jitter.hpp"
#include "velmo_system/spsc_ring.hpp"

namespace velmo_system::mic {
namespace {

// Distinct, exactly representable values: sample i is i + 1.
std::vector<float> ramp(std::size_t n, std::size_t from = 0) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(from + i + 1);
    return v;
}

void fill(SpscRing& ring, std::size_t n, std::size_t from = 0) {
    ASSERT_EQ(ring.push(ramp(n, from)), 0u);
}

// Starts `j` on n + 257 samples (n = the block): target + 1 stay behind.
void start_on_a_block(Jitter& j, SpscRing& ring, std::vector<float>& block) {
    fill(ring, block.size() + 257);
    ASSERT_FALSE(j.pull(ring, block));
    ASSERT_TRUE(j.started);
}

float fade_weight(std::size_t k) {
    return static_cast<float>(k + 1) / 65.0f;
}

struct StartCase {
    std::size_t n;
    std::uint64_t target;
    std::size_t fill;
    bool starts;
};

TEST(Jitter, StartsOnceTheRingHoldsABlockPlusTargetPlusOne) {
    const StartCase cases[] = {
        {512, 256, 0, false},     {512, 256, 768, false}, {512, 256, 769, true},
        {1, 256, 257, false},     {1, 256, 258, true},    {4096, 4096, 8192, false},
        {4096, 4096, 8193, true}, {64, 256, 321, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "n " << c.n << " target " << c.target << " fill " << c.fill);
        auto ring = SpscRing::create();
        fill(*ring, c.fill);
        Jitter j;
        j.target = c.target;
        std::vector<float> out(c.n, -1.0f);
        EXPECT_FALSE(j.pull(*ring, out));
        EXPECT_EQ(j.started, c.starts);
        if (!c.starts) {
            EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; }));
            EXPECT_EQ(ring->len(), c.fill);  // nothing taken while waiting
            continue;
        }
        // The block is the ring's front, faded in from silence over 64 samples.
        EXPECT_EQ(ring->len(), c.fill - c.n);
        for (std::size_t k = 0; k < c.n; ++k) {
            const float s = static_cast<float>(k + 1);
            const float expected = k < 64 ? fade_weight(k) * s + (1.0f - fade_weight(k)) * 0.0f : s;
            ASSERT_EQ(out[k], expected) << k;
        }
    }
}

TEST(Jitter, FadeInCarriesOverIntoTheNextShortBlock) {
    auto ring = SpscRing::create();
    fill(*ring, 40 + 256 + 1);
    Jitter j;
    std::vector<float> a(40), b(40);
    ASSERT_FALSE(j.pull(*ring, a));
    ASSERT_EQ(j.fade_in, 24u);
    ASSERT_EQ(j.last_out, a.back());
    ASSERT_FALSE(j.pull(*ring, b));
    EXPECT_EQ(j.fade_in, 0u);
    // The second block goes on with weights 41/65 .. 64/65, now from the
    // last sample the first block gave.
    for (std::size_t k = 0; k < 40; ++k) {
        const float s = static_cast<float>(40 + k + 1);
        const float g = fade_weight(40 + k);
        const float expected = k < 24 ? g * s + (1.0f - g) * a.back() : s;
        ASSERT_EQ(b[k], expected) << k;
    }
}

struct TrimCase {
    std::size_t n;
    std::uint64_t rate;
    std::size_t fill;
    bool trims;
};

// The bound is max(3n + 2 target, n + target + rate / 10); both branches,
// at and one above the bound, from a stopped and from a running buffer.
TEST(Jitter, TrimCutsAnOvergrownBacklogToABlockPlusTargetPlusOne) {
    const TrimCase cases[] = {
        {512, 48000, 5568, false},                             // at max(2048, 5568)
        {512, 48000, 5569, true},  {2048, 8000, 6656, false},  // at max(6656, 3104)
        {2048, 8000, 6657, true},  {1, 0, 515, false},  // at max(515, 257): no rate, no division
        {1, 0, 516, true},
    };
    for (const bool running : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "n " << c.n << " rate " << c.rate << " fill "
                                            << c.fill << (running ? " running" : " stopped"));
            auto ring = SpscRing::create();
            Jitter j;
            j.rate = c.rate;
            std::vector<float> out(c.n);
            std::size_t pushed = 0;
            if (running) {
                start_on_a_block(j, *ring, out);
                pushed = c.n + 257;
                ASSERT_EQ(ring->len(), 257u);
            }
            const float before = running ? out.back() : 0.0f;
            fill(*ring, c.fill - ring->len(), pushed);
            pushed += c.fill - (running ? 257 : 0);
            ASSERT_EQ(ring->len(), c.fill);
            ASSERT_FALSE(j.pull(*ring, out));
            ASSERT_TRUE(j.started);
            if (!c.trims && !running) {
                // Nothing played yet: the start keeps n + 257 and skips the
                // rest silently, so the backlog costs no latency.
                EXPECT_EQ(ring->len(), 257u);
                continue;
            }
            if (!c.trims) {
                // Read on, a little faster than one sample per output.
                EXPECT_GE(ring->len() + 2 + c.n * 3 / 1000, c.fill - c.n);
                EXPECT_LE(ring->len(), c.fill - c.n);
                continue;
            }
            // n + 257 remain after the cut, one goes into held, n in all leave.
            EXPECT_EQ(ring->len(), 257u);
            EXPECT_EQ(j.level, static_cast<double>(c.n + 256));
            const std::size_t first = pushed - (c.n + 257);  // index of the first sample kept
            for (std::size_t k = 0; k < c.n; ++k) {
                const float s = static_cast<float>(first + k + 1);
                const float expected =
                    k < 64 ? fade_weight(k) * s + (1.0f - fade_weight(k)) * before : s;
                ASSERT_EQ(out[k], expected) << k;
            }
        }
    }
}

struct UnderrunCase {
    std::size_t produced;  // samples the ring still had for the block
};

TEST(Jitter, UnderrunFadesTheTailOutAndDoublesTheTarget) {
    const std::size_t n = 512;
    for (const std::size_t p : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64},
                                std::size_t{257}, std::size_t{511}}) {
        SCOPED_TRACE(testing::Message() << "produced " << p);
        auto ring = SpscRing::create();
        Jitter j;
        std::vector<float> out(n);
        fill(*ring, n + 257);
        ASSERT_FALSE(j.pull(*ring, out));
        // Leave exactly p samples for the next block (a ratio of exactly 1
        // takes one sample per output).
        ASSERT_EQ(ring->skip(257), 257u);
        fill(*ring, p, 100000);
        std::fill(out.begin(), out.end(), -1.0f);
        EXPECT_TRUE(j.pull(*ring, out));
        const std::size_t m = std::min<std::size_t>(p, 64);
        for (std::size_t i = 0; i < p; ++i) {
            const float s = static_cast<float>(100000 + i + 1);
            const float g =
                i + m >= p ? static_cast<float>(m - (i + m - p)) / static_cast<float>(m + 1) : 1.0f;
            ASSERT_EQ(out[i], s * g) << i;
        }
        for (std::size_t i = p; i < n; ++i) ASSERT_EQ(out[i], 0.0f) << i;
        EXPECT_FALSE(j.started);
        EXPECT_EQ(j.last_out, 0.0f);
        EXPECT_EQ(j.target, 512u);
        EXPECT_EQ(j.since_underrun, 0u);
        // Silence, without another underrun, until n + target + 1 are back.
        fill(*ring, n + 512, 200000);
        EXPECT_FALSE(j.pull(*ring, out));
        EXPECT_FALSE(j.started);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; }));
    }
}

TEST(Jitter, TargetDoublesOnEachUnderrunUpTo4096) {
    const std::size_t n = 256;
    auto ring = SpscRing::create();
    Jitter j;
    std::vector<float> out(n);
    for (const std::uint64_t expected : {512u, 1024u, 2048u, 4096u, 4096u, 4096u}) {
        fill(*ring, n + static_cast<std::size_t>(j.target) + 1);
        ASSERT_FALSE(j.pull(*ring, out));
        ASSERT_TRUE(j.started);
        ring->skip(ring->len());
        EXPECT_TRUE(j.pull(*ring, out));
        EXPECT_EQ(j.target, expected);
    }
}

struct RelaxCase {
    std::uint64_t target;
    std::uint64_t since_underrun;  // before the call
    std::uint64_t after;
    std::uint64_t since_after;
};

TEST(Jitter, TargetRelaxesAfterFiveQuietSeconds) {
    const std::size_t n = 512;
    const std::uint64_t due = 5 * 48000 - n;  // this call reaches five seconds
    const RelaxCase cases[] = {
        {4096, due, 3072, 0},
        {300, due, 256, 0},
        {256, due, 256, 0},
        {1024, due, 768, 0},
        {4096, due - 1, 4096, 5 * 48000 - 1},  // one sample short
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "target " << c.target << " since " << c.since_underrun);
        auto ring = SpscRing::create();
        Jitter j;
        j.target = c.target;
        j.since_underrun = c.since_underrun;
        fill(*ring, n + static_cast<std::size_t>(c.target) + 1);
        std::vector<float> out(n);
        ASSERT_FALSE(j.pull(*ring, out));
        EXPECT_EQ(j.target, c.after);
        EXPECT_EQ(j.since_underrun, c.since_after);
    }
}

struct RatioCase {
    double integral;
    double error;
    std::size_t n;
    double ratio;
};

TEST(Jitter, StepRatioHasADeadZoneAndStaysWithinBounds) {
    const RatioCase cases[] = {
        // Inside the zone the proportional term is silent; the integral stays.
        {0.0, 0.0, 256, 1.0},
        {0.0, -64.0, 256, 1.0},
        {0.0, 64.0, 256, 1.0},
        {0.0, 256.0, 256, 1.0},  // up to one block above the set point
        {0.0, 512.0, 512, 1.0},
        {0.0, 64.0, 1, 1.0},  // a tiny block still has the 64-sample zone
        {0.001, 40.0, 256, 1.001},
        {-0.002, -64.0, 256, 0.998},
        // Outside: 2e-5 per sample beyond the edge.
        {0.0, -114.0, 256, 1.0 - 50 * 2e-5},
        {0.0, 306.0, 256, 1.0 + 50 * 2e-5},
        {0.0, 65.0, 1, 1.0 + 2e-5},
        // Bounds, whatever the fill.
        {0.0, 1e12, 256, 1.003},
        {0.0, -1e12, 256, 0.997},
        {0.003, 1000.0, 256, 1.003},
        {-0.003, -1000.0, 256, 0.997},
        {0.003, -100.0, 256, 1.0 + 0.003 - (100.0 - 64.0) * 2e-5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "integral " << c.integral << " error " << c.error << " n " << c.n);
        EXPECT_NEAR(Jitter::step_ratio(c.integral, c.error, c.n), c.ratio, 1e-12);
    }
    EXPECT_EQ(Jitter::step_ratio(0.0, 200.0, 256), 1.0);  // exactly, not nearly
}

// A window minimum below n + target is "too little": the integral must
// slow the read down. Computed in unsigned arithmetic the difference wraps
// to a huge "too much" and the buffer speeds up into an underrun.
TEST(Jitter, LowWindowMinimumIsANegativeErrorNotAWrappedOne) {
    const std::size_t n = 256;
    auto ring = SpscRing::create();
    Jitter j;
    std::vector<float> out(n);
    start_on_a_block(j, *ring, out);
    std::size_t pushed = n + 257;
    // Hold the fill at each pull at n + 100, well below n + target - 64,
    // until enough 250 ms windows close in a row (fewer may be late blocks).
    std::uint32_t closed = 0;
    for (int i = 0; i < 1000 && closed < Jitter::kConfirmWindows; ++i) {
        const std::size_t have = ring->len();
        if (have < n + 100) {
            fill(*ring, n + 100 - have, pushed);
            pushed += n + 100 - have;
        }
        ASSERT_FALSE(j.pull(*ring, out));
        if (j.window_len == 0) ++closed;
    }
    ASSERT_EQ(closed, Jitter::kConfirmWindows);
    // The sample the read position has passed is not counted.
    EXPECT_EQ(j.level, static_cast<double>(n + 99));
    EXPECT_LT(j.integral, 0.0);
}

TEST(Jitter, StepRatioBoundsHoldInAPull) {
    // A large backlog just under the trim bound: 1.003 at most, so a block
    // of 4096 takes at most 4096 * 1.003 + 1 samples.
    const std::size_t n = 4096;
    auto ring = SpscRing::create();
    Jitter j;
    std::vector<float> out(n);
    start_on_a_block(j, *ring, out);
    fill(*ring, 3 * n + 512 - ring->len(), n + 257);  // 3n + 2 target: not trimmed
    // A fresh window that sees the backlog, as after a cut.
    j.level = static_cast<double>(ring->len());
    j.window_min = Jitter::kNoWindowMin;
    j.window_len = 0;
    ASSERT_FALSE(j.pull(*ring, out));
    const std::size_t before = ring->len();
    ASSERT_FALSE(j.pull(*ring, out));
    const std::size_t taken = before - ring->len();
    EXPECT_GE(taken, static_cast<std::size_t>(std::floor(n * 1.003)));
    EXPECT_LE(taken, static_cast<std::size_t>(std::ceil(n * 1.003)) + 1);
}

TEST(Jitter, PullAllocatesNothing) {
    auto ring = SpscRing::create();
    Jitter j;
    std::vector<float> in = ramp(700);
    std::vector<float> out(512);
    velmo::rt::reset_counts();
    {
        velmo::rt::RealtimeScope realtime;
        for (int i = 0; i < 2000; ++i) {
            (void)ring->push(
                std::span<const float>(in).first(static_cast<std::size_t>(i % 3) * 300));
            (void)j.pull(*ring,
                         std::span<float>(out).first(static_cast<std::size_t>(i % 5) * 100 + 1));
        }
    }
    EXPECT_EQ(velmo::rt::counts().allocations, 0u);
    EXPECT_EQ(velmo::rt::counts().frees, 0u);
}

// A producer thread and the pulling thread on one ring, as in the running
// microphone (and under TSan): whatever the timing, the output stays
// within the input's range and, away from fades, never runs backwards
// through the ramp, so no sample is read before it was written.
TEST(Jitter, PullsWhileAnotherThreadPushes) {
    constexpr std::size_t kTotal = 400'000;
    auto ring = SpscRing::create();
    std::atomic<bool> done{false};
    std::thread producer([&] {
        const auto input = ramp(kTotal);
        std::size_t sent = 0;
        while (sent < kTotal) {
            const std::size_t n = std::min<std::size_t>(197, kTotal - sent);
            const std::size_t lost = ring->push(std::span<const float>(input).subspan(sent, n));
            sent += n - lost;
            if (lost != 0) std::this_thread::yield();
        }
        done.store(true, std::memory_order_release);
    });
    Jitter j;
    std::vector<float> out(256);
    bool in_range = true;
    bool forward = true;
    int quiet_after_done = 0;
    while (quiet_after_done < 4) {
        const bool clean = j.started && j.fade_in == 0;
        const bool underrun = j.pull(*ring, out);
        for (std::size_t i = 0; i < out.size(); ++i) {
            in_range = in_range && out[i] >= 0.0f && out[i] <= static_cast<float>(kTotal);
            if (clean && !underrun && i > 0) forward = forward && out[i] >= out[i - 1];
        }
        if (!j.started && done.load(std::memory_order_acquire)) ++quiet_after_done;
        if (!j.started) std::this_thread::yield();
    }
    producer.join();
    EXPECT_TRUE(in_range);
    EXPECT_TRUE(forward);
}

// ---- Simulated clocks ---------------------------------------------------------
// A producer pushing `push` samples per period of its clock and a consumer
// pulling `pull` per period of its own, interleaved in time order; no real
// time passes. The producer's clock runs at 48000 * (1 + ppm 1e-6) Hz.
struct ClockRun {
    std::vector<float> input;
    std::vector<float> output;
    std::vector<std::uint64_t> underrun_at;  // output sample index of each underrun
    std::size_t first_started = 0;           // output index where audio began
    Jitter jitter;
    std::size_t max_fill = 0;
    std::vector<std::size_t> fill_at_pull;  // ring level before each pull
    double worst_lag = 0.0;  // most the producer was behind this clock at a pull, samples
};

// late(k): how many samples after its due time producer block k (from 1)
// arrives; blocks still arrive in order.
using Lateness = std::function<double(std::uint64_t)>;

ClockRun run_clocks(std::size_t push, std::size_t pull, double ppm, double seconds,
                    double consumer_offset, std::uint64_t watch_first = 0,
                    const Lateness& late = {}) {
    ClockRun r;
    r.jitter.watch_first = watch_first;
    auto ring = SpscRing::create();
    const double producer_rate = 48000.0 * (1.0 + ppm * 1e-6);
    const auto total = static_cast<std::size_t>(seconds * 48000.0);
    r.input.resize(total + 48000);
    std::uint32_t x = 12345;
    for (float& v : r.input) {
        x = x * 1664525u + 1013904223u;
        v = static_cast<float>(static_cast<std::int32_t>(x >> 8) - (1 << 23)) /
            static_cast<float>(1 << 23);
    }
    r.output.reserve(total + pull);
    std::vector<float> block(pull);
    std::size_t pushed = 0;
    std::uint64_t k = 1;  // next producer block ends at k * push / producer_rate
    std::uint64_t m = 0;  // next consumer block starts at offset + m * pull / 48000
    bool started_seen = false;
    while (r.output.size() < total) {
        const double t_push = static_cast<double>(k * push) / producer_rate +
                              (late ? late(k) / 48000.0 : 0.0);
        const double t_pull = (consumer_offset + static_cast<double>(m * pull)) / 48000.0;
        if (t_push <= t_pull) {
            const std::size_t lost =
                ring->push(std::span<const float>(r.input).subspan(pushed, push));
            pushed += push - lost;
            ++k;
        } else {
            if (pushed > 0)
                r.worst_lag =
                    std::max(r.worst_lag, consumer_offset + static_cast<double>(m * pull) -
                                              static_cast<double>(pushed));
            r.max_fill = std::max(r.max_fill, ring->len());
            r.fill_at_pull.push_back(ring->len());
            if (r.jitter.pull(*ring, block)) r.underrun_at.push_back(r.output.size());
            if (r.jitter.started && !started_seen) {
                started_seen = true;
                r.first_started = r.output.size();
            }
            r.output.insert(r.output.end(), block.begin(), block.end());
            ++m;
        }
    }
    return r;
}

struct EqualClockCase {
    std::size_t push;
    std::size_t pull;
};

TEST(Jitter, EqualClocksAreAPureDelayNotEndlessInterpolation) {
    const EqualClockCase cases[] = {{256, 256}, {256, 512}, {128, 256}, {480, 480}};
    for (const auto& c : cases) {
        // Where the consumer's cycle falls inside the producer's.
        for (const double offset : {0.0, 0.5, 37.0, 255.0}) {
            SCOPED_TRACE(testing::Message()
                         << "push " << c.push << " pull " << c.pull << " offset " << offset);
            const ClockRun r = run_clocks(c.push, c.pull, 0.0, 10.0, offset);
            ASSERT_TRUE(r.underrun_at.empty());
            EXPECT_EQ(r.jitter.integral, 0.0);
            const std::size_t begin = r.first_started + Jitter::kFade;
            // The delay is what lines the first clean sample up with the input.
            const auto it = std::find(r.input.begin(), r.input.end(), r.output[begin]);
            ASSERT_NE(it, r.input.end());
            const auto delay = static_cast<std::ptrdiff_t>(begin) - (it - r.input.begin());
            ASSERT_GT(delay, 0);
            std::size_t mismatches = 0;
            for (std::size_t i = begin; i < r.output.size(); ++i) {
                const auto src = static_cast<std::ptrdiff_t>(i) - delay;
                if (r.output[i] != r.input[static_cast<std::size_t>(src)]) ++mismatches;
            }
            EXPECT_EQ(mismatches, 0u) << "delay " << delay;
            // The delay stays within a block or so of n + target.
            EXPECT_LE(static_cast<std::size_t>(delay), 2 * c.pull + 256 + c.push + 1);
        }
    }
}

// Regression: the start kept whatever the first sufficient pull found, up
// to a producer block above n + target + 1, and equal clocks kept that for
// good. Now the delay is exactly the producer's worst lag at a pull plus
// n + target + 1, whatever the phase: what the session reports.
TEST(Jitter, StartingABlockLateWasLatencyForGood) {
    const EqualClockCase cases[] = {{256, 256}, {256, 512}, {128, 256}, {480, 480}, {512, 256}};
    for (const auto& c : cases) {
        for (const double offset : {0.0, 0.5, 37.0, 255.0}) {
            for (const std::uint64_t watch : {std::uint64_t{0}, std::uint64_t{12000}}) {
                SCOPED_TRACE(testing::Message() << "push " << c.push << " pull " << c.pull
                                                << " offset " << offset << " watch " << watch);
                const ClockRun r = run_clocks(c.push, c.pull, 0.0, 1.0, offset, watch);
                ASSERT_TRUE(r.underrun_at.empty());
                const std::size_t begin = r.first_started + Jitter::kFade;
                const auto it = std::find(r.input.begin(), r.input.end(), r.output[begin]);
                ASSERT_NE(it, r.input.end());
                // Output sample i plays at offset + i on the producer's time line.
                const double delay =
                    static_cast<double>(begin) - static_cast<double>(it - r.input.begin()) + offset;
                EXPECT_EQ(delay, r.worst_lag + static_cast<double>(c.pull) + 256.0 + 1.0);
                EXPECT_GE(r.first_started, watch);
            }
        }
    }
}

// The delay between output and input, or -1 when the output after the
// fade-in is not the input delayed bit for bit.
std::ptrdiff_t pure_delay(const ClockRun& r) {
    const std::size_t begin = r.first_started + Jitter::kFade;
    const auto it = std::find(r.input.begin(), r.input.end(), r.output[begin]);
    if (it == r.input.end()) return -1;
    const auto delay = static_cast<std::ptrdiff_t>(begin) - (it - r.input.begin());
    for (std::size_t i = begin; i < r.output.size(); ++i) {
        if (r.output[i] != r.input[i - static_cast<std::size_t>(delay)]) return -1;
    }
    return delay;
}

// Regression: the control counted the sample the read position had already
// passed as fill, so equal clocks sat one above the set point, and a window
// in which every producer block came just before the pull instead of just
// after it read a block plus one above: one past the dead zone. The
// integral crept and every sample was interpolated from then on.
TEST(Jitter, AlternatingBlockPhaseWasOnePastTheDeadZone) {
    // Blocks due exactly at the pull come half a sample after it while the
    // buffer watches and in its first window, so it starts at that worst
    // phase; from 0.5 s on they come just before the pull.
    const auto alternating = [](std::uint64_t k) { return k * 256 < 24000 ? 0.5 : 0.0; };
    const ClockRun r = run_clocks(256, 256, 0.0, 5.0, 0.0, 12000, alternating);
    ASSERT_TRUE(r.underrun_at.empty());
    EXPECT_EQ(r.jitter.integral, 0.0);
    EXPECT_GT(pure_delay(r), 0);
}

// Regression: one producer block arriving after the pull it was due for
// lowered that window's minimum by a block, 255 below the set point; the
// integral charged, never came back to exactly zero with equal clocks, and
// the route stayed interpolated for good. Under load such blocks come in
// windows in a row too (a window is 47 blocks here).
TEST(Jitter, OneLateBlockChargedTheIntegralForGood) {
    const std::vector<std::vector<std::uint64_t>> cases = {
        {200}, {333}, {200, 250}, {200, 250, 300}};
    for (const auto& late_blocks : cases) {
        SCOPED_TRACE(testing::Message() << "first late block " << late_blocks.front() << " of "
                                        << late_blocks.size());
        const auto late = [&late_blocks](std::uint64_t k) {
            return std::find(late_blocks.begin(), late_blocks.end(), k) != late_blocks.end()
                       ? 100.0
                       : 0.0;
        };
        const ClockRun r = run_clocks(256, 256, 0.0, 5.0, 0.0, 0, late);
        ASSERT_TRUE(r.underrun_at.empty());
        EXPECT_EQ(r.jitter.integral, 0.0);
        EXPECT_GT(pure_delay(r), 0);
    }
}

struct DriftCase {
    std::size_t push;
    std::size_t pull;
    double ppm;
    double seconds;
};

TEST(Jitter, DriftingClocksAreSteeredWithoutUnderruns) {
    const DriftCase cases[] = {
        {256, 256, 100, 60},  {256, 256, -100, 60}, {256, 256, 300, 60},
        {256, 256, -300, 60}, {128, 256, 300, 20},  {256, 512, -300, 20},
        {512, 256, 300, 20},  {480, 512, -100, 20}, {441, 480, -300, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "push " << c.push << " pull " << c.pull << " ppm " << c.ppm);
        const ClockRun r = run_clocks(c.push, c.pull, c.ppm, c.seconds, 17.0);
        for (const auto at : r.underrun_at)
            EXPECT_LT(at, 48000u) << "underrun after the first second";
        EXPECT_EQ(r.jitter.target, 256u);
        // Unsteered, 300 ppm moves the level by 864 samples a minute: far
        // enough to run dry, or past this bound, which the steered level
        // stays under. It never drops below one block at a pull either.
        EXPECT_LT(r.max_fill, 3 * c.pull + 512 + c.push);
        const std::size_t after_first_second = 48000 / c.pull;
        const auto lowest = std::min_element(
            r.fill_at_pull.begin() + static_cast<std::ptrdiff_t>(after_first_second),
            r.fill_at_pull.end());
        EXPECT_GE(*lowest, c.pull);
    }
}

}  // namespace
}  // namespace velmo_system::mic
