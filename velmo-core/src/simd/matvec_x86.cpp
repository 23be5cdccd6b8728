// AVX2+FMA and AVX-512 kernels (see matvec.hpp for the layout and the one
// summation order they share with the portable reference).
//
// Streams: a large model does not fit in the caches, so a product runs at
// the speed the weights arrive from memory. One sequential run through the
// matrix leaves the memory system under-used; S runs side by side (the
// matrix cut into S stretches of whole panels, one panel of each taken per
// step) reach noticeably more of the bandwidth. Vectors: V vectors share
// each load of a panel column, so two channels cost little more than one.
// Each row's sum is one FMA chain over the columns in order whatever S and
// V are, which keeps every variant bit-identical. S x V is chosen so the
// accumulators, the broadcast inputs and a load fit the register file
// (16 ymm, 32 zmm).
#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <algorithm>

#include "simd/matvec.hpp"

namespace velmo_core::simd {
namespace {

constexpr std::size_t P = PANEL;

// Rows [row, row + n) of one vector's output from a panel's 16 sums.
inline void store_rows(const float* sums, const float* bias, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = bias[i] + sums[i];
}

// ---- AVX2 + FMA: a panel column is two ymm registers ---------------------

template <std::size_t S, std::size_t V>
__attribute__((target("avx2,fma"), always_inline)) inline void step_avx2(
    const float* w, std::size_t stride, std::size_t cols, const float* bias, const float* const* v,
    float* const* out, std::size_t row, std::size_t row_stride, std::size_t rows) {
    __m256 lo[S][V], hi[S][V];
    for (std::size_t s = 0; s < S; ++s)
        for (std::size_t k = 0; k < V; ++k) lo[s][k] = hi[s][k] = _mm256_setzero_ps();
    for (std::size_t j = 0; j < cols; ++j, w += P) {
        __m256 x[V];
#pragma GCC unroll 4
        for (std::size_t k = 0; k < V; ++k) x[k] = _mm256_broadcast_ss(v[k] + j);
#pragma GCC unroll 4
        for (std::size_t s = 0; s < S; ++s) {
            const __m256 a = _mm256_load_ps(w + s * stride);
            const __m256 b = _mm256_load_ps(w + s * stride + 8);
#pragma GCC unroll 4
            for (std::size_t k = 0; k < V; ++k) {
                lo[s][k] = _mm256_fmadd_ps(a, x[k], lo[s][k]);
                hi[s][k] = _mm256_fmadd_ps(b, x[k], hi[s][k]);
            }
        }
    }
#pragma GCC unroll 4
    for (std::size_t s = 0; s < S; ++s) {
        const std::size_t r = row + s * row_stride;
        const std::size_t n = std::min(P, rows - r);
#pragma GCC unroll 4
        for (std::size_t k = 0; k < V; ++k) {
            if (n == P) {
                _mm256_storeu_ps(out[k] + r, _mm256_add_ps(_mm256_loadu_ps(bias + r), lo[s][k]));
                _mm256_storeu_ps(out[k] + r + 8,
                                 _mm256_add_ps(_mm256_loadu_ps(bias + r + 8), hi[s][k]));
            } else {
                alignas(32) float sums[P];
                _mm256_store_ps(sums, lo[s][k]);
                _mm256_store_ps(sums + 8, hi[s][k]);
                store_rows(sums, bias + r, out[k] + r, n);
            }
        }
    }
}

// The R < S panels left over after the stretches, side by side in one step:
// one at a time, each would be a single chain of dependent FMAs per row and
// wait on the FMA latency (a 481-row output layer leaves three).
template <std::size_t R, std::size_t V>
__attribute__((target("avx2,fma"))) inline void rest_avx2(const float* panels, std::size_t rows,
                                                          std::size_t cols, const float* bias,
                                                          const float* const* v, float* const* out,
                                                          std::size_t first, std::size_t left) {
    if constexpr (R > 0) {
        const std::size_t pf = P * cols;
        if (left == R)
            step_avx2<R, V>(panels + first * pf, pf, cols, bias, v, out, first * P, P, rows);
        else
            rest_avx2<R - 1, V>(panels, rows, cols, bias, v, out, first, left);
    }
}

// The panels in S stretches, then the panels left over.
template <std::size_t S, std::size_t V>
__attribute__((target("avx2,fma"))) void run_avx2(const float* panels, std::size_t rows,
                                                  std::size_t cols, const float* bias,
                                                  const float* const* v, float* const* out) {
    const std::size_t count = (rows + P - 1) / P;
    const std::size_t per = count / S;
    const std::size_t pf = P * cols;
    for (std::size_t i = 0; i < per; ++i)
        step_avx2<S, V>(panels + i * pf, per * pf, cols, bias, v, out, i * P, per * P, rows);
    rest_avx2<S - 1, V>(panels, rows, cols, bias, v, out, S * per, count - S * per);
}

void one_avx2(const float* panels, std::size_t rows, std::size_t cols, const float* bias,
              const float* v, float* out) {
    run_avx2<4, 1>(panels, rows, cols, bias, &v, &out);
}

void two_avx2(const float* panels, std::size_t rows, std::size_t cols, const float* bias,
              const float* v0, const float* v1, float* out0, float* out1) {
    const float* const v[2] = {v0, v1};
    float* const out[2] = {out0, out1};
    run_avx2<2, 2>(panels, rows, cols, bias, v, out);
}

void many_avx2(const float* panels, std::size_t rows, std::size_t cols, const float* bias,
               const float* const* v, float* const* out, std::size_t count) {
    std::size_t k = 0;
    for (; k + 4 <= count; k += 4) run_avx2<1, 4>(panels, rows, cols, bias, v + k, out + k);
    if (count - k == 3) run_avx2<1, 3>(panels, rows, cols, bias, v + k, out + k);
    if (count - k == 2) run_avx2<2, 2>(panels, rows, cols, bias, v + k, out + k);
    if (count - k == 1) run_avx2<4, 1>(panels, rows, cols, bias, v + k, out + k);
}

// ---- AVX-512: a panel column is one zmm register -------------------------

template <std::size_t S, std::size_t V>
__attribute__((target("avx512f"), always_inline)) inline void step_avx512(
    const float* w, std::size_t stride, std::size_t cols, const float* bias, const float* const* v,
    float* const* out, std::size_t row, std::size_t row_stride, std::size_t rows) {
    __m512 acc[S][V];
    for (std::size_t s = 0; s < S; ++s)
        for (std::size_t k = 0; k < V; ++k) acc[s][k] = _mm512_setzero_ps();
    for (std::size_t j = 0; j < cols; ++j, w += P) {
        __m512 x[V];
#pragma GCC unroll 4
        for (std::size_t k = 0; k < V; ++k) x[k] = _mm512_set1_ps(v[k][j]);
#pragma GCC unroll 4
        for (std::size_t s = 0; s < S; ++s) {
            const __m512 a = _mm512_load_ps(w + s * stride);
#pragma GCC unroll 4
            for (std::size_t k = 0; k < V; ++k) acc[s][k] = _mm512_fmadd_ps(a, x[k], acc[s][k]);
        }
    }
#pragma GCC unroll 4
    for (std::size_t s = 0; s < S; ++s) {
        const std::size_t r = row + s * row_stride;
        const std::size_t n = std::min(P, rows - r);
        const auto mask = static_cast<__mmask16>((1u << n) - 1u);
        const __m512 b = _mm512_maskz_loadu_ps(mask, bias + r);
#pragma GCC unroll 4
        for (std::size_t k = 0; k < V; ++k)
            _mm512_mask_storeu_ps(out[k] + r, mask, _mm512_add_ps(b, acc[s][k]));
    }
}

// As rest_avx2.
template <std::size_t R, std::size_t V>
__attribute__((target("avx512f"))) inline void rest_avx512(const float* panels, std::size_t rows,
                                                           std::size_t cols, const float* bias,
                                                           const float* const* v, float* const* out,
                                                           std::size_t first, std::size_t left) {
    if constexpr (R > 0) {
        const std::size_t pf = P * cols;
        if (left == R)
            step_avx512<R, V>(panels + first * pf, pf, cols, bias, v, out, first * P, P, rows);
        else
            rest_avx512<R - 1, V>(panels, rows, cols, bias, v, out, first, left);
    }
}

template <std::size_t S, std::size_t V>
__attribute__((target("avx512f"))) void run_avx512(const float* panels, std::size_t rows,
                                                   std::size_t cols, const float* bias,
                                                   const float* const* v, float* const* out) {
    const std::size_t count = (rows + P - 1) / P;
    const std::size_t per = count / S;
    const std::size_t pf = P * cols;
    for (std::size_t i = 0; i < per; ++i)
        step_avx512<S, V>(panels + i * pf, per * pf, cols, bias, v, out, i * P, per * P, rows);
    rest_avx512<S - 1, V>(panels, rows, cols, bias, v, out, S * per, count - S * per);
}

void one_avx512(const float* panels, std::size_t rows, std::size_t cols, const float* bias,
                const float* v, float* out) {
    run_avx512<4, 1>(panels, rows, cols, bias, &v, &out);
}

void two_avx512(const float* panels, std::size_t rows, std::size_t cols, const float* bias,
                const float* v0, const float* v1, float* out0, float* out1) {
    const float* const v[2] = {v0, v1};
    float* const out[2] = {out0, out1};
    run_avx512<4, 2>(panels, rows, cols, bias, v, out);
}

void many_avx512(const float* panels, std::size_t rows, std::size_t cols, const float* bias,
                 const float* const* v, float* const* out, std::size_t count) {
    std::size_t k = 0;
    for (; k + 4 <= count; k += 4) run_avx512<2, 4>(panels, rows, cols, bias, v + k, out + k);
    if (count - k == 3) run_avx512<2, 3>(panels, rows, cols, bias, v + k, out + k);
    if (count - k == 2) run_avx512<4, 2>(panels, rows, cols, bias, v + k, out + k);
    if (count - k == 1) run_avx512<4, 1>(panels, rows, cols, bias, v + k, out + k);
}

}  // namespace

const MatvecKernels& avx2_kernels() {
    static constexpr MatvecKernels k{&one_avx2, &two_avx2, &many_avx2};
    return k;
}

const MatvecKernels& avx512_kernels() {
    static constexpr MatvecKernels k{&one_avx512, &two_avx512, &many_avx512};
    return k;
}

}  // namespace velmo_core::simd

#endif
