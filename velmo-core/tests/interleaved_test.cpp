/*
 * Checks Interleaved, which runs one FrameAdapter per channel over interleaved samples and fades
 * from one processor to the next when the mode changes. A channel plays its current adapter; a
 * switch after audio has run puts the new one in pending, and a further switch during that blend
 * waits in queued. The crossfade test rebuilds both sides with separate adapters and compares
 * sample by sample. Other tests read the channel state through engine(), and many call process
 * once beforehand because a switch before any audio takes effect without a blend.
 */
#include "velmo_core/interleaved.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "velmo_core/adapter.hpp"
#include "velmo_core/engine.hpp"

namespace velmo_core {
namespace {

std::vector<float> noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-0.3f, 0.3f);
    std::vector<float> x(n);
    for (float& v : x) v = dist(rng);
    return x;
}

// Feeds an adapter in blocks of `block` samples; returns its output.
std::vector<float> run_adapter(FrameAdapter& adapter, std::span<const float> x, std::size_t block) {
    std::vector<float> y(x.size());
    for (std::size_t at = 0; at < x.size(); at += block) {
        const std::size_t n = std::min(block, x.size() - at);
        adapter.process_inner(x.subspan(at, n), std::span<float>(y).subspan(at, n));
    }
    return y;
}

// Builds the adapter a runner is expected to use for this mode without a model, with the same
// block limit and budget, so that its output can serve as a reference.
FrameAdapter adapter_for(Mode mode) {
    Mode::Built built = Mode::build(mode, nullptr);
    FrameAdapter adapter(std::move(built.processor), 4096, 480);
    // Mode::build returns the active flag beside the processor, so it must be copied over by hand.
    adapter.active = built.active;
    return adapter;
}

// Mode 2 without a model and the unknown mode 7 both fall back to an inactive passthrough, so the
// signal is still delayed but not processed.
TEST(Mode, BuildTable) {
    const struct {
        std::uint32_t mode;
        const char* name;
        bool active;
    } cases[] = {{0, "passthrough", false},
                 {1, "rnnoise", true},
                 {2, "passthrough", false},
                 {7, "passthrough", false}};
    for (const auto& c : cases) {
        const Mode::Built built = Mode::build(c.mode, nullptr);
        EXPECT_STREQ(built.processor->name(), c.name) << c.mode;
        EXPECT_EQ(built.active, c.active) << c.mode;
    }
}

TEST(Interleaved, StartsInRnnoiseAtFullStrength) {
    Interleaved runner(2);
    ASSERT_EQ(runner.engine().channels.size(), 2u);
    EXPECT_EQ(runner.engine().mode, Mode(1));
    for (const Channel& ch : runner.engine().channels) {
        EXPECT_STREQ(ch.current.processor().name(), "rnnoise");
        EXPECT_TRUE(ch.current.active);
        EXPECT_EQ(ch.current.strength, 1.0f);
        EXPECT_EQ(ch.current.max_block(), 4096u);
        EXPECT_EQ(ch.current.delay_samples(), Interleaved::DELAY_SAMPLES);
    }
}

// Mode 1 -> 0 while running: counting from the first sample after the
// switch, samples 0..959 are the old adapter's, 960..1439 blend with weight
// (m - 959) / 480, and from 1439 on only the new adapter is heard.
TEST(Interleaved, CrossfadeWeightsAtTheBoundaries) {
    const std::vector<float> x = noise(9600, 1);
    // 2400 is a multiple of both the block length and the 480-sample frame, so the switch falls
    // between two calls. The takeover 1440 samples later falls in the block covering 1400 to 1499.
    constexpr std::size_t kSwitchAt = 2400;
    constexpr std::size_t kBlock = 100;  // takeover lands inside a block

    Interleaved runner(1);
    std::vector<float> y(x.size());
    for (std::size_t at = 0; at < x.size(); at += kBlock) {
        if (at == kSwitchAt) runner.set_mode(0);
        ASSERT_TRUE(runner.process(std::span<const float>(x).subspan(at, kBlock),
                                   std::span<float>(y).subspan(at, kBlock), kBlock));
    }

    // The old adapter's reference hears the whole signal, while the new one's starts at the
    // switch. So tail[m] lines up with y[2400 + m], and its first 960 samples are only start-up
    // silence, which is why the blend has to wait that long.
    FrameAdapter old_ref = adapter_for(1);
    const std::vector<float> old_out = run_adapter(old_ref, x, kBlock);
    FrameAdapter new_ref = adapter_for(0);
    const std::vector<float> tail =
        run_adapter(new_ref, std::span<const float>(x).subspan(kSwitchAt), kBlock);

    for (std::size_t t = 0; t < kSwitchAt + 960; ++t) {
        ASSERT_EQ(y[t], old_out[t]) << "before the blend, t " << t;
    }
    for (std::size_t m = 960; m < 1440; ++m) {
        // Runs from 1/480 at m = 960 to 480/480 = 1 at m = 1439, so the old adapter is still heard
        // in the first blended sample and gone in the last.
        const float w = static_cast<float>(m - 959) / 480.0f;
        const float a = old_out[kSwitchAt + m];
        const float b = tail[m];
        ASSERT_EQ(y[kSwitchAt + m], a + (b - a) * w) << "m " << m;
    }
    EXPECT_EQ(y[kSwitchAt + 960],
              old_out[kSwitchAt + 960] + (tail[960] - old_out[kSwitchAt + 960]) / 480.0f);
    // Starts at the last blended sample on purpose: its weight is already 1, so it must equal the
    // new adapter's output.
    for (std::size_t m = 1439; kSwitchAt + m < x.size(); ++m) {
        ASSERT_EQ(y[kSwitchAt + m], tail[m]) << "after the blend, m " << m;
        // The new adapter plays the dry signal, aligned like the old one.
        ASSERT_EQ(y[kSwitchAt + m], x[kSwitchAt + m - 960]);
    }
    const Channel& ch = runner.engine().channels[0];
    EXPECT_FALSE(ch.pending.has_value());
    EXPECT_STREQ(ch.current.processor().name(), "passthrough");
    EXPECT_FALSE(ch.current.active);
}

// No sound has been played yet, so there is nothing to fade from and the current adapter is
// swapped directly.
TEST(Interleaved, SwitchBeforeFirstProcessReplacesAtOnce) {
    Interleaved runner(2);
    runner.set_mode(0);
    for (const Channel& ch : runner.engine().channels) {
        EXPECT_FALSE(ch.pending.has_value());
        EXPECT_STREQ(ch.current.processor().name(), "passthrough");
    }
    const std::vector<float> x = noise(2 * 3000, 2);
    std::vector<float> y(x.size());
    ASSERT_TRUE(runner.process(x, y, 3000));
    for (std::size_t i = 0; i < y.size(); ++i) {
        // The delay is 960 frames, which is 2 * 960 values in an interleaved stereo buffer.
        ASSERT_EQ(y[i], i < 2 * 960 ? 0.0f : x[i - 2 * 960]) << i;
    }
}

// 1 -> 0, then 1 and 2 while that blend runs: the second switch waits in
// `queued`, the third replaces it there, and it starts its own blend only
// when the first has taken over.
TEST(Interleaved, SwitchesDuringABlendQueueAndTheLatestWins) {
    Interleaved runner(1);
    const std::vector<float> x = noise(20000, 3);
    std::vector<float> y(x.size());
    std::size_t at = 0;
    // An ASSERT inside the lambda leaves only the lambda, and at is then not advanced.
    auto feed = [&](std::size_t n) {
        ASSERT_TRUE(runner.process(std::span<const float>(x).subspan(at, n),
                                   std::span<float>(y).subspan(at, n), n));
        at += n;
    };
    const Channel& ch = runner.engine().channels[0];
    feed(1000);
    runner.set_mode(0);
    feed(500);
    runner.set_mode(1);
    ASSERT_TRUE(ch.queued.has_value());
    EXPECT_STREQ(ch.queued->processor().name(), "rnnoise");
    runner.set_mode(2);  // no model: passthrough, inactive
    EXPECT_STREQ(ch.queued->processor().name(), "passthrough");
    // The counter runs from the first switch; switching again during the blend must not restart
    // it.
    EXPECT_EQ(ch.counter, 500u);
    feed(939);  // counter 1439: not yet taken over
    EXPECT_TRUE(ch.queued.has_value());
    EXPECT_STREQ(ch.current.processor().name(), "rnnoise");
    feed(1);  // counter 1440: takeover, the queued adapter starts its blend
    EXPECT_FALSE(ch.queued.has_value());
    ASSERT_TRUE(ch.pending.has_value());
    EXPECT_EQ(ch.counter, 0u);
    // The adapter from the first switch is now the current one. The queued one has moved to
    // pending and counts its own 1440 samples from zero.
    EXPECT_STREQ(ch.current.processor().name(), "passthrough");
    feed(1440);
    EXPECT_FALSE(ch.pending.has_value());
    // The second blend mixes two equal signals, and a + (a - a) * w is a, so the output stays
    // exactly the delayed input from sample 2439 on.
    feed(x.size() - at);
    // Both passthrough adapters play the dry signal with the same delay.
    for (std::size_t t = 1000 + 1439; t < x.size(); ++t) ASSERT_EQ(y[t], x[t - 960]) << t;
}

TEST(Interleaved, SetModeWithTheCurrentModeDoesNothing) {
    Interleaved runner(1);
    std::vector<float> x(100, 0.1f), y(100);
    // Once audio has run, a needless rebuild would show up as a pending adapter; before that it
    // would be swapped in unnoticed.
    ASSERT_TRUE(runner.process(x, y, 100));
    runner.set_model(nullptr);
    runner.set_mode(1);
    EXPECT_FALSE(runner.engine().channels[0].pending.has_value());
}

TEST(Interleaved, SetModelRebuildsOnlyInVoiceMaskMode) {
    Interleaved runner(1);
    std::vector<float> x(100, 0.1f), y(100);
    // Needed so that the later rebuilds appear in pending and queued instead of replacing the
    // current adapter at once.
    ASSERT_TRUE(runner.process(x, y, 100));
    runner.set_model(nullptr);  // mode 1
    EXPECT_FALSE(runner.engine().channels[0].pending.has_value());
    runner.set_mode(2);
    ASSERT_TRUE(runner.engine().channels[0].pending.has_value());
    runner.set_model(nullptr);  // mode 2: rebuilt, waits behind the running blend
    EXPECT_TRUE(runner.engine().channels[0].queued.has_value());
}

TEST(Interleaved, SetStrengthClampsAndReachesEveryAdapter) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float in, stored;
    } cases[] = {{0.5f, 0.5f}, {-1.0f, 0.0f}, {7.0f, 1.0f}, {0.0f, 0.0f}, {1.0f, 1.0f}};
    for (const auto& c : cases) {
        Interleaved runner(2);
        std::vector<float> x(200, 0.1f), y(200);
        ASSERT_TRUE(runner.process(x, y, 100));
        runner.set_mode(0);
        // The first switch fills pending and the second, during its blend, fills queued. The loop
        // below dereferences both without checking them.
        runner.set_mode(2);  // pending and queued both present
        runner.set_strength(c.in);
        EXPECT_EQ(runner.engine().strength, c.stored);
        for (const Channel& ch : runner.engine().channels) {
            EXPECT_EQ(ch.current.strength, c.stored);
            EXPECT_EQ(ch.pending->strength, c.stored);
            EXPECT_EQ(ch.queued->strength, c.stored);
        }
    }
    Interleaved runner(1);
    // NaN is tested apart from the table because it never equals itself. It passes through the
    // clamp, and the adapter then treats it like strength 0.
    runner.set_strength(nan);
    EXPECT_TRUE(std::isnan(runner.engine().channels[0].current.strength));
}

TEST(Interleaved, VoiceIsTheMeanOfTheCurrentAdapters) {
    Interleaved runner(2);
    runner.engine().channels[0].current.voice = 1.0f;
    runner.engine().channels[1].current.voice = 0.5f;
    EXPECT_FLOAT_EQ(runner.voice(), 0.75f);
}

// Without a switch, the output does not depend on how the frames are cut
// into calls (10000 frames in one call run as chunks of 4096, 4096, 1808),
// and processing in place gives the same result.
TEST(Interleaved, OutputIndependentOfCallSizes) {
    constexpr std::size_t kFrames = 10000;
    const std::vector<float> x = noise(2 * kFrames, 4);
    Interleaved whole(2);
    std::vector<float> expected(x.size());
    ASSERT_TRUE(whole.process(x, expected, kFrames));

    const std::vector<std::vector<std::size_t>> splits = {
        {4096, 4096, 1808}, {1, 479, 4096, 7, 480}, {5000}, {0, 333}, {kFrames}};
    for (const auto& split : splits) {
        Interleaved runner(2);
        std::vector<float> y(x.size());
        for (std::size_t at = 0, i = 0; at < kFrames; ++i) {
            // The spans passed below reach to the end of the buffers and are often longer than n
            // frames. Only n frames may be consumed, or the next call would start at the wrong
            // place.
            const std::size_t n = std::min(split[i % split.size()], kFrames - at);
            ASSERT_TRUE(runner.process(std::span<const float>(x).subspan(2 * at),
                                       std::span<float>(y).subspan(2 * at), n));
            at += n;
        }
        EXPECT_EQ(y, expected) << "first call " << split[0];
    }
    Interleaved in_place(2);
    std::vector<float> buffer = x;
    // Input and output are the same memory, so the runner must have read a sample before it writes
    // over it.
    ASSERT_TRUE(in_place.process(buffer, buffer, kFrames));
    EXPECT_EQ(buffer, expected);
}

TEST(Interleaved, ShortSlicesAreRefusedAndNothingIsWritten) {
    Interleaved runner(2);
    std::vector<float> x(2 * 100, 0.2f);
    // 9.0 lies far outside the input's range, so any sample written by a refused call is easy to
    // spot.
    std::vector<float> y(2 * 100, 9.0f);
    // Two channels of 100 frames need 200 values, so 199 is one too few; each side is checked
    // separately.
    EXPECT_FALSE(runner.process(std::span<const float>(x).first(199), y, 100));
    EXPECT_FALSE(runner.process(x, std::span<float>(y).first(199), 100));
    EXPECT_TRUE(std::all_of(y.begin(), y.end(), [](float v) { return v == 9.0f; }));
    // A refused call must not count as having run, or the next mode switch would start a blend
    // instead of replacing the adapter directly.
    EXPECT_FALSE(runner.engine().channels[0].has_run);
    // Zero frames is valid and succeeds, even with empty spans.
    EXPECT_TRUE(runner.process(x, y, 0));
    EXPECT_TRUE(runner.process({}, {}, 0));
}

// frames * channels used to be able to wrap around to a small number that
// the slices satisfy.
TEST(Interleaved, FrameCountThatOverflowsIsRefused) {
    Interleaved runner(2);
    std::vector<float> x(8, 0.2f), y(8, 9.0f);
    const std::size_t frames = std::numeric_limits<std::size_t>::max() / 2 + 1;  // x2 wraps to 0
    // The refusal has to come from the frame count itself, since the wrapped product of 0 would
    // accept any buffer length.
    EXPECT_FALSE(runner.process(x, y, frames));
    EXPECT_TRUE(std::all_of(y.begin(), y.end(), [](float v) { return v == 9.0f; }));
}

// The constructor itself must stop the process, before a runner without channels can be used.
TEST(InterleavedDeathTest, ZeroChannelsIsFatal) {
    EXPECT_DEATH(Interleaved(0), "channel count must be positive");
}

}  // namespace
}  // namespace velmo_core
