// The vector forms of the hot loops against the portable ones, over sizes
// around every panel and tail boundary, so the fallback and the tails stay
// right whichever form this machine picks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "../src/simd.hpp"

namespace {

using namespace onnx_stream::detail;

std::vector<float> random(std::size_t n, std::mt19937& rng) {
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

TEST(Simd, PickedFormsMatchPortableAcrossPanelBoundaries) {
    std::mt19937 rng(1);
    const Simd& fast = simd();
    const Simd& slow = simd_portable();
    for (std::size_t k : {1u, 3u, 64u}) {
        for (std::size_t n : {1u, 7u, 8u, 9u, 31u, 32u, 33u, 40u, 45u, 96u}) {
            const std::size_t ldb = n + 3;
            const auto a = random(4 * k, rng);
            const auto b = random(k * ldb, rng);
            const auto y0 = random(4 * n, rng);
            auto y1 = y0, y2 = y0;
            fast.rows(k, n, a.data(), b.data(), ldb, y1.data());
            slow.rows(k, n, a.data(), b.data(), ldb, y2.data());
            for (std::size_t i = 0; i < n; ++i) ASSERT_NEAR(y1[i], y2[i], 1e-5f) << k << "x" << n;

            y1 = y0;
            y2 = y0;
            fast.rows4(k, n, a.data(), k, b.data(), ldb, y1.data(), n);
            slow.rows4(k, n, a.data(), k, b.data(), ldb, y2.data(), n);
            for (std::size_t i = 0; i < 4 * n; ++i) ASSERT_NEAR(y1[i], y2[i], 1e-5f) << k << "x" << n;

            const Packed p = pack_matrix(k, n, b.data(), ldb);
            y1 = y0;
            y2 = y0;
            fast.packed(p, a.data(), y1.data());
            slow.rows(k, n, a.data(), b.data(), ldb, y2.data());
            for (std::size_t i = 0; i < n; ++i) ASSERT_NEAR(y1[i], y2[i], 1e-5f) << k << "x" << n;
        }
    }
}

TEST(Simd, GateNonlinearitiesMatchTheLibrary) {
    // Dense over the range that matters, plus saturation and tiny values.
    std::vector<float> xs;
    for (int i = -2000; i <= 2000; ++i) xs.push_back(static_cast<float>(i) * 0.01f);
    for (float v : {-100.0f, -88.0f, -30.0f, 30.0f, 88.0f, 100.0f, 1e-6f, -1e-6f, 0.0f, 0.0624f, 0.0626f}) {
        xs.push_back(v);
    }
    auto s = xs, t = xs;
    simd().sigmoid(s.size(), s.data());
    simd().tanh(t.size(), t.data());
    for (std::size_t i = 0; i < xs.size(); ++i) {
        const double x = xs[i];
        EXPECT_NEAR(s[i], 1.0 / (1.0 + std::exp(-x)), 2e-7 + 1e-6 * (1.0 / (1.0 + std::exp(-x)))) << x;
        EXPECT_NEAR(t[i], std::tanh(x), 2e-7 + 1e-6 * std::fabs(std::tanh(x))) << x;
    }
}

// The vector exp's clamps once replaced NaN by the clamp bound, so a NaN
// gate input came out as sigmoid 0 and tanh 1 instead of NaN.
TEST(Simd, VectorGatesTurnedNotANumberIntoNumbers) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (std::size_t n : {1u, 8u, 9u, 16u}) {
        std::vector<float> s(n, nan), t(n, -nan);
        simd().sigmoid(n, s.data());
        simd().tanh(n, t.data());
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_TRUE(std::isnan(s[i])) << n << " [" << i << "] " << s[i];
            EXPECT_TRUE(std::isnan(t[i])) << n << " [" << i << "] " << t[i];
        }
    }
}

}  // namespace
