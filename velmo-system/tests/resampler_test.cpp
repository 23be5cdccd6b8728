/*
 * Checks fixed-ratio resampling at three levels: the chunk resampler, the converter that accepts
 * pushes of any length, and the sample queue. A resampler consumes and produces whole chunks whose
 * sizes stand exactly in the ratio of the two rates, and it reports its delay in output frames.
 * The signal tests rely on that figure to line the output up with an ideal reference. The
 * converter collects pushed samples and hands each finished chunk to a callback.
 */
#include "velmo_system/resampler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <numeric>
#include <vector>

#include "velmo/realtime.hpp"

namespace velmo_system {
namespace {

// Runs a whole mono signal through a resampler chunk by chunk.
std::vector<float> run(Resampler& r, const std::vector<float>& in) {
    std::vector<float> out;
    const std::size_t fin = r.input_frames();
    // Only whole chunks are fed and a shorter tail is dropped, so the output length is a multiple
    // of output_frames().
    for (std::size_t pos = 0; pos + fin <= in.size(); pos += fin) {
        std::vector<float> chunk(in.begin() + static_cast<std::ptrdiff_t>(pos),
                                 in.begin() + static_cast<std::ptrdiff_t>(pos + fin));
        std::vector<float> o(r.output_frames());
        EXPECT_TRUE(resample(r, 1, chunk, o));
        out.insert(out.end(), o.begin(), o.end());
    }
    return out;
}

std::vector<float> sine(double freq, double rate, std::size_t n, double delay = 0.0) {
    std::vector<float> s(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The delay is counted in samples at the given rate. Times before zero simply continue the
        // sine backwards.
        const double t = (static_cast<double>(i) - delay) / rate;
        s[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * freq * t));
    }
    return s;
}

// SNR of `out` against an ideal sine delayed by the reported delay; skips the
// start-up transient.
double snr_db(const std::vector<float>& out, double freq, double rate, std::size_t delay) {
    // The reference is generated at the output rate, because the reported delay is in output
    // frames.
    const auto ref = sine(freq, rate, out.size(), static_cast<double>(delay));
    double sig = 0.0;
    double err = 0.0;
    // For a delay of 80 the comparison starts at sample 2320. Output shorter than that leaves both
    // sums at zero, and the resulting NaN fails a greater-than check.
    for (std::size_t i = 4 * delay + 2000; i < out.size(); ++i) {
        sig += static_cast<double>(ref[i]) * static_cast<double>(ref[i]);
        const double e = static_cast<double>(out[i]) - static_cast<double>(ref[i]);
        err += e * e;
    }
    // These are energy sums, hence the factor 10: 90 dB means the error holds less than a
    // billionth of the signal's energy.
    return 10.0 * std::log10(sig / err);
}

TEST(Resampler, ChunkRuleAndDelayAcrossDeviceRates) {
    struct Row {
        std::uint32_t rate;
        std::size_t down_in, down_out;
    };
    // Device rate R to 48 kHz with a requested chunk of R / 300 frames.
    const Row rows[] = {
        {8000, 26, 156},   {11025, 147, 640}, {16000, 53, 159},   {22050, 147, 320},
        {24000, 80, 160},  {32000, 106, 159}, {44100, 147, 160},  {48000, 160, 160},
        {88200, 294, 160}, {96000, 320, 160}, {176400, 588, 160}, {192000, 640, 160},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.rate);
        // The request is rounded up to a multiple of the rate divided by its greatest common
        // divisor with 48000. At 11025 Hz that divisor is 75, so the unit is 147 frames; the
        // request of 36 becomes 147 in and 640 out. At 8000 Hz the unit is 1, so 26 stays 26 and
        // gives 156.
        auto down = Resampler::create(row.rate, 48000, row.rate / 300, 2);
        ASSERT_TRUE(down);
        EXPECT_EQ(down->input_frames(), row.down_in);
        EXPECT_EQ(down->output_frames(), row.down_out);
        // Half an output chunk, rounded down: 159 frames out give a delay of 79.
        EXPECT_EQ(down->output_delay(), row.down_out / 2);
        // The way back asks for the 48 kHz chunk and mirrors it.
        auto up = Resampler::create(48000, row.rate, down->output_frames(), 2);
        ASSERT_TRUE(up);
        EXPECT_EQ(up->input_frames(), row.down_out);
        EXPECT_EQ(up->output_frames(), row.down_in);
    }
}

TEST(Resampler, RefusesZeroRatesChannelsAndAbsurdChunks) {
    EXPECT_FALSE(Resampler::create(0, 48000, 160, 1));
    EXPECT_FALSE(Resampler::create(48000, 0, 160, 1));
    EXPECT_FALSE(Resampler::create(48000, 44100, 160, 0));
    // Two large coprime rates: one chunk would exceed a million frames.
    auto r = Resampler::create(4294967291u, 48000, 1, 1);
    // With no common factor to cancel, even a request for one frame rounds up to a chunk of
    // 4294967291 input frames.
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("longer than"), std::string::npos);
}

TEST(Resampler, ImpulseArrivesAtReportedDelay) {
    for (auto [a, b] : {std::pair{44100u, 48000u}, std::pair{48000u, 44100u},
                        std::pair{96000u, 48000u}, std::pair{48000u, 8000u}}) {
        SCOPED_TRACE(testing::Message() << a << " -> " << b);
        auto r = Resampler::create(a, b, a / 300, 1);
        ASSERT_TRUE(r);
        // An impulse at input frame p sits at p * b / a output frames; pick p
        // on the common grid so that position is a whole frame.
        const std::size_t step =
            r->input_frames() / std::gcd(r->input_frames(), r->output_frames());
        // For 44100 to 48000 the step is 147, so p is 441 and lands on output frame 480. Adding
        // the delay of 80 puts the peak at 560.
        const std::size_t p = step * 3;
        // Eight chunks leave room for the impulse and its delay, so the peak falls inside the
        // collected output.
        std::vector<float> in(r->input_frames() * 8, 0.0f);
        in[p] = 1.0f;
        const auto out = run(*r, in);
        const std::size_t expected = p * b / a + r->output_delay();
        std::size_t peak = 0;
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (std::abs(out[i]) > std::abs(out[peak])) peak = i;
        }
        EXPECT_EQ(peak, expected);
    }
}

TEST(Resampler, SineAt1kHzKeeps90dBBothWays) {
    auto up = Resampler::create(44100, 48000, 147, 1);
    auto down = Resampler::create(48000, 44100, 160, 1);
    ASSERT_TRUE(up && down);
    // One second of input is 300 whole chunks, giving 48000 output samples. The check is also
    // strict about the delay: being one sample off at 48 kHz would alone pull the ratio down to
    // about 18 dB.
    const auto out48 = run(*up, sine(1000.0, 44100.0, 44100));
    EXPECT_GT(snr_db(out48, 1000.0, 48000.0, up->output_delay()), 90.0);
    const auto out441 = run(*down, sine(1000.0, 48000.0, 48000));
    EXPECT_GT(snr_db(out441, 1000.0, 44100.0, down->output_delay()), 90.0);
}

TEST(Resampler, ResampleRefusesMismatchedRequestsWithoutTouchingOutput) {
    auto r = Resampler::create(44100, 48000, 147, 2);
    ASSERT_TRUE(r);
    std::vector<float> in(147 * 2, 0.25f);
    std::vector<float> out(160 * 2, 7.0f);
    // The resampler was made for two channels, so a request for one is refused even though the
    // buffers would fit a stereo chunk.
    EXPECT_FALSE(resample(*r, 1, in, out));
    // One frame short on either side is refused too; nothing is padded or partly processed.
    std::vector<float> short_in(146 * 2, 0.25f);
    EXPECT_FALSE(resample(*r, 2, short_in, out));
    std::vector<float> short_out(159 * 2, 7.0f);
    EXPECT_FALSE(resample(*r, 2, in, short_out));
    for (float v : out) EXPECT_EQ(v, 7.0f);
    // The refusals must leave the resampler usable, so a correct request still succeeds
    // afterwards.
    EXPECT_TRUE(resample(*r, 2, in, out));
}

TEST(RateConverter, LatencyAndDroppedOverflow) {
    auto c = RateConverter::create(44100, 48000);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->input_frames(), 147u);
    // The latency is one full output chunk of 160 frames plus the resampler's own delay of 80.
    EXPECT_EQ(c->latency(), 160u + 80u);
    // The queue holds 16 chunks + 8192 samples; a larger push keeps the first
    // samples and drops the rest, so exactly that many chunks come out.
    const std::size_t room = 16 * 147 + 8192;
    std::vector<float> big(room + 1000, 0.1f);
    std::size_t chunks = 0;
    c->push(big, [&](std::span<const float> out) {
        EXPECT_EQ(out.size(), 160u);
        ++chunks;
    });
    // The room is 10544 samples, which makes 71 chunks with 107 samples left over. Had the extra
    // 1000 been kept, 78 chunks would have come out.
    EXPECT_EQ(chunks, room / 147);
}

TEST(RateConverter, ZeroRateIsAnError) {
    EXPECT_FALSE(RateConverter::create(0, 48000));
    EXPECT_FALSE(RateConverter::create(48000, 0));
}

TEST(RateConverter, PushAllocatesNothingOnARealtimeThread) {
    auto c = RateConverter::create(16000, 48000);
    ASSERT_TRUE(c);
    std::vector<float> block(256, 0.2f);
    // There is no warm-up here, unlike in the pipeline test: everything must be allocated by
    // create, because even the first push is counted.
    velmo::rt::reset_counts();
    std::size_t produced = 0;
    {
        velmo::rt::RealtimeScope rt;
        for (int i = 0; i < 100; ++i) {
            c->push(block, [&](std::span<const float> out) { produced += out.size(); });
        }
    }
    EXPECT_EQ(velmo::rt::counts().allocations, 0u);
    // Guards against passing by doing nothing, since a converter that never emits a chunk would
    // not allocate either.
    EXPECT_GT(produced, 0u);
}

TEST(SampleQueue, WrapsAndGrowsKeepingOrder) {
    // Capacity 4 is small enough to force a wrap. After 1, 2, 3 go in and two come out, only 3
    // remains, so 4, 5 and 6 fill the queue across its end. try_push refuses 7, while push
    // enlarges the storage and must keep the wrapped samples in order.
    SampleQueue q(4);
    const float a[] = {1, 2, 3};
    EXPECT_EQ(q.try_push(a), 3u);
    float out[2];
    EXPECT_EQ(q.pop(out), 2u);
    EXPECT_EQ(out[0], 1.0f);
    const float b[] = {4, 5, 6, 7};
    EXPECT_EQ(q.try_push(b), 3u);              // only three fit
    q.push(std::span<const float>(b + 3, 1));  // grows
    float all[5];
    EXPECT_EQ(q.pop(all), 5u);
    const float want[] = {3, 4, 5, 6, 7};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(all[i], want[i]);
}

}  // namespace
}  // namespace velmo_system
