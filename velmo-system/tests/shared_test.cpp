/*
 * Checks the block of atomics and the capture buffer that the audio callback shares with the rest
 * of the program. The callback side stores meters and offers chunks through capture_chunk, while
 * the other side arms a capture, inspects it under lock_capture and empties it with take_capture.
 * The tests follow the capture through its states of armed, full, disarmed and busy, then check
 * that the realtime side neither allocates nor blocks, and finally run both sides at once.
 */
#include "velmo_system/shared.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using velmo_system::CaptureStep;
using velmo_system::Shared;

std::vector<float> ramp(std::size_t n, float start) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i);
    return v;
}

TEST(Shared, StartsWithFullStrengthEnabledDisarmedAndZeroMeters) {
    const Shared s;
    EXPECT_EQ(s.strength.load(), 1.0f);
    EXPECT_TRUE(s.enabled.load());
    EXPECT_FALSE(s.capture_armed.load());
    EXPECT_EQ(s.callbacks.load(), 0u);
    EXPECT_EQ(s.frames.load(), 0u);
    EXPECT_EQ(s.silent_blocks.load(), 0u);
    EXPECT_EQ(s.voice.load(), 0.0f);
    EXPECT_EQ(s.in_peak.load(), 0.0f);
    EXPECT_EQ(s.out_peak.load(), 0.0f);
    EXPECT_EQ(s.load.load(), 0.0f);
}

TEST(Shared, StopStepZeroesMetersButKeepsSettingsAndCapture) {
    Shared s;
    // Both settings are moved off their defaults, so a reset that wrongly restored 1.0 or true
    // would be noticed below.
    s.strength = 0.25f;
    s.enabled = false;
    s.arm_capture(16);
    const auto in = ramp(4, 0.0f);
    ASSERT_EQ(s.capture_chunk(44100, in, in), CaptureStep::Captured);
    s.callbacks = 9;
    s.frames = 4096;
    s.silent_blocks = 3;
    s.voice = 0.5f;
    s.in_peak = 0.9f;
    s.out_peak = 0.8f;
    s.load = 0.1f;

    s.reset_meters();

    EXPECT_EQ(s.callbacks.load(), 0u);
    EXPECT_EQ(s.frames.load(), 0u);
    EXPECT_EQ(s.silent_blocks.load(), 0u);
    EXPECT_EQ(s.voice.load(), 0.0f);
    EXPECT_EQ(s.in_peak.load(), 0.0f);
    EXPECT_EQ(s.out_peak.load(), 0.0f);
    EXPECT_EQ(s.load.load(), 0.0f);
    EXPECT_EQ(s.strength.load(), 0.25f);
    EXPECT_FALSE(s.enabled.load());
    EXPECT_TRUE(s.capture_armed.load());
    auto lock = s.lock_capture();
    EXPECT_EQ(lock->input.size(), 4u);
    EXPECT_EQ(lock->rate, 44100u);
}

// Capacity counts samples, not frames. Two chunks of 4 fill the 8 exactly and leave the capture
// armed; only the next chunk, which no longer fits, disarms it, and nothing of that chunk is
// stored.
TEST(Shared, CaptureFillsToCapacityThenDisarms) {
    Shared s;
    const auto four = ramp(4, 0.0f);
    const auto two = ramp(2, 100.0f);
    EXPECT_EQ(s.capture_chunk(48000, four, four), CaptureStep::NotArmed);

    s.arm_capture(8);
    EXPECT_TRUE(s.capture_armed.load());
    EXPECT_EQ(s.capture_chunk(48000, four, ramp(4, 10.0f)), CaptureStep::Captured);
    EXPECT_EQ(s.capture_chunk(48000, four, four), CaptureStep::Captured);  // exactly full
    EXPECT_EQ(s.capture_chunk(48000, two, two), CaptureStep::Disarmed);
    EXPECT_FALSE(s.capture_armed.load());
    EXPECT_EQ(s.capture_chunk(48000, two, two), CaptureStep::NotArmed);

    const auto got = s.take_capture();
    EXPECT_EQ(got.rate, 48000u);
    EXPECT_EQ(got.channels, 2u);
    ASSERT_EQ(got.input.size(), 8u);
    ASSERT_EQ(got.output.size(), 8u);
    // Index 5 is the second sample of the second chunk, so 1.0 shows the ramp starting again after
    // the first four samples.
    EXPECT_EQ(got.input[5], 1.0f);
    EXPECT_EQ(got.output[1], 11.0f);
    EXPECT_EQ(got.output[7], 3.0f);
    // Taking leaves an empty block behind.
    auto lock = s.lock_capture();
    EXPECT_TRUE(lock->input.empty());
    EXPECT_EQ(lock->rate, 0u);
}

TEST(Shared, CaptureDisarmsOnRateChangeOrMismatchedChunk) {
    Shared s;
    const auto four = ramp(4, 0.0f);
    s.arm_capture(64);
    ASSERT_EQ(s.capture_chunk(48000, four, four), CaptureStep::Captured);
    // The first chunk after arming fixes the rate, so a chunk at another rate ends the capture
    // rather than mixing two rates in one recording.
    EXPECT_EQ(s.capture_chunk(44100, four, four), CaptureStep::Disarmed);

    s.arm_capture(64);  // re-arming starts over
    EXPECT_EQ(s.capture_chunk(44100, four, four), CaptureStep::Captured);
    // Input and output must have equal lengths. The mismatched pair is refused whole, and the four
    // samples captured before it can still be taken.
    EXPECT_EQ(s.capture_chunk(44100, four, ramp(2, 0.0f)), CaptureStep::Disarmed);
    const auto got = s.take_capture();
    EXPECT_EQ(got.rate, 44100u);
    EXPECT_EQ(got.input.size(), 4u);
    EXPECT_EQ(got.output.size(), 4u);
}

TEST(Shared, CaptureSkipsChunkWhileSelfTestHoldsTheLock) {
    Shared s;
    s.arm_capture(64);
    const auto four = ramp(4, 0.0f);
    std::atomic<CaptureStep> step{CaptureStep::NotArmed};
    {
        // The guard lives only in this inner scope, so the lock is free again for the last
        // capture_chunk. A busy lock costs one chunk but leaves the capture armed.
        auto held = s.lock_capture();
        // From another thread, as the callback would be.
        std::thread([&] { step = s.capture_chunk(48000, four, four); }).join();
    }
    EXPECT_EQ(step.load(), CaptureStep::Busy);
    EXPECT_TRUE(s.capture_armed.load());
    EXPECT_EQ(s.capture_chunk(48000, four, four), CaptureStep::Captured);
}

TEST(Shared, CaptureOnRealtimeThreadNeitherAllocatesNorBlocks) {
    Shared s;
    s.arm_capture(4096);
    const auto chunk = ramp(512, 0.0f);
    velmo::rt::reset_counts();
    // Creating the thread happens after the counters are reset and allocates memory itself, so the
    // zero counts below rely on counting only inside the RealtimeScope.
    std::thread([&] {
        velmo::rt::RealtimeScope rt;
        for (int i = 0; i < 10; ++i) (void)s.capture_chunk(48000, chunk, chunk);
    }).join();
    const auto c = velmo::rt::counts();
    EXPECT_EQ(c.allocations, 0u);
    EXPECT_EQ(c.frees, 0u);
    EXPECT_EQ(c.blocking_locks, 0u);
    EXPECT_FALSE(s.capture_armed.load());  // 8 chunks fit, the 9th disarmed
    EXPECT_EQ(s.take_capture().input.size(), 4096u);
}

// The callback writes meters and captures while the self-test arms, reads
// and takes; run under ThreadSanitizer this checks the block's protocol.
TEST(Shared, CallbackAndSelfTestRunConcurrently) {
    Shared s;
    constexpr std::size_t kChunk = 64;
    constexpr int kTakes = 300;
    std::atomic<bool> stop{false};
    // A plain integer is enough because only the callback thread writes it and join orders those
    // writes before the read.
    std::uint64_t written = 0;  // read after join

    std::thread callback([&] {
        velmo::rt::RealtimeScope rt;
        std::vector<float> in(kChunk);
        std::vector<float> out(kChunk);
        for (std::uint64_t i = 0; !stop.load(); ++i) {
            // Each chunk carries its own index so the reader can check order.
            for (std::size_t k = 0; k < kChunk; ++k) {
                // Large indices may round when converted to float, but rounding never reverses
                // their order, so the non-decreasing check in the reader still holds.
                in[k] = static_cast<float>(i);
                out[k] = -static_cast<float>(i);
            }
            (void)s.capture_chunk(48000, in, out);
            s.in_peak.store(static_cast<float>(i), std::memory_order_relaxed);
            s.callbacks.fetch_add(1, std::memory_order_relaxed);
            s.frames.fetch_add(kChunk / 2, std::memory_order_relaxed);
            written = i + 1;
        }
    });

    // Stops and joins the callback however the loop below ends.
    struct Joiner {
        std::atomic<bool>& stop;
        std::thread& thread;
        // A failed ASSERT returns from the test early, and destroying a thread that is still
        // joinable ends the program. Being declared after the thread, this object is destroyed
        // first; after the normal join it finds nothing left to do.
        ~Joiner() {
            stop = true;
            if (thread.joinable()) thread.join();
        }
    } joiner{stop, callback};

    std::uint64_t last_callbacks = 0;
    for (int take = 0; take < kTakes; ++take) {
        s.arm_capture(kChunk * 8);
        std::this_thread::yield();
        const auto got = s.take_capture();
        ASSERT_EQ(got.input.size(), got.output.size());
        // Chunks are stored whole or not at all, so a take may be empty or hold up to eight chunks
        // but never part of one.
        ASSERT_EQ(got.input.size() % kChunk, 0u);
        ASSERT_LE(got.input.size(), kChunk * 8);
        if (!got.input.empty()) {
            EXPECT_EQ(got.rate, 48000u);
            EXPECT_EQ(got.channels, 2u);
        }
        for (std::size_t k = 1; k < got.input.size(); ++k) {
            // Equal neighbours are expected within a chunk, as its 64 samples share one index.
            // Skipped chunks only make the values jump upward.
            ASSERT_GE(got.input[k], got.input[k - 1]);
            ASSERT_EQ(got.output[k], -got.input[k]);
        }
        const std::uint64_t c = s.callbacks.load(std::memory_order_relaxed);
        ASSERT_GE(c, last_callbacks);
        last_callbacks = c;
    }
    stop = true;
    callback.join();
    EXPECT_EQ(s.callbacks.load(), written);
    EXPECT_EQ(s.frames.load(), written * kChunk / 2);
    // The stop flag may be set before the callback's first pass; then nothing was stored, and
    // written - 1 would wrap around.
    if (written > 0) {
        EXPECT_EQ(s.in_peak.load(), static_cast<float>(written - 1));
    }
}

}  // namespace
