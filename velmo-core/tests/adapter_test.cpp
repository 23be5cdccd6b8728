/*
 * Checks that FrameAdapter cuts blocks of any length into whole frames for a Processor and returns
 * the sound with one fixed delay, FRAME plus the latency budget. The delay tests build an adapter,
 * set its active flag or strength, send noise through run and compare the output with the input
 * that many samples earlier. DelayProcessor negates its input, so the sign of a sample shows
 * whether it took the processed or the dry path. An adapter carries samples over from call to
 * call, so a clean start needs a new adapter or a reset.
 */
#include "velmo_core/adapter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "velmo_core/processor.hpp"

namespace velmo_core {
namespace {

// A pure delay of `latency` samples whose output is the input negated and
// whose voice value counts the frames it has seen (0.01 per frame).
class DelayProcessor final : public Processor {
public:
    explicit DelayProcessor(std::size_t latency, int* calls = nullptr)
        : latency_(latency), line_(latency, 0.0f), calls_(calls) {}
    float process_frame(std::span<const float, FRAME> input,
                        std::span<float, FRAME> output) override {
        if (calls_ != nullptr) ++*calls_;
        for (std::size_t i = 0; i < FRAME; ++i) {
            // With latency 0 the line is empty, so indexing it or taking % latency_ would be
            // undefined.
            if (latency_ == 0) {
                output[i] = -input[i];
            } else {
                // Reading the slot before overwriting it yields the sample stored latency_ steps
                // ago. With latency 100, input[0] goes into slot 0 and comes out, negated, as
                // output[100]; the first 100 outputs are negated zeros.
                output[i] = -line_[pos_];
                line_[pos_] = input[i];
                pos_ = (pos_ + 1) % latency_;
            }
        }
        ++frames_;
        // Frame 1 gives 0.01 and frame 99 gives 0.99, but frame 100 wraps to 0.0, so the value
        // identifies a frame only in a short run.
        return static_cast<float>(frames_ % 100) / 100.0f;
    }
    // Restores the state the constructor sets up. The caller's call counter is left alone and
    // keeps counting across a reset.
    void reset() override {
        std::fill(line_.begin(), line_.end(), 0.0f);
        pos_ = 0;
        frames_ = 0;
    }
    std::size_t latency_samples() const override { return latency_; }
    const char* name() const override { return "delay"; }

private:
    std::size_t latency_;
    std::vector<float> line_;
    std::size_t pos_ = 0;
    int frames_ = 0;
    // Owned by the test and possibly null; the int must outlive the processor.
    int* calls_;
};

std::vector<float> noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    std::vector<float> x(n);
    for (float& v : x) v = dist(rng);
    return x;
}

// Runs the adapter over x cut into blocks of the given lengths (repeated).
std::vector<float> run(FrameAdapter& adapter, const std::vector<float>& x,
                       const std::vector<std::size_t>& blocks) {
    // NaN compares unequal to everything, so an output sample the adapter never wrote fails the
    // tests that check it.
    std::vector<float> y(x.size(), std::numeric_limits<float>::quiet_NaN());
    std::size_t at = 0;
    // The lengths are reused in turn and the last block is cut to what is left. A length of 0
    // makes an empty call, so at least one length must be positive or the loop would not end.
    for (std::size_t b = 0; at < x.size(); ++b) {
        const std::size_t n = std::min(blocks[b % blocks.size()], x.size() - at);
        adapter.process_inner(std::span<const float>(x).subspan(at, n),
                              std::span<float>(y).subspan(at, n));
        at += n;
    }
    return y;
}

// Stricter than ==: 0.0 and -0.0 differ here, while two NaNs with the same bits count as equal.
bool bit_equal(float a, float b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(SampleRing, WrapsAroundAndKeepsOrder) {
    // The second argument is the number of zeros the ring holds at the start. They count towards
    // its size and come out before anything pushed later.
    SampleRing ring(8, 3);
    EXPECT_EQ(ring.size(), 3u);
    std::vector<float> out(3);
    ring.pop(out);
    EXPECT_THAT(out, testing::ElementsAre(0.0f, 0.0f, 0.0f));
    for (float base : {1.0f, 10.0f, 100.0f}) {  // each round crosses the end of the buffer
        const std::vector<float> in{base, base + 1, base + 2, base + 3, base + 4, base + 5};
        ring.push(in);
        std::vector<float> got(6);
        ring.pop(got);
        EXPECT_EQ(got, in);
    }
    EXPECT_EQ(ring.size(), 0u);
}

// Output sample t is input sample t - (480 + budget), for every split of
// the input into blocks, whatever the processor's latency, on the
// processed and the dry path.
TEST(FrameAdapter, DelayIsFramePlusBudgetForAnyBlockLengths) {
    // The total delay must not depend on the processor's own latency. With latency 1000 and budget
    // 1440 it is 1920 samples: 480 for the frame, 1000 from the processor and 440 that the adapter
    // has to add.
    struct Case {
        std::size_t latency, budget;
        bool active;
        float strength;
    };
    const Case cases[] = {
        {0, 480, true, 1.0f},     {100, 480, true, 1.0f},   {480, 480, true, 1.0f},
        {1000, 1440, true, 1.0f}, {0, 0, true, 1.0f},       {480, 480, false, 1.0f},
        {480, 480, true, 0.0f},   {100, 1440, false, 1.0f},
    };
    // The lengths lie just below, on and just above a frame, reach the maximum block of 4096, and
    // include an empty block in mid-stream.
    const std::vector<std::vector<std::size_t>> splits = {
        {1, 479, 4096, 7, 480}, {480}, {1}, {4096}, {481, 0, 959, 13}};
    const std::vector<float> x = noise(20000, 1);
    for (const Case& c : cases) {
        for (const auto& blocks : splits) {
            FrameAdapter adapter(std::make_unique<DelayProcessor>(c.latency), 4096, c.budget);
            adapter.active = c.active;
            adapter.strength = c.strength;
            const std::vector<float> y = run(adapter, x, blocks);
            const std::size_t delay = FRAME + c.budget;
            ASSERT_EQ(adapter.delay_samples(), delay);
            // Strength 0 selects the dry path even when the adapter is active, so both conditions
            // are needed for the negated signal.
            const bool wet = c.active && c.strength > 0.0f;
            for (std::size_t t = 0; t < y.size(); ++t) {
                const float expected = t < delay ? 0.0f : (wet ? -x[t - delay] : x[t - delay]);
                // ==, not bit_equal: the test processor's start-up output
                // is a negated zero.
                ASSERT_EQ(y[t], expected)
                    << "latency " << c.latency << " budget " << c.budget << " active " << c.active
                    << " strength " << c.strength << " first block " << blocks[0] << " t " << t
                    << ": " << y[t] << " vs " << expected;
            }
        }
    }
}

TEST(FrameAdapter, ImpulseComesOutAt960WithBudget480) {
    for (bool active : {false, true}) {
        FrameAdapter adapter(std::make_unique<Rnnoise>(), 4096, 480);
        adapter.active = active;
        // Strength 0 keeps Rnnoise out of the sound, so the impulse must arrive unchanged whether
        // or not the adapter is active.
        adapter.strength = 0.0f;
        for (int round = 0; round < 2; ++round) {  // after construction, then after reset
            std::vector<float> x(2000, 0.0f);
            x[0] = 1.0f;
            const std::vector<float> y = run(adapter, x, {333});
            for (std::size_t t = 0; t < y.size(); ++t) {
                ASSERT_EQ(y[t], t == 960 ? 1.0f : 0.0f) << "t " << t << " round " << round;
            }
            // Without this, samples left over from the first round would shift or spoil the second
            // impulse. The second round thus shows that reset empties the buffers as well.
            adapter.reset();
        }
    }
}

TEST(FrameAdapter, PassthroughActiveIsInputDelayedBy960) {
    FrameAdapter adapter(std::make_unique<Passthrough>(), 4096, 480);
    // Passthrough has no latency of its own, so the whole budget of 480 is made up by padding.
    EXPECT_EQ(adapter.pad(), 480u);
    const std::vector<float> x = noise(5000, 2);
    const std::vector<float> y = run(adapter, x, {1, 479, 4096, 7, 480});
    for (std::size_t t = 0; t < y.size(); ++t) {
        // The bitwise check also requires the 960 start-up samples to be positive zeros.
        ASSERT_TRUE(bit_equal(y[t], t < 960 ? 0.0f : x[t - 960])) << t;
    }
}

// Strength <= 0 or NaN: dry bit-exact, processor idle, voice 1.0.
// Strength 1: processor output bit-exact. Between: the f32 mix.
TEST(FrameAdapter, StrengthTable) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float strength;
        bool processor_runs;
    } cases[] = {{0.0f, false}, {-0.0f, false}, {-0.5f, false}, {nan, false},
                 {-nan, false}, {1.0f, true},   {0.25f, true}};
    const std::vector<float> x = noise(6000, 3);
    for (const auto& c : cases) {
        int calls = 0;
        FrameAdapter adapter(std::make_unique<DelayProcessor>(0, &calls), 4096, 480);
        adapter.strength = c.strength;
        // A value the adapter would not set by itself, so that a voice of 1.0 afterwards proves
        // the idle path wrote it.
        adapter.voice = 0.5f;
        const std::vector<float> y = run(adapter, x, {700});
        EXPECT_EQ(calls > 0, c.processor_runs) << c.strength;
        if (!c.processor_runs) {
            EXPECT_EQ(adapter.voice, 1.0f) << c.strength;
        }
        // The first 960 samples are start-up output, where a negated zero would fail the bitwise
        // comparison.
        for (std::size_t t = 960; t < y.size(); ++t) {
            const float dry = x[t - 960];
            const float wet = -dry;
            float expected = dry;
            if (c.processor_runs) {
                // Bitwise equality depends on rounding, so this must keep the adapter's operations
                // and their order. At strength 0.25 a dry sample of 0.4 gives 0.4 * 0.75 - 0.4 *
                // 0.25, about 0.2.
                expected = c.strength < 1.0f ? dry * (1.0f - c.strength) + wet * c.strength : wet;
            }
            ASSERT_TRUE(bit_equal(y[t], expected)) << "strength " << c.strength << " t " << t;
        }
    }
}

TEST(FrameAdapter, VoiceIsThatOfTheLastCompletedFrame) {
    FrameAdapter adapter(std::make_unique<DelayProcessor>(0), 4096, 480);
    // The sample values don't matter, because DelayProcessor derives its voice from the frame
    // count alone.
    std::vector<float> in(4096, 0.1f), out(4096);
    auto feed = [&](std::size_t n) {
        adapter.process_inner(std::span<const float>(in).first(n), std::span<float>(out).first(n));
    };
    feed(0);
    EXPECT_EQ(adapter.voice, 1.0f);
    feed(479);  // no frame yet
    EXPECT_EQ(adapter.voice, 1.0f);
    feed(1);  // frame 1
    EXPECT_FLOAT_EQ(adapter.voice, 0.01f);
    feed(100);  // completes nothing
    EXPECT_FLOAT_EQ(adapter.voice, 0.01f);
    // The 100 samples already waiting plus 1440 make 1540, which is three whole frames with 100
    // left over again.
    feed(3 * 480);  // frames 2, 3 and 4
    EXPECT_FLOAT_EQ(adapter.voice, 0.04f);
}

TEST(FrameAdapter, EmptyBlockChangesNothing) {
    FrameAdapter adapter(std::make_unique<Passthrough>(), 4096, 480);
    const std::vector<float> x = noise(3000, 4);
    FrameAdapter reference(std::make_unique<Passthrough>(), 4096, 480);
    const std::vector<float> expected = run(reference, x, {250});
    // The pattern puts two empty calls after each block of 250, so an empty call that moved any
    // buffer position would show up in the later samples.
    const std::vector<float> y = run(adapter, x, {250, 0, 0});
    EXPECT_EQ(y, expected);
}

// After reset an adapter behaves exactly like a new one around a new
// processor with the same settings.
TEST(FrameAdapter, ResetEqualsNew) {
    using Make = std::unique_ptr<Processor> (*)();
    // The lambdas capture nothing, so they convert to plain function pointers. Each call builds a
    // new processor, which keeps the used and the fresh adapter from sharing state.
    const Make makers[] = {
        [] { return std::unique_ptr<Processor>(std::make_unique<Passthrough>()); },
        [] { return std::unique_ptr<Processor>(std::make_unique<Rnnoise>()); },
        [] { return std::unique_ptr<Processor>(std::make_unique<DelayProcessor>(300)); },
    };
    // 7777 samples are 16 frames and 97 samples, so reset is called with a frame partly filled.
    const std::vector<float> history = noise(7777, 5);
    const std::vector<float> x = noise(9600, 6);
    for (Make make : makers) {
        // Covers the processed path, the mix of both and the dry path, since each depends on
        // different buffered state.
        for (float strength : {1.0f, 0.6f, 0.0f}) {
            FrameAdapter used(make(), 4096, 480);
            used.strength = strength;
            (void)run(used, history, {1000, 3});
            used.reset();
            EXPECT_EQ(used.voice, 1.0f);
            // Strength is a setting, not signal state, so reset must keep it while voice goes back
            // to its initial 1.0.
            EXPECT_EQ(used.strength, strength);
            FrameAdapter fresh(make(), 4096, 480);
            fresh.strength = strength;
            EXPECT_EQ(run(used, x, {512}), run(fresh, x, {512}))
                << used.processor().name() << " strength " << strength;
        }
    }
}

using FrameAdapterDeathTest = testing::Test;

// A death test runs the statement in a child process and matches the text against what that
// process writes to stderr, so rewording the message breaks the test.
TEST_F(FrameAdapterDeathTest, ZeroMaxBlockIsFatal) {
    EXPECT_DEATH(FrameAdapter(std::make_unique<Passthrough>(), 0, 480),
                 "max_block must be positive");
}

// A processor that already delays by 480 samples cannot fit into a budget of 100, and padding can
// only add delay, so construction has to stop. The message must name the processor and both
// numbers.
TEST_F(FrameAdapterDeathTest, LatencyAboveBudgetIsFatal) {
    EXPECT_DEATH(FrameAdapter(std::make_unique<Rnnoise>(), 4096, 100),
                 "processor rnnoise needs 480 samples of latency, budget is 100");
}

}  // namespace
}  // namespace velmo_core
