// NEON kernels (see matvec.hpp for the layout and the one summation order
// they share with the portable reference). Advanced SIMD is part of every
// arm64 CPU, so these are chosen whenever the program is built for arm64.
//
// A panel column is four q registers. Each row's sum is one FMA chain over
// the columns in order, so the chains are independent only across rows,
// streams and vectors: S stretches of the matrix side by side (as the x86
// kernels read them) times V vectors times four registers make the
// accumulators, 16 of them for one and two vectors, enough to keep four FMA
// pipes of four cycles' latency busy, and the whole set stays well inside
// the 32 registers. Four columns are taken per step, the inputs of each
// vector loaded once as one register and used lane by lane.
#if defined(__aarch64__)

#include <arm_neon.h>

#include <algorithm>

#include "simd/matvec.hpp"

namespace velmo_core::simd {
namespace {

constexpr std::size_t P = PANEL;

template <std::size_t S, std::size_t V>
struct Acc {
    float32x4_t a[S][V][4];
};

// One column of every stream into every vector's sums, the vector's input
// for that column being lane L of x[k].
template <int L, std::size_t S, std::size_t V>
inline void column(Acc<S, V>& acc, const float* w, std::size_t stride,
                   const float32x4_t (&x)[V]) noexcept {
    for (std::size_t s = 0; s < S; ++s)
        for (std::size_t q = 0; q < 4; ++q) {
            const float32x4_t a = vld1q_f32(w + s * stride + 4 * q);
            for (std::size_t k = 0; k < V; ++k)
                acc.a[s][k][q] = vfmaq_laneq_f32(acc.a[s][k][q], a, x[k], L);
        }
}

// One panel from each of S streams (panel i of stream s at w + s * stride,
// rows row + s * row_stride ...) for V vectors.
template <std::size_t S, std::size_t V>
inline void step(const float* w, std::size_t stride, std::size_t cols, const float* bias,
                 const float* const* v, float* const* out, std::size_t row, std::size_t row_stride,
                 std::size_t rows) noexcept {
    Acc<S, V> acc;
    for (auto& s : acc.a)
        for (auto& k : s)
            for (auto& q : k) q = vdupq_n_f32(0.0f);
    std::size_t j = 0;
    for (; j + 4 <= cols; j += 4, w += 4 * P) {
        float32x4_t x[V];
        for (std::size_t k = 0; k < V; ++k) x[k] = vld1q_f32(v[k] + j);
        column<0>(acc, w, stride, x);
        column<1>(acc, w + P, stride, x);
        column<2>(acc, w + 2 * P, stride, x);
        column<3>(acc, w + 3 * P, stride, x);
    }
    for (; j < cols; ++j, w += P) {
        float32x4_t x[V];
        for (std::size_t k = 0; k < V; ++k) x[k] = vdupq_n_f32(v[k][j]);
        column<0>(acc, w, stride, x);
    }
    for (std::size_t s = 0; s < S; ++s) {
        const std::size_t r = row + s * row_stride;
        const std::size_t n = std::min(P, rows - r);
        for (std::size_t k = 0; k < V; ++k) {
            if (n == P) {
                for (std::size_t q = 0; q < 4; ++q)
                    vst1q_f32(out[k] + r + 4 * q,
                              vaddq_f32(vld1q_f32(bias + r + 4 * q), acc.a[s][k][q]));
            } else {
                float sums[P];
                for (std::size_t q = 0; q < 4; ++q) vst1q_f32(sums + 4 * q, acc.a[s][k][q]);
                for (std::size_t i = 0; i < n; ++i) out[k][r + i] = bias[r + i] + sums[i];
            }
        }
    }
}

// The panels in S stretches, then the panels left over one at a time.
template <std::size_t S, std::size_t V>
void run(const float* panels, std::size_t rows, std::size_t cols, const float* bias,
         const float* const* v, float* const* out) noexcept {
    const std::size_t count = (rows + P - 1) / P;
    const std::size_t per = count / S;
    const std::size_t pf = P * cols;
    for (std::size_t i = 0; i < per; ++i)
        step<S, V>(panels + i * pf, per * pf, cols, bias, v, out, i * P, per * P, rows);
    for (std::size_t i = S * per; i < count; ++i)
        step<1, V>(panels + i * pf, 0, cols, bias, v, out, i * P, 0, rows);
}

void one(const float* panels, std::size_t rows, std::size_t cols, const float* bias, const float* v,
         float* out) {
    run<4, 1>(panels, rows, cols, bias, &v, &out);
}

void two(const float* panels, std::size_t rows, std::size_t cols, const float* bias,
         const float* v0, const float* v1, float* out0, float* out1) {
    const float* const v[2] = {v0, v1};
    float* const out[2] = {out0, out1};
    run<2, 2>(panels, rows, cols, bias, v, out);
}

void many(const float* panels, std::size_t rows, std::size_t cols, const float* bias,
          const float* const* v, float* const* out, std::size_t count) {
    std::size_t k = 0;
    for (; k + 4 <= count; k += 4) run<1, 4>(panels, rows, cols, bias, v + k, out + k);
    if (count - k == 3) run<1, 3>(panels, rows, cols, bias, v + k, out + k);
    if (count - k == 2) run<2, 2>(panels, rows, cols, bias, v + k, out + k);
    if (count - k == 1) run<4, 1>(panels, rows, cols, bias, v + k, out + k);
}

}  // namespace

const MatvecKernels& neon_kernels() {
    static constexpr MatvecKernels k{&one, &two, &many};
    return k;
}

}  // namespace velmo_core::simd

#endif
