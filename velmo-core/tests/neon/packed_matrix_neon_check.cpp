// The arm64 matrix kernels against the portable ones, cross-built for arm64
// and run under an emulator. All of them sum every row in one order, one
// fused multiply-add per column, so the products must agree bit for bit on
// every shape class (rows below, at and past a panel and a stream split;
// columns below, at and past a step of four) for one vector, two, and any
// number through one pass over the weights.
//
// "--bench" times both kernels on the large model's biggest shapes and
// prints the ratio; under an emulator only that ratio means anything.
#include <chrono>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "testsupport/cross_check.hpp"
#include "velmo_core/packed_matrix.hpp"

namespace {

using velmo::cross::same_bits;
using velmo_core::MatvecKernel;
using velmo_core::PackedMatrix;

// Reproducible values in [-1, 1) that need no maths library.
struct Lcg {
    std::uint32_t s;
    float next() {
        s = s * 1664525u + 1013904223u;
        return static_cast<float>(s >> 8) / 8388608.0f - 1.0f;
    }
};

std::vector<float> values(std::size_t n, Lcg& g) {
    std::vector<float> v(n);
    for (float& x : v) x = g.next();
    return v;
}

void dispatch_picks_neon() {
    CROSS_CHECK(velmo_core::matvec_kernel_available(MatvecKernel::Neon));
    CROSS_CHECK(!velmo_core::matvec_kernel_available(MatvecKernel::Avx2));
    CROSS_CHECK(velmo_core::best_matvec_kernel() == MatvecKernel::Neon);
    const std::vector<float> w(4, 1.0f);
    CROSS_CHECK(PackedMatrix(w, 2, 2).kernel() == MatvecKernel::Neon);
}

// Outputs of `count` vectors through one pass, each with guard values past
// its last row that must survive.
std::vector<std::vector<float>> products(const PackedMatrix& m, const std::vector<float>& b,
                                         const std::vector<std::vector<float>>& vs) {
    std::vector<std::vector<float>> outs(vs.size(), std::vector<float>(m.rows() + 16, -7.0f));
    std::vector<const float*> v;
    std::vector<float*> out;
    for (std::size_t k = 0; k < vs.size(); ++k) {
        v.push_back(vs[k].data());
        out.push_back(outs[k].data());
    }
    if (vs.size() == 1)
        m.apply(b.data(), v[0], out[0]);
    else
        m.apply_many(b.data(), v, out);
    return outs;
}

bool same_products(const std::vector<std::vector<float>>& a,
                   const std::vector<std::vector<float>>& p, std::size_t rows, std::size_t cols) {
    for (std::size_t k = 0; k < a.size(); ++k) {
        for (std::size_t r = 0; r < a[k].size(); ++r) {
            if (!same_bits(a[k][r], p[k][r]) || (r >= rows && a[k][r] != -7.0f)) {
                std::fprintf(stderr,
                             "  %zux%zu, vector %zu of %zu, row %zu: neon %.9g portable %.9g\n",
                             rows, cols, k, a.size(), r, static_cast<double>(a[k][r]),
                             static_cast<double>(p[k][r]));
                return false;
            }
        }
    }
    return true;
}

void neon_matches_portable_bit_for_bit() {
    Lcg g{7};
    // Rows around a panel, and past four streams of panels with and
    // without panels left over; columns around a step of four.
    for (std::size_t rows : {0u, 1u, 7u, 15u, 16u, 17u, 33u, 48u, 64u, 65u, 144u, 481u}) {
        for (std::size_t cols : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 37u, 1442u}) {
            const auto w = values(rows * cols, g);
            const auto b = values(rows, g);
            const PackedMatrix neon(w, rows, cols, MatvecKernel::Neon);
            const PackedMatrix portable(w, rows, cols, MatvecKernel::Portable);
            for (std::size_t count : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 9u}) {
                std::vector<std::vector<float>> vs;
                for (std::size_t k = 0; k < count; ++k) vs.push_back(values(cols, g));
                if (!CROSS_CHECK(same_products(products(neon, b, vs), products(portable, b, vs),
                                               rows, cols)))
                    return;
            }
        }
    }
}

void non_finite_input_propagates() {
    const std::size_t rows = 19, cols = 11;
    std::vector<float> w(rows * cols, 0.5f), b(rows, 0.0f), v(cols, 1.0f), out(rows);
    w[3 * cols + 10] = 0.0f;  // row 3: 0 * inf is NaN
    v[10] = std::numeric_limits<float>::infinity();
    const PackedMatrix m(w, rows, cols, MatvecKernel::Neon);
    m.apply(b.data(), v.data(), out.data());
    for (std::size_t r = 0; r < rows; ++r) {
        if (r == 3)
            CROSS_CHECK(std::isnan(out[r]));
        else
            CROSS_CHECK(out[r] == std::numeric_limits<float>::infinity());
    }
}

double seconds_per_apply(const PackedMatrix& m, const float* b, const float* v, float* out) {
    using clock = std::chrono::steady_clock;
    std::size_t n = 0;
    const auto start = clock::now();
    auto now = start;
    // At least a second, so the emulator's translation cost is paid early
    // and averages out.
    while (now - start < std::chrono::seconds(1)) {
        for (int i = 0; i < 8; ++i, ++n) m.apply(b, v, out);
        now = clock::now();
    }
    return std::chrono::duration<double>(now - start).count() / static_cast<double>(n);
}

void bench() {
    std::printf("matvec under emulation; only the ratio between kernels is meaningful\n");
    std::printf("(the portable kernel is what the compiler makes of the plain loop)\n");
    Lcg g{3};
    for (auto [rows, cols] : {std::pair<std::size_t, std::size_t>{1536, 512}, {512, 1442}}) {
        const auto w = values(rows * cols, g);
        const auto b = values(rows, g);
        const auto v = values(cols, g);
        std::vector<float> out(rows);
        const PackedMatrix neon(w, rows, cols, MatvecKernel::Neon);
        const PackedMatrix portable(w, rows, cols, MatvecKernel::Portable);
        const double tn = seconds_per_apply(neon, b.data(), v.data(), out.data());
        const double tp = seconds_per_apply(portable, b.data(), v.data(), out.data());
        std::printf("  %zux%zu: neon %.0f us, portable %.0f us, portable/neon %.2f\n", rows, cols,
                    tn * 1e6, tp * 1e6, tp / tn);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--bench") == 0) {
        bench();
        return 0;
    }
    dispatch_picks_neon();
    neon_matches_portable_bit_for_bit();
    non_finite_input_propagates();
    return velmo::cross::finish("packed matrix neon");
}
