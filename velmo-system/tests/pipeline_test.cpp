/*
 * Checks the audio pipeline and its sample-rate bridge: latency, build errors, control changes and
 * steady-state allocation. Delay is measured by sending a single impulse through interleaved
 * stereo blocks and locating the largest output sample. Control tests keep a handle on the Shared
 * block given to the pipeline, store into its atomics, and read the engine state after the next
 * process call. Rates other than 48 kHz go through the bridge, whose latency adds to that of the
 * engine.
 */
#include "velmo_system/pipeline.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "velmo/realtime.hpp"
#include "velmo_core/zkr.hpp"

namespace velmo_system {
namespace {

std::vector<std::uint8_t> small_model() {
    velmo_core::zkr::ModelSpec spec;
    spec.hidden = 8;
    return velmo_core::zkr::make_model(spec, 7);
}

// Feeds `total` frames of stereo (an impulse at frame `at` on both sides) in
// blocks of `block` frames; returns the left channel of the output.
std::vector<float> run_impulse(Pipeline& p, std::size_t total, std::size_t block, std::size_t at) {
    std::vector<float> left;
    std::vector<float> in(2 * block);
    std::vector<float> out(2 * block);
    // Whole blocks are fed, so the run rounds up: 8192 frames in blocks of 147 become 56 blocks,
    // or 8232 output frames.
    for (std::size_t pos = 0; pos < total; pos += block) {
        for (std::size_t i = 0; i < block; ++i) {
            const float v = pos + i == at ? 1.0f : 0.0f;
            in[2 * i] = v;
            in[2 * i + 1] = v;
        }
        p.process(in, out);
        for (std::size_t i = 0; i < block; ++i) left.push_back(out[2 * i]);
    }
    return left;
}

std::size_t peak_index(const std::vector<float>& v) {
    std::size_t best = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        // The strict comparison keeps the earliest of equal peaks. An empty vector gives 0, so
        // callers that index with the result need output to exist.
        if (std::abs(v[i]) > std::abs(v[best])) best = i;
    }
    return best;
}

std::shared_ptr<Shared> passthrough_shared() {
    auto shared = std::make_shared<Shared>();
    // With the switch off the engine passes the impulse through delayed but otherwise unchanged,
    // which lets the tests check its position and height.
    shared->enabled.store(false);
    return shared;
}

TEST(Bridge, LatencyTableAcrossDeviceRates) {
    struct Row {
        std::uint32_t rate;
        std::size_t latency;  // up out + down in + up delay + down delay at the device rate
    };
    const Row rows[] = {
        {8000, 26 + 26 + 13 + 78 * 8000 / 48000},
        {16000, 53 + 53 + 26 + 79 * 16000 / 48000},
        {22050, 147 + 147 + 73 + 160 * 22050 / 48000},
        {44100, 147 + 147 + 73 + 80 * 44100 / 48000},
        {88200, 294 + 294 + 147 + 80 * 88200 / 48000},
        {96000, 320 + 320 + 160 + 80 * 96000 / 48000},
        {192000, 640 + 640 + 320 + 80 * 192000 / 48000},
    };
    // Each term is truncated on its own by integer division. At 44100 Hz the last one is 80 *
    // 44100 / 48000 = 73.5, cut to 73, so the row is 147 + 147 + 73 + 73 = 440 frames.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.rate);
        auto b = Bridge::create(row.rate, 2);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->latency(), row.latency);
    }
}

TEST(Bridge, RefusedRatesGiveTheirText) {
    struct Row {
        std::uint32_t rate;
        const char* text;
    };
    // 44101 shares no factor with 48000, so a chunk that is whole on both sides would need at
    // least 44101 device frames. The zero rate reports the resampler's own message instead.
    const Row rows[] = {
        {44101, "unsupported device rate 44101 Hz"},
        {0, "resampler 0 -> 48000: sample rates must be above 0 Hz"},
    };
    for (const auto& row : rows) {
        auto b = Bridge::create(row.rate, 2);
        ASSERT_FALSE(b);
        EXPECT_EQ(b.error().to_string(), row.text);
    }
}

TEST(Pipeline, At48kHzThereIsNoBridgeAndTheEngineDelayIsAllThereIs) {
    auto p = Pipeline::with_channels(48000, 2, std::nullopt, passthrough_shared());
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)->bridge(), nullptr);
    const auto out = run_impulse(**p, 4800, 256, 1000);
    EXPECT_EQ(peak_index(out), 1000 + velmo_core::Interleaved::DELAY_SAMPLES);
    EXPECT_NEAR(out[peak_index(out)], 1.0f, 1e-6f);
}

TEST(Pipeline, At44100HzTheImpulseArrivesAtBridgePlusEngineLatency) {
    auto p = Pipeline::with_channels(44100, 2, std::nullopt, passthrough_shared());
    ASSERT_TRUE(p);
    const Bridge* bridge = (*p)->bridge();
    ASSERT_TRUE(bridge != nullptr);
    // The engine's share is 44100 / 50 = 882 device frames, or 20 ms. With the bridge's 440 the
    // impulse at frame 2000 is expected near frame 3322, well inside the 8192 frames fed.
    const std::size_t expected = (bridge ? bridge->latency() : 0) + 44100 / 50;
    // The sizes cover less than one 147-frame bridge chunk, exactly one, a size that does not
    // divide into chunks, and many chunks per call. Latency must not depend on the host's block
    // size.
    for (std::size_t block : {1u, 147u, 256u, 4096u}) {
        SCOPED_TRACE(block);
        // A fresh pipeline for each size keeps samples queued by the previous run out of the
        // measurement.
        auto q = Pipeline::with_channels(44100, 2, std::nullopt, passthrough_shared());
        ASSERT_TRUE(q);
        const auto out = run_impulse(**q, 8192, block, 2000);
        // The output starts with the queue's (147 + 147) frames of silence.
        for (std::size_t i = 0; i < 294; ++i) ASSERT_EQ(out[i], 0.0f) << i;
        const std::size_t at = peak_index(out);
        // One frame of slack either way absorbs rounding between the two rates. The lower bound
        // adds to the left side so that nothing is subtracted from an unsigned value.
        EXPECT_LE(at, 2000 + expected + 1);
        EXPECT_GE(at + 1, 2000 + expected);
        // After two rate conversions the true peak may lie between two output samples, so only a
        // clear peak is required, not full height.
        EXPECT_GT(out[at], 0.5f);
    }
}

TEST(Pipeline, ModelErrorsAndRateErrorsFailTheBuild) {
    // Eight bytes are enough to reach the magic check; a three-byte model is reported as Truncated
    // instead.
    const std::vector<std::uint8_t> junk{'n', 'o', 'p', 'e', 0, 0, 0, 0};
    auto p = Pipeline::with_channels(48000, 2, junk, std::make_shared<Shared>());
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().to_string(), "model: BadMagic");
    auto z = Pipeline::with_channels(0, 2, std::nullopt, std::make_shared<Shared>());
    ASSERT_FALSE(z);
}

TEST(Pipeline, ModeFollowsTheProcessingSwitch) {
    using velmo_core::Mode;
    struct Row {
        bool model;
        Mode on;
    };
    for (const Row row : {Row{false, Mode{1}}, Row{true, Mode{2}}}) {
        auto shared = std::make_shared<Shared>();
        std::optional<std::vector<std::uint8_t>> model;
        if (row.model) model = small_model();
        auto p = Pipeline::with_channels(48000, 2, model, shared);
        ASSERT_TRUE(p);
        // The mode is already right after the build, before any block has been processed.
        EXPECT_EQ((*p)->engine().engine().mode, row.on);
        // The same buffer serves as input and output, so these calls also run process in place.
        std::vector<float> buf(2 * 256, 0.0f);
        shared->enabled.store(false);
        (*p)->process(buf, buf);
        EXPECT_EQ((*p)->engine().engine().mode, Mode{0});
        // Switching back on must restore the mode that fits the build, 2 with a model and 1
        // without, not one fixed value.
        shared->enabled.store(true);
        (*p)->process(buf, buf);
        EXPECT_EQ((*p)->engine().engine().mode, row.on);
    }
}

TEST(Pipeline, StrengthIsClampedAndNaNCountsAsZero) {
    auto shared = std::make_shared<Shared>();
    auto p = Pipeline::with_channels(48000, 2, std::nullopt, shared);
    ASSERT_TRUE(p);
    std::vector<float> buf(2 * 64, 0.0f);
    // NaN fails every ordered comparison, so a plain min/max clamp could let it through; it needs
    // its own row. The others cover a value in range and one beyond each end.
    const float rows[][2] = {
        {0.5f, 0.5f}, {7.0f, 1.0f}, {-1.0f, 0.0f}, {std::numeric_limits<float>::quiet_NaN(), 0.0f}};
    for (const auto& row : rows) {
        shared->strength.store(row[0]);
        (*p)->process(buf, buf);
        EXPECT_EQ((*p)->engine().engine().strength, row[1]) << row[0];
    }
}

TEST(Pipeline, SteadyStateAllocatesNothingWithABridge) {
    auto p = Pipeline::with_channels(44100, 2, small_model(), std::make_shared<Shared>());
    ASSERT_TRUE(p);
    std::vector<float> in(2 * 256, 0.1f);
    std::vector<float> out(2 * 256);
    for (int i = 0; i < 50; ++i) (*p)->process(in, out);  // past the start-up
    // Counting starts only after 50 blocks, 12800 frames, so buffers that settle during start-up
    // are not held against the steady state.
    velmo::rt::reset_counts();
    {
        // The inner braces end this scope before the expectations run, which keeps the test
        // framework's own work outside it.
        velmo::rt::RealtimeScope rt;
        for (int i = 0; i < 400; ++i) (*p)->process(in, out);
    }
    EXPECT_EQ(velmo::rt::counts().allocations, 0u);
    EXPECT_EQ(velmo::rt::counts().frees, 0u);
}

}  // namespace
}  // namespace velmo_system
