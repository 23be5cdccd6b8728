/*
 * Feeds synthetic signals through the Rnnoise processor frame by frame and compares the joined
 * output with the input. run_frames cuts a signal into FRAME-sized blocks and hands them over in
 * order, because the processor carries state from one frame to the next; the tests therefore build
 * their own instances. The output lags the input by one frame, so the energy comparison shifts its
 * output index to match. The random generators have fixed seeds, so a run can be repeated.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "velmo_core/processor.hpp"

namespace velmo_core {
namespace {

// Samples after the last whole frame are not processed, and their places in the result stay zero.
// Pass null for voice to drop the per-frame return values.
std::vector<float> run_frames(Processor& p, const std::vector<float>& x,
                              std::vector<float>* voice) {
    std::vector<float> y(x.size());
    for (std::size_t at = 0; at + FRAME <= x.size(); at += FRAME) {
        const float v = p.process_frame(std::span<const float, FRAME>(x.data() + at, FRAME),
                                        std::span<float, FRAME>(y.data() + at, FRAME));
        if (voice != nullptr) voice->push_back(v);
    }
    return y;
}

// Noise bursts of random length and level: the suppressor lets their
// onsets through, which is what the correlation locks onto.
std::vector<float> bursts(std::size_t frames, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::uniform_real_distribution<float> level(0.0f, 0.3f);
    std::vector<float> x(frames * FRAME);
    float amp = 0.0f;
    for (std::size_t i = 0; i < x.size(); ++i) {
        // The level is redrawn every 240 samples, so onsets also fall in the middle of a
        // 480-sample frame. About one stretch in three is silent.
        if (i % 240 == 0) amp = (rng() % 3 == 0) ? 0.0f : level(rng);
        x[i] = amp * g(rng);
    }
    return x;
}

TEST(Rnnoise, DelayIsExactly480Samples) {
    Rnnoise rn;
    EXPECT_EQ(rn.latency_samples(), 480u);
    const std::vector<float> x = bursts(200, 7);
    const std::vector<float> y = run_frames(rn, x, nullptr);
    std::size_t best_lag = 0;
    // Starting below zero lets lag 0 be taken first even if the output were all zeros. The
    // absolute value below means an inverted copy would be found as well.
    double best = -1.0;
    for (std::size_t lag = 0; lag <= 1000; ++lag) {
        double s = 0.0;
        for (std::size_t i = 0; i + lag < x.size(); ++i) s += double(x[i]) * double(y[i + lag]);
        if (std::abs(s) > best) {
            best = std::abs(s);
            best_lag = lag;
        }
    }
    EXPECT_EQ(best_lag, 480u);
}

// White noise under tone bursts: once the noise estimate has settled, the
// noise-only stretches lose at least 10 dB while the tone keeps most of its
// level.
TEST(Rnnoise, SuppressesStationaryNoiseButKeepsTheTone) {
    constexpr std::size_t kFrames = 600;
    std::mt19937 rng(11);
    std::normal_distribution<float> g(0.0f, 0.02f);
    std::vector<float> x(kFrames * FRAME), tone(x.size(), 0.0f);
    for (std::size_t i = 0; i < x.size(); ++i) {
        const std::size_t frame = i / FRAME;
        // The first burst follows 200 noise-only frames and the second 140, which gives the noise
        // estimate time to settle before each.
        const bool on = (frame >= 200 && frame < 260) || (frame >= 400 && frame < 460);
        if (on) {
            tone[i] = 0.3f * static_cast<float>(
                                 std::sin(2.0 * std::numbers::pi * 440.0 * double(i) / 48000.0));
        }
        x[i] = tone[i] + g(rng);
    }
    Rnnoise rn;
    std::vector<float> voice;
    const std::vector<float> y = run_frames(rn, x, &voice);
    auto energy = [](const std::vector<float>& s, std::size_t f0, std::size_t f1,
                     std::size_t shift) {
        double e = 0.0;
        for (std::size_t i = f0 * FRAME; i < f1 * FRAME; ++i)
            e += double(s[i + shift]) * double(s[i + shift]);
        return e;
    };
    // Input stretches, measured in the output one frame later.
    const struct {
        // The stretches keep clear of the tone switches at frames 200, 260, 400 and 460. The last
        // one ends at 595, so the one-frame shift still reads inside the 600 frames.
        std::size_t f0, f1;
        bool tone;
    } stretches[] = {{100, 195, false},
                     {300, 395, false},
                     {500, 595, false},
                     {210, 255, true},
                     {410, 455, true}};
    for (const auto& s : stretches) {
        const double db =
            10.0 * std::log10(energy(y, s.f0, s.f1, FRAME) / energy(x, s.f0, s.f1, 0));
        if (s.tone) {
            EXPECT_GT(db, -3.0) << "tone frames " << s.f0 << ".." << s.f1;
        } else {
            EXPECT_LT(db, -10.0) << "noise frames " << s.f0 << ".." << s.f1;
        }
    }
    for (float v : voice) {
        ASSERT_GE(v, 0.0f);
        ASSERT_LE(v, 1.0f);
    }
}

TEST(Rnnoise, ResetGivesAFreshState) {
    const std::vector<float> history = bursts(50, 1);
    const std::vector<float> x = bursts(80, 2);
    Rnnoise used;
    (void)run_frames(used, history, nullptr);
    used.reset();
    Rnnoise fresh;
    std::vector<float> v_used, v_fresh;
    // The comparison is exact on purpose: whatever the history left behind after reset would show
    // in the samples or in the voice values.
    EXPECT_EQ(run_frames(used, x, &v_used), run_frames(fresh, x, &v_fresh));
    EXPECT_EQ(v_used, v_fresh);
}

TEST(Rnnoise, ClipsOutOfRangeAndNanInputWithoutHarm) {
    Rnnoise rn;
    std::vector<float> x(10 * FRAME, 4.0f);
    // After both loops the samples repeat as NaN, -1e30, 4.0, so each frame mixes all three kinds
    // of bad input.
    for (std::size_t i = 0; i < x.size(); i += 3) x[i] = std::numeric_limits<float>::quiet_NaN();
    for (std::size_t i = 1; i < x.size(); i += 3) x[i] = -1e30f;
    const std::vector<float> y = run_frames(rn, x, nullptr);
    for (float v : y) {
        ASSERT_TRUE(std::isfinite(v));
        ASSERT_LE(std::abs(v), 1.0f);
    }
}

}  // namespace
}  // namespace velmo_core
