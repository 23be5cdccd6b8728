// The microphone's sample ring: counts of what is stored, dropped and
// taken at the boundaries of the room, wrap-around order, the consumer's
// single-sample calls, no allocation once made, and a two-thread run that
// checks every sample arrives once and in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <thread>
#include <vector>

#include "velmo/realtime.hpp"
#include "velmo_system/spsc_ring.hpp"

namespace velmo_system::mic {
namespace {

constexpr std::size_t kCap = SpscRing::kCapacity;

std::vector<float> ramp(std::size_t n, float from = 0.0f) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), from);
    return v;
}

TEST(SpscRing, StartsEmptyAndZeroed) {
    auto ring = SpscRing::create();
    EXPECT_EQ(ring->capacity(), 16384u);
    EXPECT_EQ(ring->len(), 0u);
    float v = 1.0f;
    EXPECT_FALSE(ring->peek(v));
    EXPECT_FALSE(ring->take(v));
    EXPECT_EQ(ring->skip(10), 0u);
    std::vector<float> out(8, 7.0f);
    EXPECT_EQ(ring->pop(out), 0u);
    EXPECT_EQ(out[0], 7.0f);  // nothing written when nothing is there
}

struct PushCase {
    std::size_t fill;     // samples already in the ring
    std::size_t push;     // samples offered
    std::size_t dropped;  // expected return of push
};

TEST(SpscRing, PushStoresWhatFitsAndReportsTheRestDropped) {
    const PushCase cases[] = {
        {0, 0, 0},        {0, 1, 0},
        {0, kCap - 1, 0}, {0, kCap, 0},
        {0, kCap + 1, 1}, {kCap - 500, 1000, 500},  // 500 of free room: the first 500 stay
        {kCap - 1, 1, 0}, {kCap - 1, 2, 1},
        {kCap, 1, 1},     {kCap, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "fill " << c.fill << " push " << c.push);
        auto ring = SpscRing::create();
        ASSERT_EQ(ring->push(std::vector<float>(c.fill, -1.0f)), 0u);
        const auto block = ramp(c.push);
        EXPECT_EQ(ring->push(block), c.dropped);
        const std::size_t stored = c.push - c.dropped;
        EXPECT_EQ(ring->len(), c.fill + stored);
        EXPECT_EQ(ring->written(), c.fill + stored);
        // What was stored is the front of the block, in order.
        EXPECT_EQ(ring->skip(c.fill), c.fill);
        std::vector<float> out(c.push + 1, -2.0f);
        ASSERT_EQ(ring->pop(out), stored);
        for (std::size_t i = 0; i < stored; ++i) ASSERT_EQ(out[i], block[i]) << i;
        EXPECT_EQ(out[stored], -2.0f);
    }
}

struct PopCase {
    std::size_t fill;
    std::size_t want;
    std::size_t got;
};

TEST(SpscRing, PopTakesAtMostTheFillLevel) {
    const PopCase cases[] = {
        {0, 1, 0},          {1, 0, 0},          {1, 1, 1},
        {1, 2, 1},          {4096, 4095, 4095}, {4096, 4096, 4096},
        {4096, 4097, 4096}, {kCap, 4096, 4096}, {kCap, kCap + 1, kCap},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "fill " << c.fill << " want " << c.want);
        auto ring = SpscRing::create();
        ASSERT_EQ(ring->push(ramp(c.fill)), 0u);
        std::vector<float> out(c.want);
        EXPECT_EQ(ring->pop(out), c.got);
        EXPECT_EQ(ring->len(), c.fill - c.got);
        EXPECT_EQ(ring->consumed(), c.got);
        for (std::size_t i = 0; i < c.got; ++i) ASSERT_EQ(out[i], static_cast<float>(i));
    }
}

TEST(SpscRing, BlocksThatStraddleTheEndOfTheBufferKeepTheirOrder) {
    // Odd block lengths walk the wrap point through every offset class.
    auto ring = SpscRing::create();
    std::vector<float> out(5003);
    float next_in = 0.0f;
    float next_out = 0.0f;
    for (int round = 0; round < 40; ++round) {
        const auto block = ramp(4999, next_in);
        ASSERT_EQ(ring->push(block), 0u);
        next_in += 4999.0f;
        const std::size_t got = ring->pop(out);
        for (std::size_t i = 0; i < got; ++i) ASSERT_EQ(out[i], next_out++) << "round " << round;
    }
    EXPECT_GT(ring->written(), 10 * kCap);
}

TEST(SpscRing, PeekTakeAndSkipWorkFromTheFront) {
    auto ring = SpscRing::create();
    ASSERT_EQ(ring->push(ramp(10)), 0u);
    float v = -1.0f;
    ASSERT_TRUE(ring->peek(v));
    EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(ring->len(), 10u);  // peek leaves it there
    ASSERT_TRUE(ring->take(v));
    EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(ring->skip(3), 3u);
    ASSERT_TRUE(ring->take(v));
    EXPECT_EQ(v, 4.0f);
    EXPECT_EQ(ring->skip(100), 5u);  // only what is there
    EXPECT_EQ(ring->len(), 0u);
    EXPECT_FALSE(ring->take(v));
    EXPECT_EQ(ring->consumed(), 10u);
}

TEST(SpscRing, AllocatesNothingOnceCreated) {
    auto ring = SpscRing::create();
    std::vector<float> in = ramp(3000);
    std::vector<float> out(4096);
    velmo::rt::reset_counts();
    {
        velmo::rt::RealtimeScope realtime;
        float v = 0.0f;
        for (int i = 0; i < 200; ++i) {
            (void)ring->push(in);
            (void)ring->pop(std::span<float>(out).first(static_cast<std::size_t>(i % 7) * 500));
            (void)ring->peek(v);
            (void)ring->take(v);
            (void)ring->skip(3);
            (void)ring->len();
        }
    }
    EXPECT_EQ(velmo::rt::counts().allocations, 0u);
    EXPECT_EQ(velmo::rt::counts().frees, 0u);
}

// Two threads, uneven block lengths, the consumer mixing pop, take and
// skip: every sample arrives once and in order, what push reports dropped
// was really not stored (the producer offers it again, so the stream stays
// whole), and len never leaves 0..capacity. Run under TSan too.
TEST(SpscRing, TwoThreadStressKeepsOrderAndCounts) {
    constexpr std::uint64_t kTotal = 3'000'000;
    auto ring = SpscRing::create();
    std::thread producer([&] {
        std::vector<float> block(4096);
        std::uint64_t sent = 0;
        std::uint32_t len = 1;
        while (sent < kTotal) {
            len = (len * 1103515245u + 12345u) % 4096u + 1u;
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(len, kTotal - sent));
            for (std::size_t i = 0; i < n; ++i) {
                block[i] = static_cast<float>((sent + i) % (1u << 24));
            }
            const std::size_t lost = ring->push(std::span<const float>(block).first(n));
            sent += n - lost;
            if (lost == n) std::this_thread::yield();
        }
    });

    std::uint64_t expected = 0;  // stream position of the front sample
    bool in_order = true;
    bool level_ok = true;
    std::vector<float> out(4096);
    std::uint32_t pick = 7;
    while (expected < kTotal) {
        const std::size_t level = ring->len();
        level_ok = level_ok && level <= kCap;
        pick = (pick * 1664525u + 1013904223u);
        float v = 0.0f;
        switch ((pick >> 24) % 4) {
            case 0: {
                if (ring->take(v)) {
                    in_order = in_order && v == static_cast<float>(expected % (1u << 24));
                    ++expected;
                }
                break;
            }
            case 1: {
                expected += ring->skip((pick >> 8) % 7);
                break;
            }
            default: {
                const std::size_t n = (pick >> 8) % out.size() + 1;
                const std::size_t got = ring->pop(std::span<float>(out).first(n));
                for (std::size_t i = 0; i < got; ++i) {
                    in_order =
                        in_order && out[i] == static_cast<float>((expected + i) % (1u << 24));
                }
                expected += got;
                if (got == 0) std::this_thread::yield();
            }
        }
        if (!in_order) break;
    }
    producer.join();
    EXPECT_TRUE(in_order);
    EXPECT_TRUE(level_ok);
    EXPECT_EQ(ring->written(), kTotal);
    EXPECT_EQ(ring->consumed(), kTotal);
    EXPECT_EQ(ring->len(), 0u);
}

}  // namespace
}  // namespace velmo_system::mic
