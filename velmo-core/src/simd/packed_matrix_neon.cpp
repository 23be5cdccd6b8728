#include "simd/packed_matrix_neon.hpp"

#if defined(__aarch64__)
#include <arm_neon.h>

#include <algorithm>

#include "velmo_core/packed_matrix.hpp"

namespace velmo_core::simd {
namespace {

constexpr std::size_t P = PackedMatrix::PANEL;

// A 16-row panel column is four q registers; four columns a step keep 16
// independent accumulator chains, enough to hide the FMA latency on the
// wide cores (four pipes, four cycles) and half the register file.
struct Sums {
    float32x4_t a[4][4];
};

inline void add_column(Sums& s, std::size_t k, const float* w, float32x4_t x) noexcept {
    for (std::size_t q = 0; q < 4; ++q) s.a[k][q] = vfmaq_f32(s.a[k][q], vld1q_f32(w + 4 * q), x);
}

}  // namespace

void matvec_neon(const float* w, const float* bias, const float* v, float* out, std::size_t rows,
                 std::size_t cols) noexcept {
    for (std::size_t r = 0; r < rows; r += P) {
        Sums s;
        for (auto& k : s.a)
            for (auto& q : k) q = vdupq_n_f32(0.0f);
        std::size_t j = 0;
        for (; j + 4 <= cols; j += 4, w += 4 * P) {
            const float32x4_t x = vld1q_f32(v + j);
            add_column(s, 0, w, vdupq_laneq_f32(x, 0));
            add_column(s, 1, w + P, vdupq_laneq_f32(x, 1));
            add_column(s, 2, w + 2 * P, vdupq_laneq_f32(x, 2));
            add_column(s, 3, w + 3 * P, vdupq_laneq_f32(x, 3));
        }
        // The last columns, each into the partial sum it would have had.
        for (std::size_t k = 0; j + k < cols; ++k)
            add_column(s, k, w + k * P, vdupq_n_f32(v[j + k]));
        w += (cols - j) * P;
        float32x4_t sum[4];
        for (std::size_t q = 0; q < 4; ++q)
            sum[q] = vaddq_f32(vaddq_f32(s.a[0][q], s.a[1][q]), vaddq_f32(s.a[2][q], s.a[3][q]));
        if (rows - r >= P) {
            for (std::size_t q = 0; q < 4; ++q)
                vst1q_f32(out + r + 4 * q, vaddq_f32(vld1q_f32(bias + r + 4 * q), sum[q]));
        } else {
            float tmp[P];
            for (std::size_t q = 0; q < 4; ++q) vst1q_f32(tmp + 4 * q, sum[q]);
            const std::size_t n = rows - r;
            for (std::size_t i = 0; i < n; ++i) out[r + i] = bias[r + i] + tmp[i];
        }
    }
}

}  // namespace velmo_core::simd

#endif
