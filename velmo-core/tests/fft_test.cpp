/*
 * Checks the real-input transforms in single and double precision. A forward transform turns n
 * samples into n / 2 + 1 complex bins, and the inverse turns them back without dividing by n. The
 * tests fetch a transform with get(n) and hand it buffers they own. The last test calls prepare
 * first, then runs one size on several threads while allocations are counted.
 */
#include "velmo_core/fft.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

namespace fft = velmo_core::fft;

namespace {

// A cosine at bin k gives n/2 in bins k (unnormalised), ~0 elsewhere.
TEST(Fft, ForwardFindsACosineAtItsBin) {
    for (std::size_t n : {std::size_t{960}, std::size_t{1920}}) {
        std::vector<float> x(n);
        const std::size_t k = 37;
        // The product k * i is formed in integers and is exact, so only the final division and the
        // cosine round. For n = 960 the peak at bin 37 is 480, for n = 1920 it is 960.
        for (std::size_t i = 0; i < n; ++i)
            x[i] = static_cast<float>(std::cos(2.0 * std::numbers::pi * double(k * i) / double(n)));
        std::vector<std::complex<float>> spec(n / 2 + 1);
        fft::RealForward32::get(n).forward(x, spec);
        for (std::size_t b = 0; b < spec.size(); ++b) {
            const float expected = b == k ? float(n) / 2.0f : 0.0f;
            EXPECT_NEAR(std::abs(spec[b]), expected, 1e-2f) << "n=" << n << " bin " << b;
        }
    }
}

TEST(Fft, InverseUndoesForwardScaledByN) {
    const std::size_t n = 960;
    std::vector<float> x(n), y(n);
    // The remainder jumps about between 0 and 976, which spreads the signal over many bins instead
    // of testing a single tone.
    for (std::size_t i = 0; i < n; ++i) x[i] = std::sin(0.01f * float(i * i % 977));
    std::vector<std::complex<float>> spec(n / 2 + 1), scratch(n / 2 + 1);
    fft::RealForward32::get(n).forward(x, spec);
    const auto before = spec;
    // The scratch buffer has the size of the spectrum and gives the inverse room to work, so that
    // spec can stay intact.
    fft::RealInverse32::get(n).inverse(spec, scratch, y);
    EXPECT_EQ(spec, before) << "inverse must leave its input untouched";
    // The round trip multiplies by n, so a sample of 0.5 comes back as 480 and has to be divided
    // by 960.
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(y[i] / float(n), x[i], 1e-5f);
}

TEST(Fft, DoublePrecisionMatchesSingleClosely) {
    const std::size_t n = 960;
    std::vector<double> xd(n);
    std::vector<float> xf(n);
    // The inner assignment keeps the double, and its value is then narrowed, so both inputs differ
    // only by float rounding.
    for (std::size_t i = 0; i < n; ++i) xf[i] = float(xd[i] = std::cos(0.3 * double(i)) * 0.5);
    std::vector<std::complex<double>> sd(n / 2 + 1);
    std::vector<std::complex<float>> sf(n / 2 + 1);
    fft::RealForward64::get(n).forward(xd, sd);
    fft::RealForward32::get(n).forward(xf, sf);
    for (std::size_t b = 0; b < sd.size(); ++b) EXPECT_NEAR(std::abs(sd[b]), std::abs(sf[b]), 1e-3);
}

// Buffers at odd offsets take the unaligned plan and give the same result.
TEST(Fft, UnalignedBuffersGiveTheSameSpectrum) {
    const std::size_t n = 960;
    std::vector<float> storage(n + 1);
    for (std::size_t i = 0; i < n; ++i) storage[i + 1] = float(i % 13) - 6.0f;
    std::vector<float> aligned(storage.begin() + 1, storage.end());
    // One bin more than needed, because the result is written from index 1 on: b[k + 1] belongs to
    // a[k].
    std::vector<std::complex<float>> a(n / 2 + 1), b(n / 2 + 2);
    fft::RealForward32::get(n).forward(aligned, a);
    fft::RealForward32::get(n).forward(std::span<const float>(storage).subspan(1, n),
                                       std::span(b).subspan(1, n / 2 + 1));
    for (std::size_t k = 0; k < a.size(); ++k) EXPECT_NEAR(std::abs(a[k] - b[k + 1]), 0.0f, 1e-3f);
}

TEST(Fft, PreparedTransformsRunWithoutAllocatingOnManyThreads) {
    // This must come before the counters are reset, so that setup work is not counted against the
    // transforms.
    fft::prepare();
    velmo::rt::reset_counts();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            std::vector<float> x(1920, 0.25f);
            std::vector<std::complex<float>> spec(961);
            // Declared after the vectors, so their allocation precedes the scope and, as locals
            // are destroyed in reverse order, their release follows it.
            velmo::rt::RealtimeScope rt;
            for (int i = 0; i < 50; ++i) fft::RealForward32::get(1920).forward(x, spec);
        });
    }
    // The counters are read only after every worker has finished.
    for (auto& t : threads) t.join();
    EXPECT_EQ(velmo::rt::counts().allocations, 0u);
}

}  // namespace
