// Packed matrices and their kernels: every kernel the CPU runs agrees with a
// double-precision sum on every shape class (rows below, at and past a
// panel; columns below, at and past a step of four), the two vector kernels
// agree bit for bit, packing keeps every weight in place, and NaN or
// infinity in the vector reaches the rows it touches.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "velmo_core/packed_matrix.hpp"

namespace velmo_core {
namespace {

std::vector<MatvecKernel> kernels() {
    std::vector<MatvecKernel> k;
    for (MatvecKernel kernel : {MatvecKernel::Portable, MatvecKernel::Avx2, MatvecKernel::Avx512,
                                MatvecKernel::Neon})
        if (matvec_kernel_available(kernel)) k.push_back(kernel);
    return k;
}

struct Case {
    std::vector<float> w, b, v;
};

Case make_case(std::size_t rows, std::size_t cols) {
    Case c{std::vector<float>(rows * cols), std::vector<float>(rows), std::vector<float>(cols)};
    for (std::size_t i = 0; i < c.w.size(); ++i) c.w[i] = std::sin(static_cast<float>(i) * 0.7f);
    for (std::size_t i = 0; i < rows; ++i) c.b[i] = 0.1f * static_cast<float>(i);
    for (std::size_t i = 0; i < cols; ++i) c.v[i] = std::cos(static_cast<float>(i) * 1.3f);
    return c;
}

TEST(PackedMatrix, AgreesWithExactSums) {
    for (MatvecKernel kernel : kernels()) {
        for (std::size_t rows : {0u, 1u, 7u, 15u, 16u, 17u, 33u, 481u}) {
            for (std::size_t cols : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 37u, 1442u}) {
                const Case c = make_case(rows, cols);
                const PackedMatrix m(c.w, rows, cols, kernel);
                // Guard values past the last row must survive.
                std::vector<float> out(rows + 16, -7.0f);
                m.apply(c.b.data(), c.v.data(), out.data());
                for (std::size_t r = 0; r < rows; ++r) {
                    double exact = static_cast<double>(c.b[r]);
                    for (std::size_t j = 0; j < cols; ++j)
                        exact +=
                            static_cast<double>(c.w[r * cols + j]) * static_cast<double>(c.v[j]);
                    ASSERT_NEAR(out[r], exact, 1e-6 * static_cast<double>(cols + 1))
                        << static_cast<int>(kernel) << ": " << rows << "x" << cols << " row " << r;
                    for (std::size_t j = 0; j < cols; ++j) ASSERT_EQ(m.at(r, j), c.w[r * cols + j]);
                }
                for (std::size_t r = rows; r < out.size(); ++r) ASSERT_EQ(out[r], -7.0f);
            }
        }
    }
}

TEST(PackedMatrix, VectorKernelsAgreeBitForBit) {
    if (!matvec_kernel_available(MatvecKernel::Avx512) ||
        !matvec_kernel_available(MatvecKernel::Avx2))
        GTEST_SKIP() << "needs AVX-512 and AVX2";
    // Rows from one panel to several per stream with panels left over.
    for (auto [rows, cols] : {std::pair<std::size_t, std::size_t>{1, 3},
                              {37, 481},
                              {481, 1442},
                              {1536, 512},
                              {150, 5}}) {
        const Case c = make_case(rows, cols);
        const PackedMatrix a(c.w, rows, cols, MatvecKernel::Avx2);
        const PackedMatrix b(c.w, rows, cols, MatvecKernel::Avx512);
        std::vector<float> out_a(rows), out_b(rows);
        a.apply(c.b.data(), c.v.data(), out_a.data());
        b.apply(c.b.data(), c.v.data(), out_b.data());
        EXPECT_EQ(out_a, out_b) << rows << "x" << cols;
    }
}

TEST(PackedMatrix, NonFiniteInputPropagates) {
    for (MatvecKernel kernel : kernels()) {
        const std::size_t rows = 19, cols = 11;
        std::vector<float> w(rows * cols, 0.5f), b(rows, 0.0f), v(cols, 1.0f), out(rows);
        w[3 * cols + 10] = 0.0f;  // row 3: 0 * inf is NaN
        v[10] = std::numeric_limits<float>::infinity();
        const PackedMatrix m(w, rows, cols, kernel);
        m.apply(b.data(), v.data(), out.data());
        for (std::size_t r = 0; r < rows; ++r) {
            if (r == 3)
                EXPECT_TRUE(std::isnan(out[r]));
            else
                EXPECT_EQ(out[r], std::numeric_limits<float>::infinity()) << r;
        }
    }
}

}  // namespace
}  // namespace velmo_core
