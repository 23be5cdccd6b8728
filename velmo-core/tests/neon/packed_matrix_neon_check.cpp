// The arm64 matrix kernel against the portable one, cross-built for arm64
// and run under an emulator. Both sum every row in the same order with
// fused multiply-adds (arm64 compilers contract the portable loop's
// multiply-add, and this program is built with -ffp-contract=fast to say
// so), so the products must agree bit for bit on every shape class: rows
// below, at and past a panel, columns below, at and past a step of four.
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

void neon_matches_portable_bit_for_bit() {
    Lcg g{7};
    for (std::size_t rows : {0u, 1u, 7u, 15u, 16u, 17u, 33u, 48u, 481u}) {
        for (std::size_t cols : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 37u, 1442u}) {
            const auto w = values(rows * cols, g);
            const auto b = values(rows, g);
            const auto v = values(cols, g);
            const PackedMatrix neon(w, rows, cols, MatvecKernel::Neon);
            const PackedMatrix portable(w, rows, cols, MatvecKernel::Portable);
            // Guard values past the last row must survive.
            std::vector<float> a(rows + 16, -7.0f), p(rows + 16, -7.0f);
            neon.apply(b.data(), v.data(), a.data());
            portable.apply(b.data(), v.data(), p.data());
            for (std::size_t r = 0; r < rows; ++r) {
                if (!CROSS_CHECK(same_bits(a[r], p[r]))) {
                    std::fprintf(stderr, "  %zux%zu row %zu: neon %.9g portable %.9g\n", rows, cols,
                                 r, static_cast<double>(a[r]), static_cast<double>(p[r]));
                    return;
                }
            }
            for (std::size_t r = rows; r < a.size(); ++r) CROSS_CHECK(a[r] == -7.0f);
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
