/*
 * Calls the audio device procedures directly, with hand-made buffer lists in place of a device.
 * capture_proc() mixes the input to mono, converts its rate if needed and pushes it into a ring;
 * render_proc() and monitor_proc() pull from their own rings and spread each sample over the
 * channels of the first output buffer. The context object passed as the last argument holds the
 * ring and the converter, and for capture and render the counters shared with the rest. The tests
 * fill or empty the rings themselves, so the amounts are exact and single-threaded.
 */
#include "velmo_system/mic_io.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "velmo/realtime.hpp"

namespace velmo_system::macos_mic {
namespace {

std::shared_ptr<MicShared> make_shared_block() {
    return std::make_shared<MicShared>(1.0f, false);
}

// A buffer list over caller-owned sample vectors.
struct Buffers {
    // data owns the samples, buffers points into data and list points into buffers. A copy of the
    // object would still refer to the vectors of the first one.
    std::vector<std::vector<float>> data;
    std::vector<hal::Buffer> buffers;
    hal::BufferList list;
    Buffers(std::initializer_list<std::pair<std::uint32_t, std::size_t>> shape) {
        for (const auto& [channels, frames] : shape)
            data.emplace_back(std::max<std::size_t>(channels, 1) * frames, 7.0f);
        std::size_t i = 0;
        for (const auto& [channels, frames] : shape) {
            // The size is in bytes: two channels of 600 frames are 1200 floats, so 4800. The fill
            // value 7 makes it visible when a procedure leaves a sample untouched.
            buffers.push_back({channels, static_cast<std::uint32_t>(data[i].size() * 4),
                               data[i].empty() ? nullptr : data[i].data()});
            ++i;
        }
        // Set last, because adding to buffers may move its storage.
        list = {static_cast<std::uint32_t>(buffers.size()), buffers.data()};
    }
};

std::vector<float> drain(SpscRing& ring) {
    // Sized by what is queued, so the ring is empty afterwards and the length shows exactly what
    // was captured.
    std::vector<float> out(ring.len());
    ring.pop(out);
    return out;
}

TEST(MicCaptureTest, MixesToMonoInChunksOfTheScratch) {
    struct Case {
        const char* name;
        std::uint32_t channels;
        std::size_t frames;
    };
    for (const Case& c : {Case{"stereo cancels", 2, 10}, Case{"mono copies", 1, 10},
                          Case{"zero channels as one", 0, 10}, Case{"6000 frames", 1, 6000},
                          Case{"four channels", 4, 300}}) {
        SCOPED_TRACE(c.name);
        auto shared = make_shared_block();
        Capture cap(std::nullopt, nullptr, SpscRing::create(), shared);
        Buffers in{{c.channels, c.frames}};
        // A buffer that claims zero channels is treated as mono, both here and in the mix, which
        // avoids a division by zero.
        const std::size_t ch = c.channels == 0 ? 1 : c.channels;
        // Stereo holds opposite values that average to 0. The others vary by frame and channel, so
        // a shifted frame or a missed channel shows: frame 0 of four channels averages 0, 0.1, 0.2
        // and 0.3 to 0.15.
        for (std::size_t f = 0; f < c.frames; ++f)
            for (std::size_t k = 0; k < ch; ++k)
                in.data[0][f * ch + k] = ch == 2 ? (k == 0 ? 0.5f : -0.5f)
                                                 : static_cast<float>(f % 97) * 0.01f + 0.1f * k;
        ASSERT_EQ(capture_proc(0, nullptr, &in.list, nullptr, nullptr, nullptr, &cap), 0);
        const auto got = drain(*cap.ring);
        ASSERT_EQ(got.size(), c.frames);
        for (std::size_t f = 0; f < c.frames; ++f) {
            float want = 0.0f;
            for (std::size_t k = 0; k < ch; ++k) want += in.data[0][f * ch + k];
            want /= static_cast<float>(ch);
            ASSERT_NEAR(got[f], want, 1e-6f) << "frame " << f;
        }
        EXPECT_EQ(shared->overflow.load(), 0u);
    }
}

TEST(MicCaptureTest, AFullRingCountsWhatItDrops) {
    auto shared = make_shared_block();
    Capture cap(std::nullopt, nullptr, SpscRing::create(), shared);
    // Leaves room for 100 samples. Of the 300 captured, 100 go in and 200 are counted as overflow.
    std::vector<float> fill(SpscRing::kCapacity - 100, 0.1f);
    ASSERT_EQ(cap.ring->push(fill), 0u);
    Buffers in{{1, 300}};
    capture_proc(0, nullptr, &in.list, nullptr, nullptr, nullptr, &cap);
    EXPECT_EQ(shared->overflow.load(), 200u);
    EXPECT_EQ(cap.ring->len(), SpscRing::kCapacity);
}

TEST(MicCaptureTest, ConvertsAnInputAt44100To48k) {
    auto shared = make_shared_block();
    auto conv = RateConverter::create(44100, 48000);
    ASSERT_TRUE(conv);
    Capture cap(std::move(*conv), nullptr, SpscRing::create(), shared);
    // 4410 frames at 44.1 kHz last 100 ms, which is 4800 frames at 48 kHz; nothing may be held
    // back or lost.
    Buffers in{{1, 4410}};
    capture_proc(0, nullptr, &in.list, nullptr, nullptr, nullptr, &cap);
    EXPECT_EQ(cap.ring->len(), 4800u);
}

TEST(MicCaptureTest, NothingHappensWithoutAFullFrame) {
    auto shared = make_shared_block();
    Capture cap(std::nullopt, nullptr, SpscRing::create(), shared);
    // With a count of 0 there is no first buffer to read, so the count has to be checked before
    // the pointer is used.
    hal::BufferList empty{0, nullptr};
    capture_proc(0, nullptr, &empty, nullptr, nullptr, nullptr, &cap);
    Buffers in{{4, 0}};
    in.buffers[0].byte_size = 12;  // three samples, less than one frame
    std::vector<float> three(3, 1.0f);
    in.buffers[0].data = three.data();
    capture_proc(0, nullptr, &in.list, nullptr, nullptr, nullptr, &cap);
    EXPECT_EQ(cap.ring->len(), 0u);
}

TEST(MicRenderTest, EveryChannelGetsTheSampleAndOtherBuffersAreZeroed) {
    auto shared = make_shared_block();
    Render r(SpscRing::create(), shared);
    r.jitter.watch_first = 0;  // starts at once, as after its first start
    // Well above what one pull of 256 needs to start, so sound comes out in the very first call.
    std::vector<float> ramp(4096);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = 0.001f * static_cast<float>(i % 500);
    r.ring->push(ramp);
    Buffers out{{4, 256}, {2, 256}};
    render_proc(0, nullptr, nullptr, nullptr, &out.list, nullptr, &r);
    // Equal channels would also be found in pure silence, so at least one sample must differ from
    // 0.
    bool any = false;
    for (std::size_t f = 0; f < 256; ++f) {
        for (std::size_t c = 1; c < 4; ++c) ASSERT_EQ(out.data[0][f * 4 + c], out.data[0][f * 4]);
        any = any || out.data[0][f * 4] != 0.0f;
    }
    EXPECT_TRUE(any);
    for (float s : out.data[1]) ASSERT_EQ(s, 0.0f);
    // The current target of the jitter control is published as slack on each call that renders.
    EXPECT_EQ(shared->slack.load(), r.jitter.target);
}

TEST(MicRenderTest, A5000FrameBufferIsServedByTwoPulls) {
    // Enough to start the first pull of 4096 (4096 + 256 + 1) but not to
    // finish the second of 904: exactly one underrun, and the target doubles.
    auto shared = make_shared_block();
    Render r(SpscRing::create(), shared);
    r.jitter.watch_first = 0;
    std::vector<float> dc(4400, 0.25f);
    r.ring->push(dc);
    // The first pull leaves 304 of the 4400 samples for a second one of 904. They are played out,
    // which empties the ring, and the rest is silence: sample 4000 has sound, sample 4999 has
    // none. The target goes from 256 to 512.
    Buffers out{{1, 5000}};
    render_proc(0, nullptr, nullptr, nullptr, &out.list, nullptr, &r);
    EXPECT_EQ(shared->underruns.load(), 1u);
    EXPECT_EQ(shared->slack.load(), 512u);
    EXPECT_EQ(r.ring->len(), 0u);
    EXPECT_NE(out.data[0][4000], 0.0f);
    EXPECT_EQ(out.data[0][4999], 0.0f);
}

TEST(MicRenderTest, AFirstBufferWithoutDataIsLeftAloneAndTheOthersZeroed) {
    auto shared = make_shared_block();
    Render r(SpscRing::create(), shared);
    Buffers out{{2, 0}, {2, 64}};
    // Without data there is nowhere to put samples, so no underrun may be counted although the
    // ring is empty; the remaining buffers still have to be cleared.
    out.buffers[0].data = nullptr;
    render_proc(0, nullptr, nullptr, nullptr, &out.list, nullptr, &r);
    for (float s : out.data[1]) ASSERT_EQ(s, 0.0f);
    EXPECT_EQ(shared->underruns.load(), 0u);
}

TEST(MicMonitorTest, At48kPullsWholeBlocksUntilItHoldsTheDeviceBlock) {
    MonitorIo m(SpscRing::create(), std::nullopt);
    std::vector<float> dc(8192, 0.5f);
    m.ring->push(dc);
    Buffers out{{2, 600}};
    monitor_proc(0, nullptr, nullptr, nullptr, &out.list, nullptr, &m);
    // 600 needs three pulls of 256; 768 - 600 stay queued.
    EXPECT_EQ(m.fifo.size(), 168u);
    // Indexes 1198 and 1199 are the two channels of the last frame, so the end of the block was
    // filled too.
    EXPECT_EQ(out.data[0][1199], out.data[0][1198]);
}

TEST(MicMonitorTest, ADryRingFadesToSilence) {
    MonitorIo m(SpscRing::create(), std::nullopt);
    std::vector<float> dc(2048, 0.5f);
    m.ring->push(dc);
    Buffers out{{1, 512}};
    // Eight calls ask for 4096 samples and the ring holds 2048. Each call overwrites the buffer,
    // so the check sees only the last one, long after the ring ran dry.
    for (int i = 0; i < 8; ++i) monitor_proc(0, nullptr, nullptr, nullptr, &out.list, nullptr, &m);
    for (float s : out.data[0]) ASSERT_EQ(s, 0.0f);
}

// The refill guard must bound what the converter emits, not the pull: at
// 48 kHz -> 384 kHz one pull adds eight times its length, and a guard that
// counted the pull let the last refill overrun the FIFO and lose the end of
// a converted chunk (a jump in the next block).
TEST(MicMonitorTest, RefillGuardCountedTheScratchNotTheConverterOutput) {
    auto conv = RateConverter::create(48000, 384000);
    ASSERT_TRUE(conv);
    MonitorIo m(SpscRing::create(), std::move(*conv));
    // From 48 to 384 kHz the output is eight times the input, so the bound used for refilling has
    // to be at least that large.
    EXPECT_GE(m.max_pull_output(), 8 * m.scratch.size());
    std::vector<float> tone(SpscRing::kCapacity);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.25f * static_cast<float>(std::sin(2.0 * M_PI * 100.0 * i / 48000.0));
    // Fed a block's worth before each call: the jitter would cut a longer
    // backlog.
    const std::span<const float> all(tone);
    // 15500 frames at 384 kHz use up about 1938 samples at 48 kHz, so the 2400 pushed before each
    // call are enough.
    Buffers out{{1, 15500}};
    m.ring->push(all.first(2400));
    monitor_proc(0, nullptr, nullptr, nullptr, &out.list, nullptr, &m);
    // Continues the tone exactly where the first part ended; any jump in the output then comes
    // from the procedure.
    m.ring->push(all.subspan(2400, 2400));
    monitor_proc(0, nullptr, nullptr, nullptr, &out.list, nullptr, &m);
    // A 100 Hz tone at 384 kHz moves at most 0.0004 per sample.
    float worst = 0.0f;
    // Looks at the second block, since the first has been overwritten. The limit of 0.01 is some
    // 25 times the steepest step of the tone, yet far below the jump that a lost piece would
    // cause.
    for (std::size_t i = 1; i < 13000; ++i)
        worst = std::max(worst, std::fabs(out.data[0][i] - out.data[0][i - 1]));
    EXPECT_LT(worst, 0.01f);
    // The FIFO must keep its initial capacity, because growing would mean allocating inside the
    // device procedure.
    EXPECT_EQ(m.fifo.capacity(), kMonitorFifo);
}

TEST(MicIoTest, ZeroRateIsAnErrorNotADivision) {
    EXPECT_FALSE(RateConverter::create(0, 48000));
    EXPECT_FALSE(RateConverter::create(48000, 0));
}

TEST(MicIoTest, ProceduresNeitherAllocateNorLock) {
    auto shared = make_shared_block();
    // One converter on the way in and one on the way out, so the conversion paths are covered by
    // the count as well.
    auto conv_in = RateConverter::create(44100, 48000);
    auto conv_out = RateConverter::create(48000, 44100);
    ASSERT_TRUE(conv_in && conv_out);
    Capture cap(std::move(*conv_in), nullptr, SpscRing::create(), shared);
    Render r(SpscRing::create(), shared);
    MonitorIo m(SpscRing::create(), std::move(*conv_out));
    Buffers in{{2, 256}}, out{{2, 256}}, mon{{2, 256}};
    std::vector<float> block(256, 0.1f);
    velmo::rt::reset_counts();
    {
        velmo::rt::RealtimeScope realtime;
        for (int i = 0; i < 200; ++i) {
            capture_proc(0, nullptr, &in.list, nullptr, nullptr, nullptr, &cap);
            r.ring->push(block);
            // At 44.1 kHz the monitor needs about 279 samples for 256 frames but gets 256 per
            // round, so it can't keep up with the demand.
            m.ring->push(block);
            render_proc(0, nullptr, nullptr, nullptr, &out.list, nullptr, &r);
            monitor_proc(0, nullptr, nullptr, nullptr, &mon.list, nullptr, &m);
            // Nothing else reads the capture ring here; emptying it each round keeps it from
            // filling up.
            cap.ring->skip(cap.ring->len());
        }
    }
    const auto counts = velmo::rt::counts();
    EXPECT_EQ(counts.allocations, 0u);
    EXPECT_EQ(counts.blocking_locks, 0u);
}

}  // namespace
}  // namespace velmo_system::macos_mic
