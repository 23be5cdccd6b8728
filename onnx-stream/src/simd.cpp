/*
 * Adds vector-times-matrix products into y and applies sigmoid and tanh in place, once in plain
 * C++ and once with AVX2 and FMA intrinsics. Each set of kernels is gathered in a constant table
 * of function pointers. The first call of simd() runs pick() to choose a table, and later calls
 * return the same one. pack_matrix() must run before a packed kernel, which finds its weights by
 * panel layout alone. The product kernels add to y, so the caller sets its starting values.
 */
#include "simd.hpp"

#include <cmath>

#include "simd_neon.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ONNX_STREAM_X86 1
#endif

namespace onnx_stream::detail {

// Copies B into 32-column panels, then 8-column panels, then the leftover columns, with all k rows
// of one panel stored before the next begins. The packed kernels, NEON included, rely on exactly
// this order.
Packed pack_matrix(std::size_t k, std::size_t n, const float* b, std::size_t ldb) {
    Packed p;
    p.k = k;
    p.n = n;
    // Integer division rounds down, so n = 45 gives n32 = 32 and n8 = 8, and the last 5 columns go
    // to the leftover block.
    p.n32 = n / 32 * 32;
    p.n8 = (n - p.n32) / 8 * 8;
    p.data.reserve(k * n);
    for (std::size_t c = 0; c < p.n32; c += 32) {
        for (std::size_t j = 0; j < k; ++j) {
            // Element (j, c + q) lands at c * k + j * 32 + q. With k = 3 and n = 64, row 2 of
            // column 33 is at 96 + 64 + 1 = 161.
            for (std::size_t q = 0; q < 32; ++q) p.data.push_back(b[j * ldb + c + q]);
        }
    }
    for (std::size_t c = p.n32; c < p.n32 + p.n8; c += 8) {
        for (std::size_t j = 0; j < k; ++j) {
            for (std::size_t q = 0; q < 8; ++q) p.data.push_back(b[j * ldb + c + q]);
        }
    }
    const std::size_t rest = p.n32 + p.n8;
    for (std::size_t j = 0; j < k; ++j) {
        for (std::size_t q = rest; q < n; ++q) p.data.push_back(b[j * ldb + q]);
    }
    return p;
}

namespace {

void rows_portable(std::size_t k, std::size_t n, const float* a, const float* b, std::size_t ldb,
                   float* y) {
    for (std::size_t j = 0; j < k; ++j) {
        const float s = a[j];
        const float* row = b + j * ldb;
        for (std::size_t i = 0; i < n; ++i) y[i] += s * row[i];
    }
}

void rows4_portable(std::size_t k, std::size_t n, const float* a, std::size_t lda, const float* b,
                    std::size_t ldb, float* y, std::size_t ldy) {
    for (std::size_t r = 0; r < 4; ++r) rows_portable(k, n, a + r * lda, b, ldb, y + r * ldy);
}

void packed_portable(const Packed& p, const float* a, float* y) {
    const float* d = p.data.data();
    // d moves on by a whole panel, so it stands at the first 8-column panel when this loop ends
    // and at the leftover block after the next one.
    for (std::size_t c = 0; c < p.n32; c += 32, d += 32 * p.k) {
        for (std::size_t j = 0; j < p.k; ++j) {
            for (std::size_t q = 0; q < 32; ++q) y[c + q] += a[j] * d[j * 32 + q];
        }
    }
    for (std::size_t c = p.n32; c < p.n32 + p.n8; c += 8, d += 8 * p.k) {
        for (std::size_t j = 0; j < p.k; ++j) {
            for (std::size_t q = 0; q < 8; ++q) y[c + q] += a[j] * d[j * 8 + q];
        }
    }
    const std::size_t rest = p.n32 + p.n8, w = p.n - rest;
    for (std::size_t j = 0; j < p.k; ++j) {
        for (std::size_t q = 0; q < w; ++q) y[rest + q] += a[j] * d[j * w + q];
    }
}

// Also finishes the tail of the vector versions. At x = -100 the exp overflows to infinity and the
// quotient becomes 0.
void sigmoid_portable(std::size_t n, float* x) {
    for (std::size_t i = 0; i < n; ++i) x[i] = 1.0f / (1.0f + std::exp(-x[i]));
}

void tanh_portable(std::size_t n, float* x) {
    for (std::size_t i = 0; i < n; ++i) x[i] = std::tanh(x[i]);
}

// Filled by position, so the order must follow the fields of Simd. sigmoid and tanh share one
// signature, and swapping them would still compile.
const Simd kPortable{rows_portable, rows4_portable, packed_portable, sigmoid_portable, tanh_portable,
                     "portable"};

#ifdef ONNX_STREAM_X86

// Lets a function use AVX2 and FMA while the rest of the file keeps the baseline target. Such code
// may run only after pick() has found both features, and a helper holding intrinsics, such as
// exp_avx2, needs the attribute too.
#define ONNX_STREAM_AVX2 __attribute__((target("avx2,fma")))

// Four 8-lane accumulators stay in registers across the whole k loop, so
// each weight is loaded once and y is touched once per 32 columns.
ONNX_STREAM_AVX2 void rows_avx2(std::size_t k, std::size_t n, const float* a, const float* b,
                                std::size_t ldb, float* y) {
    std::size_t i = 0;
    // The bound is i + 32 <= n because n - 32 would wrap around for smaller n. At n = 45 this loop
    // takes columns 0 to 31, the next 32 to 39 and the scalar tail 40 to 44.
    for (; i + 32 <= n; i += 32) {
        __m256 y0 = _mm256_loadu_ps(y + i), y1 = _mm256_loadu_ps(y + i + 8);
        __m256 y2 = _mm256_loadu_ps(y + i + 16), y3 = _mm256_loadu_ps(y + i + 24);
        const float* p = b + i;
        for (std::size_t j = 0; j < k; ++j, p += ldb) {
            const __m256 s = _mm256_broadcast_ss(a + j);
            y0 = _mm256_fmadd_ps(s, _mm256_loadu_ps(p), y0);
            y1 = _mm256_fmadd_ps(s, _mm256_loadu_ps(p + 8), y1);
            y2 = _mm256_fmadd_ps(s, _mm256_loadu_ps(p + 16), y2);
            y3 = _mm256_fmadd_ps(s, _mm256_loadu_ps(p + 24), y3);
        }
        _mm256_storeu_ps(y + i, y0);
        _mm256_storeu_ps(y + i + 8, y1);
        _mm256_storeu_ps(y + i + 16, y2);
        _mm256_storeu_ps(y + i + 24, y3);
    }
    for (; i + 8 <= n; i += 8) {
        __m256 y0 = _mm256_loadu_ps(y + i);
        const float* p = b + i;
        for (std::size_t j = 0; j < k; ++j, p += ldb) {
            y0 = _mm256_fmadd_ps(_mm256_broadcast_ss(a + j), _mm256_loadu_ps(p), y0);
        }
        _mm256_storeu_ps(y + i, y0);
    }
    if (i < n) {
        for (std::size_t j = 0; j < k; ++j) {
            const float s = a[j];
            const float* row = b + j * ldb;
            // The fused form rounds once, as the vector lanes do, so a column's result does not
            // depend on which loop handles it.
            for (std::size_t q = i; q < n; ++q) y[q] = __builtin_fmaf(s, row[q], y[q]);
        }
    }
}

// Row r uses a + r * lda and y + r * ldy. The y rows are loaded before the k loop and stored after
// it, so they must not overlap, or updates would be lost.
ONNX_STREAM_AVX2 void rows4_avx2(std::size_t k, std::size_t n, const float* a, std::size_t lda,
                                 const float* b, std::size_t ldb, float* y, std::size_t ldy) {
    const float* a0 = a;
    const float* a1 = a + lda;
    const float* a2 = a + 2 * lda;
    const float* a3 = a + 3 * lda;
    std::size_t i = 0;
    // 4 rows x 16 columns: eight accumulators, two loads of B per four broadcasts.
    for (; i + 16 <= n; i += 16) {
        float* r0 = y + i;
        float* r1 = y + ldy + i;
        float* r2 = y + 2 * ldy + i;
        float* r3 = y + 3 * ldy + i;
        __m256 y0 = _mm256_loadu_ps(r0), z0 = _mm256_loadu_ps(r0 + 8);
        __m256 y1 = _mm256_loadu_ps(r1), z1 = _mm256_loadu_ps(r1 + 8);
        __m256 y2 = _mm256_loadu_ps(r2), z2 = _mm256_loadu_ps(r2 + 8);
        __m256 y3 = _mm256_loadu_ps(r3), z3 = _mm256_loadu_ps(r3 + 8);
        const float* p = b + i;
        for (std::size_t j = 0; j < k; ++j, p += ldb) {
            // Eight accumulators, v, w and s take 11 vector registers of the 16 on x86-64; 32
            // columns would need all 16 for accumulators alone.
            const __m256 v = _mm256_loadu_ps(p), w = _mm256_loadu_ps(p + 8);
            __m256 s = _mm256_broadcast_ss(a0 + j);
            y0 = _mm256_fmadd_ps(s, v, y0);
            z0 = _mm256_fmadd_ps(s, w, z0);
            s = _mm256_broadcast_ss(a1 + j);
            y1 = _mm256_fmadd_ps(s, v, y1);
            z1 = _mm256_fmadd_ps(s, w, z1);
            s = _mm256_broadcast_ss(a2 + j);
            y2 = _mm256_fmadd_ps(s, v, y2);
            z2 = _mm256_fmadd_ps(s, w, z2);
            s = _mm256_broadcast_ss(a3 + j);
            y3 = _mm256_fmadd_ps(s, v, y3);
            z3 = _mm256_fmadd_ps(s, w, z3);
        }
        _mm256_storeu_ps(r0, y0);
        _mm256_storeu_ps(r0 + 8, z0);
        _mm256_storeu_ps(r1, y1);
        _mm256_storeu_ps(r1 + 8, z1);
        _mm256_storeu_ps(r2, y2);
        _mm256_storeu_ps(r2 + 8, z2);
        _mm256_storeu_ps(r3, y3);
        _mm256_storeu_ps(r3 + 8, z3);
    }
    for (; i + 8 <= n; i += 8) {
        __m256 y0 = _mm256_loadu_ps(y + i), y1 = _mm256_loadu_ps(y + ldy + i);
        __m256 y2 = _mm256_loadu_ps(y + 2 * ldy + i), y3 = _mm256_loadu_ps(y + 3 * ldy + i);
        const float* p = b + i;
        for (std::size_t j = 0; j < k; ++j, p += ldb) {
            const __m256 v = _mm256_loadu_ps(p);
            y0 = _mm256_fmadd_ps(_mm256_broadcast_ss(a0 + j), v, y0);
            y1 = _mm256_fmadd_ps(_mm256_broadcast_ss(a1 + j), v, y1);
            y2 = _mm256_fmadd_ps(_mm256_broadcast_ss(a2 + j), v, y2);
            y3 = _mm256_fmadd_ps(_mm256_broadcast_ss(a3 + j), v, y3);
        }
        _mm256_storeu_ps(y + i, y0);
        _mm256_storeu_ps(y + ldy + i, y1);
        _mm256_storeu_ps(y + 2 * ldy + i, y2);
        _mm256_storeu_ps(y + 3 * ldy + i, y3);
    }
    if (i < n) {
        for (std::size_t r = 0; r < 4; ++r) {
            const float* ar = a + r * lda;
            float* yr = y + r * ldy;
            for (std::size_t j = 0; j < k; ++j) {
                const float* row = b + j * ldb;
                for (std::size_t q = i; q < n; ++q) yr[q] = __builtin_fmaf(ar[j], row[q], yr[q]);
            }
        }
    }
}

ONNX_STREAM_AVX2 void packed_avx2(const Packed& p, const float* a, float* y) {
    const float* d = p.data.data();
    const std::size_t k = p.k;
    for (std::size_t c = 0; c < p.n32; c += 32, d += 32 * k) {
        __m256 y0 = _mm256_loadu_ps(y + c), y1 = _mm256_loadu_ps(y + c + 8);
        __m256 y2 = _mm256_loadu_ps(y + c + 16), y3 = _mm256_loadu_ps(y + c + 24);
        const float* q = d;
        for (std::size_t j = 0; j < k; ++j, q += 32) {
            const __m256 s = _mm256_broadcast_ss(a + j);
            y0 = _mm256_fmadd_ps(s, _mm256_loadu_ps(q), y0);
            y1 = _mm256_fmadd_ps(s, _mm256_loadu_ps(q + 8), y1);
            y2 = _mm256_fmadd_ps(s, _mm256_loadu_ps(q + 16), y2);
            y3 = _mm256_fmadd_ps(s, _mm256_loadu_ps(q + 24), y3);
        }
        _mm256_storeu_ps(y + c, y0);
        _mm256_storeu_ps(y + c + 8, y1);
        _mm256_storeu_ps(y + c + 16, y2);
        _mm256_storeu_ps(y + c + 24, y3);
    }
    for (std::size_t c = p.n32; c < p.n32 + p.n8; c += 8, d += 8 * k) {
        __m256 y0 = _mm256_loadu_ps(y + c);
        for (std::size_t j = 0; j < k; ++j) {
            y0 = _mm256_fmadd_ps(_mm256_broadcast_ss(a + j), _mm256_loadu_ps(d + j * 8), y0);
        }
        _mm256_storeu_ps(y + c, y0);
    }
    const std::size_t rest = p.n32 + p.n8, w = p.n - rest;
    for (std::size_t j = 0; j < k; ++j) {
        for (std::size_t q = 0; q < w; ++q) y[rest + q] = __builtin_fmaf(a[j], d[j * w + q], y[rest + q]);
    }
}

// exp by range reduction to [-ln2/2, ln2/2] and a degree-5 polynomial
// (the classic single-precision coefficients), scaled by 2^n through the
// exponent bits. Inputs are clamped where float exp over- or underflows;
// the input goes second to min and max, which return their second operand
// when either is NaN, so NaN passes through as in the portable form.
ONNX_STREAM_AVX2 inline __m256 exp_avx2(__m256 x) {
    // The limits keep fx between -126 and 127, so the biased exponent built below stays between 1
    // and 254 and never becomes the zero or infinity pattern.
    x = _mm256_min_ps(_mm256_set1_ps(88.3762626647949f), x);
    x = _mm256_max_ps(_mm256_set1_ps(-87.3365447505531f), x);
    // Adding 0.5 before the floor rounds to the nearest integer. For x = 1, 1.9427 floors to 1,
    // the remainder is 1 - ln2 = 0.3069, and exp(0.3069) * 2 gives 2.718.
    __m256 fx = _mm256_fmadd_ps(x, _mm256_set1_ps(1.44269504088896341f), _mm256_set1_ps(0.5f));
    fx = _mm256_floor_ps(fx);
    // ln2 is subtracted in two parts, 0.693359375 - 0.000212194440. The first has so few mantissa
    // bits that its product with fx is exact; the second restores the missing digits.
    x = _mm256_fnmadd_ps(fx, _mm256_set1_ps(0.693359375f), x);
    x = _mm256_fnmadd_ps(fx, _mm256_set1_ps(-2.12194440e-4f), x);
    __m256 y = _mm256_set1_ps(1.9875691500E-4f);
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(1.3981999507E-3f));
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(8.3334519073E-3f));
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(4.1665795894E-2f));
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(1.6666665459E-1f));
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(5.0000001201E-1f));
    y = _mm256_fmadd_ps(y, _mm256_mul_ps(x, x), _mm256_add_ps(x, _mm256_set1_ps(1.0f)));
    // 127 is the exponent bias of a float and 23 its mantissa width: fx = 1 gives 128 << 23, the
    // bits of 2.0f.
    const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(fx), _mm256_set1_epi32(127)), 23);
    return _mm256_mul_ps(y, _mm256_castsi256_ps(e));
}

ONNX_STREAM_AVX2 void sigmoid_avx2(std::size_t n, float* x) {
    const __m256 one = _mm256_set1_ps(1.0f);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 e = exp_avx2(_mm256_sub_ps(_mm256_setzero_ps(), _mm256_loadu_ps(x + i)));
        _mm256_storeu_ps(x + i, _mm256_div_ps(one, _mm256_add_ps(one, e)));
    }
    // The last 0 to 7 values go through std::exp, so their final bits can differ from what a
    // vector lane would give.
    sigmoid_portable(n - i, x + i);
}

// tanh(x) = sign(x) * (1 - 2 / (exp(2|x|) + 1)); small |x| use the odd
// series, where the subtraction would lose relative precision.
ONNX_STREAM_AVX2 void tanh_avx2(std::size_t n, float* x) {
    const __m256 one = _mm256_set1_ps(1.0f), two = _mm256_set1_ps(2.0f);
    const __m256 sign = _mm256_set1_ps(-0.0f);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        const __m256 a = _mm256_andnot_ps(sign, v);
        const __m256 e = exp_avx2(_mm256_mul_ps(two, a));
        __m256 t = _mm256_sub_ps(one, _mm256_div_ps(two, _mm256_add_ps(e, one)));
        const __m256 a2 = _mm256_mul_ps(a, a);
        // a - a^3/3 + 2a^5/15 - 17a^7/315, good to float precision below 0.0625.
        __m256 p = _mm256_set1_ps(-17.0f / 315.0f);
        p = _mm256_fmadd_ps(p, a2, _mm256_set1_ps(2.0f / 15.0f));
        p = _mm256_fmadd_ps(p, a2, _mm256_set1_ps(-1.0f / 3.0f));
        p = _mm256_fmadd_ps(_mm256_mul_ps(p, a2), a, a);
        // Both forms are computed for every lane and chosen here. The ordered compare is false for
        // NaN, so such a lane keeps t, which is already NaN.
        t = _mm256_blendv_ps(t, p, _mm256_cmp_ps(a, _mm256_set1_ps(0.0625f), _CMP_LT_OQ));
        // The chosen value is never negative, so OR-ing the sign back in is enough, and -0.0 stays
        // -0.0.
        _mm256_storeu_ps(x + i, _mm256_or_ps(t, _mm256_and_ps(sign, v)));
    }
    tanh_portable(n - i, x + i);
}

const Simd kAvx2{rows_avx2, rows4_avx2, packed_avx2, sigmoid_avx2, tanh_avx2, "avx2"};

const Simd& pick() {
    __builtin_cpu_init();
    // AVX2 and FMA are separate CPU feature flags, and the kernels use both.
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return kAvx2;
    return kPortable;
}
#elif defined(__aarch64__)
const Simd& pick() { return simd_neon(); }
#else
const Simd& pick() { return kPortable; }
#endif

}  // namespace

const Simd& simd() {
    // A function-local static is initialised once even if several threads arrive together; later
    // calls cost only the guard check.
    static const Simd& chosen = pick();
    return chosen;
}

// kPortable is private to this file, so the NEON kernels reach it through here for their tails.
const Simd& simd_portable() { return kPortable; }

}  // namespace onnx_stream::detail
