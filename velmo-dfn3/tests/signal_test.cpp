/*
 * Tests the fixed tables in Dfn3SignalState and the Stft that uses them, without any network. The
 * tables are checked for the properties the transform and the band mask depend on: bands that
 * cover the spectrum and a window that overlaps to unity. The Stft tests then cover the round trip
 * through analysis and synthesis, which keep memory between hops, and the state that reset() must
 * restore.
 */
#include "velmo_dfn3/signal.hpp"
#include "velmo_dfn3/stft.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>
#include <vector>

namespace {

using namespace velmo_dfn3;

TEST(Dfn3SignalState, ErbBandWidthsFollowTheErbRule) {
    const std::array<std::size_t, kNbErb> expected{2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  2,
                                                   2,  2,  5,  5,  7,  7,  8,  10, 12, 13, 15,
                                                   18, 20, 24, 28, 31, 37, 42, 50, 56, 67};
    const Dfn3SignalState s;
    EXPECT_EQ(s.erb_widths, expected);
    // 481 bins, 960 / 2 + 1. A smaller sum would leave top bins without a band, a larger one would
    // run past the spectrum.
    EXPECT_EQ(std::accumulate(s.erb_widths.begin(), s.erb_widths.end(), std::size_t{0}), kBins);
}

TEST(Dfn3SignalState, WindowIsPowerComplementary) {
    const Dfn3SignalState s;
    // With the window applied in both analysis and synthesis, overlapping halves add up by their
    // squares, so this sum must be 1 for the level to stay constant.
    for (std::size_t n = 0; n < kHop; ++n) {
        const float a = s.window[n];
        const float b = s.window[n + kHop];
        EXPECT_NEAR(a * a + b * b, 1.0f, 1e-6f) << n;
    }
    // Undoes the factor of 960 that an unscaled forward and inverse transform bring in.
    EXPECT_FLOAT_EQ(s.wnorm, 1.0f / 960.0f);
}

TEST(Dfn3SignalState, ErbMaskScalesEachBandByItsGain) {
    const Dfn3SignalState s;
    Spectrum spec;
    spec.fill({1.0f, -2.0f});
    std::array<float, kNbErb> gains{};
    // The gain equals the band index, so a bin's value tells which band scaled it: bins 0 and 1
    // become 0, bins 2 and 3 keep (1, -2).
    for (std::size_t b = 0; b < kNbErb; ++b) gains[b] = static_cast<float>(b);
    s.apply_erb_mask(spec, gains);
    std::size_t bin = 0;
    for (std::size_t b = 0; b < kNbErb; ++b) {
        for (std::size_t k = 0; k < s.erb_widths[b]; ++k, ++bin) {
            ASSERT_EQ(spec[bin], std::complex<float>(gains[b], -2.0f * gains[b])) << bin;
        }
    }
}

TEST(Stft, AnalysisThenSynthesisGivesTheInputOneHopLate) {
    const Dfn3SignalState signal;
    Stft stft(signal);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> in(kHop * 6), out(kHop * 6);
    for (auto& x : in) x = dist(rng);
    Spectrum spec;
    for (std::size_t h = 0; h < 6; ++h) {
        stft.analysis(std::span<const float, kHop>(in.data() + h * kHop, kHop), spec);
        stft.synthesis(spec, std::span<float, kHop>(out.data() + h * kHop, kHop));
    }
    // A hop is complete once the next window overlaps it, so the first output hop is silent and
    // the last input hop never comes out.
    for (std::size_t n = 0; n < kHop; ++n) EXPECT_NEAR(out[n], 0.0f, 1e-6f) << n;
    for (std::size_t n = kHop; n < out.size(); ++n) EXPECT_NEAR(out[n], in[n - kHop], 2e-6f) << n;
}

TEST(Stft, SynthesisIgnoresImaginaryPartsAtDcAndNyquist) {
    const Dfn3SignalState signal;
    Stft a(signal), b(signal);
    Spectrum spec{};
    // Gives a nonzero output, so the comparison is not between two silences. Two Stft objects are
    // needed because synthesis keeps memory.
    spec[3] = {0.5f, 0.25f};
    Spectrum odd = spec;
    odd[0] = {0.0f, 7.0f};
    odd[kBins - 1] = {0.0f, -3.0f};
    std::array<float, kHop> out_a{}, out_b{};
    a.synthesis(spec, out_a);
    b.synthesis(odd, out_b);
    EXPECT_EQ(out_a, out_b);
}

TEST(Stft, ResetGivesTheStateOfANewOne) {
    const Dfn3SignalState signal;
    const Stft fresh(signal);
    EXPECT_FLOAT_EQ(fresh.erb_norm[0], -60.0f);
    EXPECT_NEAR(fresh.erb_norm[31], -90.0f, 1e-4f);
    EXPECT_FLOAT_EQ(fresh.unit_norm[0], 0.001f);
    EXPECT_NEAR(fresh.unit_norm[95], 0.0001f, 1e-9f);

    Stft used(signal);
    std::array<float, kHop> in{}, out{};
    in.fill(0.3f);
    Spectrum spec;
    used.analysis(in, spec);
    used.synthesis(spec, out);
    // Set by hand so that the norms surely differ from their start values before the reset.
    used.erb_norm.fill(1.0f);
    used.unit_norm.fill(1.0f);
    used.reset();
    EXPECT_EQ(used.erb_norm, fresh.erb_norm);
    EXPECT_EQ(used.unit_norm, fresh.unit_norm);
    EXPECT_EQ(used.analysis_mem, fresh.analysis_mem);
    EXPECT_EQ(used.synthesis_mem, fresh.synthesis_mem);
}

}  // namespace
