// The reference kernels: the summation order every other kernel matches bit
// for bit (see matvec.hpp). std::fma keeps the one rounding per column that
// the vector units' fused multiply-add makes.
#include <algorithm>
#include <cmath>

#include "simd/matvec.hpp"

namespace velmo_core::simd {
namespace {

constexpr std::size_t P = PANEL;
// Vectors that share one read of a panel; four rows of sums stay small.
constexpr std::size_t kGroup = 4;

// One panel (rows row .. row + n - 1) for g <= kGroup vectors.
void panel(const float* w, std::size_t cols, const float* bias, const float* const* v,
           float* const* out, std::size_t g, std::size_t row, std::size_t n) {
    float acc[kGroup][P] = {};
    for (std::size_t j = 0; j < cols; ++j, w += P)
        for (std::size_t k = 0; k < g; ++k) {
            const float x = v[k][j];
            for (std::size_t i = 0; i < P; ++i) acc[k][i] = std::fma(w[i], x, acc[k][i]);
        }
    for (std::size_t k = 0; k < g; ++k)
        for (std::size_t i = 0; i < n; ++i) out[k][row + i] = bias[row + i] + acc[k][i];
}

void many(const float* panels, std::size_t rows, std::size_t cols, const float* bias,
          const float* const* v, float* const* out, std::size_t count) {
    for (std::size_t r = 0; r < rows; r += P) {
        const float* w = panels + r * cols;
        const std::size_t n = std::min(P, rows - r);
        for (std::size_t k = 0; k < count; k += kGroup)
            panel(w, cols, bias, v + k, out + k, std::min(kGroup, count - k), r, n);
    }
}

void one(const float* panels, std::size_t rows, std::size_t cols, const float* bias, const float* v,
         float* out) {
    many(panels, rows, cols, bias, &v, &out, 1);
}

void two(const float* panels, std::size_t rows, std::size_t cols, const float* bias,
         const float* v0, const float* v1, float* out0, float* out1) {
    const float* const v[2] = {v0, v1};
    float* const out[2] = {out0, out1};
    many(panels, rows, cols, bias, v, out, 2);
}

}  // namespace

const MatvecKernels& portable_kernels() {
    static constexpr MatvecKernels k{&one, &two, &many};
    return k;
}

}  // namespace velmo_core::simd
