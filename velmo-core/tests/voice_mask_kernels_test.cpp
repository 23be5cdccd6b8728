// The matrix-vector kernels behind the voice-mask network: the vector and the
// portable one agree with a double-precision sum on every shape class (rows
// and columns below, at and past the blocking of 8 and 4), and NaN or
// infinity in the vector reaches the rows it touches.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "../src/simd/voice_mask_matvec.hpp"

namespace velmo_core::simd {
namespace {

std::vector<MatvecFn> kernels() {
    std::vector<MatvecFn> k = {&matvec_portable};
    if (avx2_available()) k.push_back(&matvec_avx2);
    return k;
}

TEST(VoiceMaskKernels, AgreeWithExactSums) {
    for (MatvecFn fn : kernels()) {
        for (std::size_t rows : {1u, 3u, 4u, 7u, 8u, 9u, 13u, 24u}) {
            for (std::size_t cols : {1u, 7u, 8u, 9u, 16u, 17u, 37u, 481u}) {
                std::vector<float> w(rows * cols), b(rows), v(cols), out(rows);
                for (std::size_t i = 0; i < w.size(); ++i)
                    w[i] = std::sin(static_cast<float>(i) * 0.7f);
                for (std::size_t i = 0; i < rows; ++i) b[i] = 0.1f * static_cast<float>(i);
                for (std::size_t i = 0; i < cols; ++i)
                    v[i] = std::cos(static_cast<float>(i) * 1.3f);
                fn(w.data(), b.data(), v.data(), out.data(), rows, cols);
                for (std::size_t r = 0; r < rows; ++r) {
                    double exact = b[r];
                    for (std::size_t c = 0; c < cols; ++c)
                        exact += static_cast<double>(w[r * cols + c]) * static_cast<double>(v[c]);
                    ASSERT_NEAR(out[r], exact, 1e-5 * static_cast<double>(cols))
                        << rows << "x" << cols << " row " << r;
                }
            }
        }
    }
}

TEST(VoiceMaskKernels, NonFiniteInputPropagates) {
    for (MatvecFn fn : kernels()) {
        const std::size_t rows = 11, cols = 19;
        std::vector<float> w(rows * cols, 0.5f), b(rows, 0.0f), v(cols, 1.0f), out(rows);
        w[3 * cols + 18] = 0.0f;  // row 3: 0 * inf is NaN
        v[18] = std::numeric_limits<float>::infinity();
        fn(w.data(), b.data(), v.data(), out.data(), rows, cols);
        for (std::size_t r = 0; r < rows; ++r) {
            if (r == 3)
                EXPECT_TRUE(std::isnan(out[r]));
            else
                EXPECT_EQ(out[r], std::numeric_limits<float>::infinity()) << r;
        }
    }
}

}  // namespace
}  // namespace velmo_core::simd
