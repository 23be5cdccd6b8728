/*
 * Implements the same kernels with 128-bit NEON vectors on arm64 and compiles to nothing
 * elsewhere. simd_neon() hands its table to pick() in simd.cpp, which returns it with no run-time
 * test. The product kernels use fused steps throughout, tails included, while sigmoid and tanh
 * pass their last values to the portable table. Packed weights arrive in the panel layout that
 * pack_matrix() writes.
 */
#include "simd_neon.hpp"

#if defined(__aarch64__)
#include <arm_neon.h>

#include <cmath>

namespace onnx_stream::detail {
namespace {

// Eight q-register accumulators (32 columns) stay in registers across the
// whole k loop, so each weight is loaded once and y is touched once.
void rows_neon(std::size_t k, std::size_t n, const float* a, const float* b, std::size_t ldb,
               float* y) {
    // At n = 45 the first loop takes columns 0 to 31, three passes of the second take 32 to 43,
    // and the scalar tail takes 44.
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        float32x4_t acc[8];
        for (std::size_t q = 0; q < 8; ++q) acc[q] = vld1q_f32(y + i + 4 * q);
        const float* p = b + i;
        for (std::size_t j = 0; j < k; ++j, p += ldb) {
            const float32x4_t s = vdupq_n_f32(a[j]);
            // vfmaq_f32 takes the accumulator first, where _mm256_fmadd_ps takes it last. All
            // three operands have one type, so a wrong order would still compile.
            for (std::size_t q = 0; q < 8; ++q) acc[q] = vfmaq_f32(acc[q], s, vld1q_f32(p + 4 * q));
        }
        for (std::size_t q = 0; q < 8; ++q) vst1q_f32(y + i + 4 * q, acc[q]);
    }
    // Steps of four instead of the eight in AVX2 do not change results, since each weight is still
    // added by one fused step in rising j.
    for (; i + 4 <= n; i += 4) {
        float32x4_t acc = vld1q_f32(y + i);
        const float* p = b + i;
        for (std::size_t j = 0; j < k; ++j, p += ldb)
            acc = vfmaq_f32(acc, vdupq_n_f32(a[j]), vld1q_f32(p));
        vst1q_f32(y + i, acc);
    }
    // Testing i < n here skips the walk over k when no columns are left.
    for (std::size_t j = 0; i < n && j < k; ++j) {
        const float* row = b + j * ldb;
        for (std::size_t q = i; q < n; ++q) y[q] = std::fma(a[j], row[q], y[q]);
    }
}

void rows4_neon(std::size_t k, std::size_t n, const float* a, std::size_t lda, const float* b,
                std::size_t ldb, float* y, std::size_t ldy) {
    std::size_t i = 0;
    // 4 rows x 16 columns: sixteen accumulators, four loads of B per four
    // broadcasts.
    for (; i + 16 <= n; i += 16) {
        float32x4_t acc[4][4];
        for (std::size_t r = 0; r < 4; ++r)
            for (std::size_t q = 0; q < 4; ++q) acc[r][q] = vld1q_f32(y + r * ldy + i + 4 * q);
        const float* p = b + i;
        for (std::size_t j = 0; j < k; ++j, p += ldb) {
            float32x4_t v[4];
            // Sixteen accumulators, four vectors of B and one broadcast make 21 of the 32 NEON
            // registers, so nothing needs to spill.
            for (std::size_t q = 0; q < 4; ++q) v[q] = vld1q_f32(p + 4 * q);
            for (std::size_t r = 0; r < 4; ++r) {
                const float32x4_t s = vdupq_n_f32(a[r * lda + j]);
                for (std::size_t q = 0; q < 4; ++q) acc[r][q] = vfmaq_f32(acc[r][q], s, v[q]);
            }
        }
        for (std::size_t r = 0; r < 4; ++r)
            for (std::size_t q = 0; q < 4; ++q) vst1q_f32(y + r * ldy + i + 4 * q, acc[r][q]);
    }
    for (; i + 4 <= n; i += 4) {
        float32x4_t acc[4];
        for (std::size_t r = 0; r < 4; ++r) acc[r] = vld1q_f32(y + r * ldy + i);
        const float* p = b + i;
        for (std::size_t j = 0; j < k; ++j, p += ldb) {
            const float32x4_t v = vld1q_f32(p);
            for (std::size_t r = 0; r < 4; ++r)
                acc[r] = vfmaq_f32(acc[r], vdupq_n_f32(a[r * lda + j]), v);
        }
        for (std::size_t r = 0; r < 4; ++r) vst1q_f32(y + r * ldy + i, acc[r]);
    }
    for (std::size_t r = 0; i < n && r < 4; ++r) {
        const float* ar = a + r * lda;
        float* yr = y + r * ldy;
        for (std::size_t j = 0; j < k; ++j) {
            const float* row = b + j * ldb;
            for (std::size_t q = i; q < n; ++q) yr[q] = std::fma(ar[j], row[q], yr[q]);
        }
    }
}

// The widths 32 and 8 belong to the packed layout, not to the vector size, so an 8-column panel is
// handled as a lo and hi pair. Reading it in fours would mix up rows.
void packed_neon(const Packed& p, const float* a, float* y) {
    const float* d = p.data.data();
    const std::size_t k = p.k;
    for (std::size_t c = 0; c < p.n32; c += 32, d += 32 * k) {
        float32x4_t acc[8];
        for (std::size_t q = 0; q < 8; ++q) acc[q] = vld1q_f32(y + c + 4 * q);
        const float* w = d;
        for (std::size_t j = 0; j < k; ++j, w += 32) {
            const float32x4_t s = vdupq_n_f32(a[j]);
            for (std::size_t q = 0; q < 8; ++q) acc[q] = vfmaq_f32(acc[q], s, vld1q_f32(w + 4 * q));
        }
        for (std::size_t q = 0; q < 8; ++q) vst1q_f32(y + c + 4 * q, acc[q]);
    }
    for (std::size_t c = p.n32; c < p.n32 + p.n8; c += 8, d += 8 * k) {
        float32x4_t lo = vld1q_f32(y + c), hi = vld1q_f32(y + c + 4);
        for (std::size_t j = 0; j < k; ++j) {
            const float32x4_t s = vdupq_n_f32(a[j]);
            lo = vfmaq_f32(lo, s, vld1q_f32(d + j * 8));
            hi = vfmaq_f32(hi, s, vld1q_f32(d + j * 8 + 4));
        }
        vst1q_f32(y + c, lo);
        vst1q_f32(y + c + 4, hi);
    }
    const std::size_t rest = p.n32 + p.n8, w = p.n - rest;
    for (std::size_t j = 0; j < k; ++j) {
        for (std::size_t q = 0; q < w; ++q) y[rest + q] = std::fma(a[j], d[j * w + q], y[rest + q]);
    }
}

// The AVX2 exp step for step: range reduction to [-ln2/2, ln2/2], the
// degree-5 polynomial, 2^n through the exponent bits. fx is integral after
// the floor, so truncating it to an integer is exact as on x86.
inline float32x4_t exp_neon(float32x4_t x) {
    // NEON min and max return NaN when either operand is NaN, so operand order does not matter
    // here as it does on x86.
    x = vminq_f32(x, vdupq_n_f32(88.3762626647949f));
    x = vmaxq_f32(x, vdupq_n_f32(-87.3365447505531f));
    float32x4_t fx = vfmaq_f32(vdupq_n_f32(0.5f), x, vdupq_n_f32(1.44269504088896341f));
    fx = vrndmq_f32(fx);
    // vfmsq_f32 computes x - fx * c. The second constant is negative and so adds back: for x = 1
    // and fx = 1 the remainder goes from 0.306641 to 0.306853.
    x = vfmsq_f32(x, fx, vdupq_n_f32(0.693359375f));
    x = vfmsq_f32(x, fx, vdupq_n_f32(-2.12194440e-4f));
    float32x4_t y = vdupq_n_f32(1.9875691500E-4f);
    y = vfmaq_f32(vdupq_n_f32(1.3981999507E-3f), y, x);
    y = vfmaq_f32(vdupq_n_f32(8.3334519073E-3f), y, x);
    y = vfmaq_f32(vdupq_n_f32(4.1665795894E-2f), y, x);
    y = vfmaq_f32(vdupq_n_f32(1.6666665459E-1f), y, x);
    y = vfmaq_f32(vdupq_n_f32(5.0000001201E-1f), y, x);
    y = vfmaq_f32(vaddq_f32(x, vdupq_n_f32(1.0f)), y, vmulq_f32(x, x));
    // The clamp bounds the sum to 1 through 254. A NaN lane converts to 0 and scales by 1, so the
    // NaN in y survives.
    const int32x4_t e = vshlq_n_s32(vaddq_s32(vcvtq_s32_f32(fx), vdupq_n_s32(127)), 23);
    return vmulq_f32(y, vreinterpretq_f32_s32(e));
}

// Eight lanes a step, as AVX2 takes them, so the same elements fall to the
// library tail and the results match AVX2's bit for bit.
void sigmoid_neon(std::size_t n, float* x) {
    const float32x4_t one = vdupq_n_f32(1.0f), zero = vdupq_n_f32(0.0f);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        // Two quads make one step of eight. At n = 12, elements 8 to 11 go to the library even
        // though a quad would fit; taking them here could change their last bits.
        for (std::size_t h = i; h < i + 8; h += 4) {
            const float32x4_t e = exp_neon(vsubq_f32(zero, vld1q_f32(x + h)));
            vst1q_f32(x + h, vdivq_f32(one, vaddq_f32(one, e)));
        }
    }
    // This must be simd_portable(), not simd(): on arm64 simd() returns this very table, and the
    // tail would call itself without end.
    simd_portable().sigmoid(n - i, x + i);
}

// tanh(x) = sign(x) * (1 - 2 / (exp(2|x|) + 1)); small |x| use the odd
// series, where the subtraction would lose relative precision.
inline float32x4_t tanh4(float32x4_t v) {
    const float32x4_t one = vdupq_n_f32(1.0f), two = vdupq_n_f32(2.0f);
    const float32x4_t a = vabsq_f32(v);
    const float32x4_t e = exp_neon(vmulq_f32(two, a));
    const float32x4_t t = vsubq_f32(one, vdivq_f32(two, vaddq_f32(e, one)));
    const float32x4_t a2 = vmulq_f32(a, a);
    // a - a^3/3 + 2a^5/15 - 17a^7/315, good to float precision below 0.0625.
    float32x4_t p = vdupq_n_f32(-17.0f / 315.0f);
    p = vfmaq_f32(vdupq_n_f32(2.0f / 15.0f), p, a2);
    p = vfmaq_f32(vdupq_n_f32(-1.0f / 3.0f), p, a2);
    p = vfmaq_f32(a, vmulq_f32(p, a2), a);
    // Lanes with a below 0.0625 take the series p. The compare is false for NaN, so that lane
    // keeps t, itself NaN.
    const float32x4_t r = vbslq_f32(vcltq_f32(a, vdupq_n_f32(0.0625f)), p, t);
    const uint32x4_t sign = vandq_u32(vdupq_n_u32(0x80000000u), vreinterpretq_u32_f32(v));
    // r has a clear sign bit for ordinary inputs, so OR restores the sign, including that of -0.0.
    return vreinterpretq_f32_u32(vorrq_u32(vreinterpretq_u32_f32(r), sign));
}

void tanh_neon(std::size_t n, float* x) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        vst1q_f32(x + i, tanh4(vld1q_f32(x + i)));
        vst1q_f32(x + i + 4, tanh4(vld1q_f32(x + i + 4)));
    }
    simd_portable().tanh(n - i, x + i);
}

const Simd kNeon{rows_neon, rows4_neon, packed_neon, sigmoid_neon, tanh_neon, "neon"};

}  // namespace

const Simd& simd_neon() {
    return kNeon;
}

}  // namespace onnx_stream::detail

#endif
