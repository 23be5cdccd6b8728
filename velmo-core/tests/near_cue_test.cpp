// Near-talker cue features against a direct evaluation of their definition:
// band energies from a naive DFT, kernel sums over the history, clamping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "velmo_core/near_cue.hpp"

namespace velmo_core {
namespace {

constexpr std::size_t kHalf = 480;

NearCues make_cues(std::vector<std::uint32_t> widths, std::vector<float> level,
                   std::vector<float> tail, float clamp = 30.0f, float floor = 1e-3f) {
    NearCues c;
    c.band_widths = std::move(widths);
    c.level_kernel = std::move(level);
    c.tail_kernel = std::move(tail);
    const std::size_t n = 2 * c.band_widths.size() + 2;
    c.norm_weight.assign(n, 1.0f);
    c.norm_bias.assign(n, 0.0f);
    c.clamp = clamp;
    c.floor = floor;
    return c;
}

std::vector<float> signal(std::size_t frames, std::uint32_t seed) {
    std::vector<float> x(frames * kHalf);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>(0.3 * std::sin(0.01 * static_cast<double>(i * (seed + 3))) +
                                  0.1 * std::sin(1.3 * static_cast<double>(i) + seed));
    return x;
}

// Band energies (plus the floor) of one frame, by a naive DFT of the windowed
// pair of half-frames.
std::vector<double> naive_energies(const float* prev, const float* cur, const NearCues& c) {
    std::vector<double> frame(960);
    for (std::size_t i = 0; i < 960; ++i) {
        const double w = std::sqrt(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / 960.0));
        frame[i] = w * static_cast<double>(i < kHalf ? prev[i] : cur[i - kHalf]);
    }
    std::vector<double> power(481);
    for (std::size_t k = 0; k < 481; ++k) {
        std::complex<double> s = 0.0;
        for (std::size_t n = 0; n < 960; ++n)
            s += frame[n] * std::polar(1.0, -2.0 * std::numbers::pi *
                                                static_cast<double>(k * n % 960) / 960.0);
        power[k] = std::norm(s);
    }
    std::vector<double> e;
    double total = 0.0;
    std::size_t bin = 0;
    for (auto w : c.band_widths) {
        double sum = 0.0;
        for (std::uint32_t i = 0; i < w; ++i) sum += power[bin++];
        e.push_back(sum + static_cast<double>(c.floor));
        total += sum;
    }
    e.push_back(total + static_cast<double>(c.floor));
    return e;
}

double clamp_ratio(double e, double avg, const NearCues& c) {
    return std::clamp(std::log(e) - std::log(avg + static_cast<double>(c.floor)),
                      -static_cast<double>(c.clamp), static_cast<double>(c.clamp));
}

// Runs frames and checks every feature of every frame against the history
// of naive energies.
void check_against_definition(const NearCues& c, std::size_t frames) {
    NearCueState state(c);
    const auto x = signal(frames + 1, static_cast<std::uint32_t>(c.band_widths.size()));
    std::vector<std::vector<double>> past;
    const std::size_t B = c.band_widths.size();
    for (std::size_t f = 1; f <= frames; ++f) {
        const float* prev = x.data() + (f - 1) * kHalf;
        const float* cur = x.data() + f * kHalf;
        state.compute({prev, kHalf}, {cur, kHalf});
        const auto e = naive_energies(prev, cur, c);
        for (std::size_t j = 0; j <= B; ++j) {
            double level = 0.0, tail = 0.0;
            for (std::size_t p = 0; p < c.level_kernel.size() && p < past.size(); ++p) {
                level += static_cast<double>(c.level_kernel[p]) * past[past.size() - 1 - p][j];
                tail += static_cast<double>(c.tail_kernel[p]) * past[past.size() - 1 - p][j];
            }
            ASSERT_NEAR(state.energies()[j], e[j], 1e-9 * e[j] + 1e-9) << f << " " << j;
            ASSERT_NEAR(state.features()[j], clamp_ratio(e[j], level, c), 1e-5) << f << " " << j;
            ASSERT_NEAR(state.features()[B + 1 + j], clamp_ratio(e[j], tail, c), 1e-5)
                << f << " " << j;
        }
        past.push_back(e);
    }
}

TEST(NearCue, FeaturesFollowTheDefinition) {
    // Several bands with a longer kernel: the ring wraps more than once.
    check_against_definition(make_cues({1, 40, 200, 240}, {0.5f, 0.3f, 0.2f}, {0.1f, 0.1f, 0.4f}),
                             8);
    // T = 1: only the previous frame counts.
    check_against_definition(make_cues({100, 381}, {1.0f}, {0.25f}), 5);
    // One band over every bin: band and total are the same value.
    const NearCues one = make_cues({481}, {0.7f, 0.3f}, {0.2f, 0.2f});
    check_against_definition(one, 4);
    NearCueState s(one);
    const auto x = signal(2, 1);
    s.compute({x.data(), kHalf}, {x.data() + kHalf, kHalf});
    ASSERT_EQ(s.features().size(), 4u);
    EXPECT_EQ(s.features()[0], s.features()[1]);
    EXPECT_EQ(s.features()[2], s.features()[3]);
}

TEST(NearCue, SilenceSettlesAtTheKernelSums) {
    const NearCues c = make_cues({200, 281}, {0.5f, 0.25f, 0.25f}, {1.0f, 1.0f, 1.0f});
    NearCueState s(c);
    const std::vector<float> zero(kHalf, 0.0f);
    // Every energy is the floor; once T rows are in (the frame after the
    // T-th): -ln(1 + sum of kernel).
    for (int f = 0; f < 4; ++f) s.compute(zero, zero);
    for (std::size_t j = 0; j < 3; ++j) {
        EXPECT_FLOAT_EQ(s.features()[j], static_cast<float>(-std::log(1.0 + 1.0)));
        EXPECT_FLOAT_EQ(s.features()[3 + j], static_cast<float>(-std::log(1.0 + 3.0)));
    }
    // A tight clamp bounds them.
    const NearCues tight = make_cues({481}, {5.0f}, {5.0f}, 0.5f);
    NearCueState t(tight);
    t.compute(zero, zero);
    t.compute(zero, zero);
    for (float f : t.features()) EXPECT_FLOAT_EQ(f, -0.5f);
}

TEST(NearCue, FirstFrameAndResetSeeNoHistory) {
    const NearCues c = make_cues({60, 421}, {0.6f, 0.4f}, {0.5f, 0.5f}, 4.0f, 1e-2f);
    NearCueState s(c);
    const auto x = signal(6, 2);
    auto first = [&](NearCueState& st) {
        st.compute({x.data(), kHalf}, {x.data() + kHalf, kHalf});
        return std::vector<float>(st.features().begin(), st.features().end());
    };
    const auto a = first(s);
    for (std::size_t j = 0; j < 3; ++j) {
        const double expected =
            std::clamp(std::log(s.energies()[j] / static_cast<double>(c.floor)), -4.0, 4.0);
        EXPECT_NEAR(a[j], expected, 1e-5);
        EXPECT_NEAR(a[3 + j], expected, 1e-5);
    }
    for (std::size_t f = 2; f < 6; ++f)
        s.compute({x.data() + (f - 1) * kHalf, kHalf}, {x.data() + f * kHalf, kHalf});
    s.reset();
    EXPECT_EQ(first(s), a);
}

TEST(NearCue, NonFiniteInputLeavesNoTrace) {
    const NearCues c = make_cues({240, 241}, {0.5f, 0.5f}, {0.5f, 0.5f});
    NearCueState clean(c), hit(c);
    const auto x = signal(8, 3);
    auto y = x;
    y[2 * kHalf + 7] = std::numeric_limits<float>::quiet_NaN();
    for (std::size_t f = 1; f < 8; ++f) {
        clean.compute({x.data() + (f - 1) * kHalf, kHalf}, {x.data() + f * kHalf, kHalf});
        hit.compute({y.data() + (f - 1) * kHalf, kHalf}, {y.data() + f * kHalf, kHalf});
    }
    // Frames 2 and 3 saw the NaN and left empty rows; by frame 7 the kernel
    // (two taps) only reaches clean frames, so the features match exactly.
    for (std::size_t j = 0; j < clean.features().size(); ++j)
        EXPECT_EQ(hit.features()[j], clean.features()[j]) << j;
}

}  // namespace
}  // namespace velmo_core
