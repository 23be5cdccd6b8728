// Packed matrices and their kernels: every kernel the CPU runs agrees with a
// double-precision sum on every shape class (rows below, at and past a
// panel and a stream split; columns below, at and past a step of four),
// all kernels agree bit for bit, several vectors through one pass give
// exactly what each gives alone, packing keeps every weight in place, and
// NaN or infinity in the vector reaches the rows it touches.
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
    for (MatvecKernel kernel :
         {MatvecKernel::Portable, MatvecKernel::Avx2, MatvecKernel::Avx512, MatvecKernel::Neon})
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

// Rows from one panel to several per stream with panels left over.
const std::pair<std::size_t, std::size_t> kShapes[] = {
    {1, 3}, {37, 481}, {481, 1442}, {1536, 512}, {150, 5}, {16 * 9, 7}, {16 * 8 + 1, 33}};

TEST(PackedMatrix, AllKernelsAgreeBitForBit) {
    for (auto [rows, cols] : kShapes) {
        const Case c = make_case(rows, cols);
        const PackedMatrix ref(c.w, rows, cols, MatvecKernel::Portable);
        std::vector<float> expected(rows);
        ref.apply(c.b.data(), c.v.data(), expected.data());
        for (MatvecKernel kernel : kernels()) {
            const PackedMatrix m(c.w, rows, cols, kernel);
            std::vector<float> out(rows);
            m.apply(c.b.data(), c.v.data(), out.data());
            EXPECT_EQ(out, expected) << static_cast<int>(kernel) << ": " << rows << "x" << cols;
        }
    }
}

// 1, 2 and N vectors (N past the kernels' groups of four, with every
// remainder) through one pass: each output equals apply() on its vector.
TEST(PackedMatrix, ManyVectorsEqualOneAtATime) {
    for (MatvecKernel kernel : kernels()) {
        for (auto [rows, cols] : kShapes) {
            const Case c = make_case(rows, cols);
            const PackedMatrix m(c.w, rows, cols, kernel);
            for (std::size_t count : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 9u}) {
                std::vector<std::vector<float>> vs(count, c.v), outs(count);
                std::vector<const float*> v(count);
                std::vector<float*> out(count);
                for (std::size_t k = 0; k < count; ++k) {
                    for (std::size_t j = 0; j < cols; ++j)
                        vs[k][j] =
                            c.v[j] * static_cast<float>(k + 1) - 0.25f * static_cast<float>(k);
                    outs[k].assign(rows + 16, -7.0f);
                    v[k] = vs[k].data();
                    out[k] = outs[k].data();
                }
                m.apply_many(c.b.data(), v, out);
                for (std::size_t k = 0; k < count; ++k) {
                    std::vector<float> alone(rows + 16, -7.0f);
                    m.apply(c.b.data(), vs[k].data(), alone.data());
                    ASSERT_EQ(outs[k], alone) << static_cast<int>(kernel) << ": " << rows << "x"
                                              << cols << " vector " << k << " of " << count;
                }
            }
        }
    }
}

// Gathering moves the weights, never changes them: products and weights
// read back the same, and a block of megabytes is whole 2 MiB.
TEST(WeightBlock, GatherKeepsEveryProduct) {
    for (std::size_t scale : {1u, 64u}) {
        const std::pair<std::size_t, std::size_t> shapes[] = {
            {37, 5 * scale}, {16, 3}, {0, 4}, {481, 8 * scale}};
        std::vector<Case> cases;
        std::vector<PackedMatrix> ms;
        std::vector<std::vector<float>> before;
        for (auto [rows, cols] : shapes) {
            cases.push_back(make_case(rows, cols));
            ms.emplace_back(cases.back().w, rows, cols);
            before.emplace_back(rows);
            ms.back().apply(cases.back().b.data(), cases.back().v.data(), before.back().data());
        }
        std::vector<PackedMatrix*> order;
        for (auto& m : ms) order.push_back(&m);
        const WeightBlock block = WeightBlock::gather(order);
        if (scale > 1) {
            EXPECT_EQ(block.bytes() % WeightBlock::ALIGN, 0u);
        }
        for (std::size_t i = 0; i < ms.size(); ++i) {
            std::vector<float> after(shapes[i].first);
            ms[i].apply(cases[i].b.data(), cases[i].v.data(), after.data());
            EXPECT_EQ(after, before[i]) << i;
            for (std::size_t r = 0; r < shapes[i].first; ++r)
                for (std::size_t c = 0; c < shapes[i].second; ++c)
                    ASSERT_EQ(ms[i].at(r, c), cases[i].w[r * shapes[i].second + c]);
        }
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
