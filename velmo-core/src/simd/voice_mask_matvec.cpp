/*
 * Computes bias plus matrix times vector for row-major weights, with a portable loop and an AVX2
 * version chosen at run time. Both gather the columns in steps of eight into partial sums, reduce
 * those to one value per row, then add the remaining cols % 8 products and finally the bias. On
 * x86, matvec_avx2 is compiled for instructions the CPU may lack, so it must be reached through
 * select_matvec or after avx2_available.
 */
#include "simd/voice_mask_matvec.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VELMO_HAVE_X86 1
#endif

namespace velmo_core::simd {

// out must not overlap v or the weights, since each finished row is written while later rows still
// read them.
void matvec_portable(const float* weight, const float* bias, const float* v, float* out,
                     std::size_t rows, std::size_t cols) {
    // Eight independent partial sums break the add chain so the compiler can
    // keep them in vector registers without reassociating anything itself.
    const std::size_t main = cols / 8 * 8;
    for (std::size_t r = 0; r < rows; ++r) {
        const float* w = weight + r * cols;
        float acc[8] = {};
        for (std::size_t j = 0; j < main; j += 8)
            for (std::size_t k = 0; k < 8; ++k) acc[k] += w[j + k] * v[j + k];
        float sum =
            ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
        for (std::size_t j = main; j < cols; ++j) sum += w[j] * v[j];
        out[r] = bias[r] + sum;
    }
}

#ifdef VELMO_HAVE_X86

namespace {

// Halves the vector three times: lanes 1 to 8 become 6, 8, 10, 12, then 16 and 20, then 36. The
// target attribute matches matvec_avx2, so the call can be inlined there.
__attribute__((target("avx2,fma"))) inline float hsum(__m256 x) {
    const __m128 lo = _mm256_castps256_ps128(x);
    const __m128 hi = _mm256_extractf128_ps(x, 1);
    __m128 s = _mm_add_ps(lo, hi);
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

}  // namespace

__attribute__((target("avx2,fma"))) void matvec_avx2(const float* weight, const float* bias,
                                                     const float* v, float* out, std::size_t rows,
                                                     std::size_t cols) {
    const std::size_t main = cols / 8 * 8;
    // r carries on through the three loops: 29 rows are split into 24, then 4, then 1.
    std::size_t r = 0;
    // Eight rows at a time: eight independent FMA chains hide the FMA
    // latency, and each load of v serves eight rows (nine loads per 64
    // multiply-adds), which keeps the kernel at the speed of the weight
    // stream from memory.
    for (; r + 8 <= rows; r += 8) {
        const float* w = weight + r * cols;
        __m256 a[8];
        for (auto& x : a) x = _mm256_setzero_ps();
        for (std::size_t j = 0; j < main; j += 8) {
            const __m256 x = _mm256_loadu_ps(v + j);
            for (std::size_t k = 0; k < 8; ++k)
                a[k] = _mm256_fmadd_ps(_mm256_loadu_ps(w + k * cols + j), x, a[k]);
        }
        for (std::size_t k = 0; k < 8; ++k) {
            float s = hsum(a[k]);
            // The tail stays scalar because a full vector load here would read past the end of v.
            for (std::size_t j = main; j < cols; ++j) s += w[k * cols + j] * v[j];
            out[r + k] = bias[r + k] + s;
        }
    }
    // Then four rows sharing each load of v.
    for (; r + 4 <= rows; r += 4) {
        const float* w0 = weight + r * cols;
        const float* w1 = w0 + cols;
        const float* w2 = w1 + cols;
        const float* w3 = w2 + cols;
        __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
        __m256 a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
        for (std::size_t j = 0; j < main; j += 8) {
            const __m256 x = _mm256_loadu_ps(v + j);
            a0 = _mm256_fmadd_ps(_mm256_loadu_ps(w0 + j), x, a0);
            a1 = _mm256_fmadd_ps(_mm256_loadu_ps(w1 + j), x, a1);
            a2 = _mm256_fmadd_ps(_mm256_loadu_ps(w2 + j), x, a2);
            a3 = _mm256_fmadd_ps(_mm256_loadu_ps(w3 + j), x, a3);
        }
        float s0 = hsum(a0), s1 = hsum(a1), s2 = hsum(a2), s3 = hsum(a3);
        for (std::size_t j = main; j < cols; ++j) {
            s0 += w0[j] * v[j];
            s1 += w1[j] * v[j];
            s2 += w2[j] * v[j];
            s3 += w3[j] * v[j];
        }
        out[r] = bias[r] + s0;
        out[r + 1] = bias[r + 1] + s1;
        out[r + 2] = bias[r + 2] + s2;
        out[r + 3] = bias[r + 3] + s3;
    }
    for (; r < rows; ++r) {
        const float* w = weight + r * cols;
        // A single row has no neighbours to fill the FMA latency, so two sums take alternate
        // groups of eight columns. That is another summation order than in the loops above, so a
        // row may round differently depending on which loop handles it.
        __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
        std::size_t j = 0;
        for (; j + 16 <= main; j += 16) {
            a0 = _mm256_fmadd_ps(_mm256_loadu_ps(w + j), _mm256_loadu_ps(v + j), a0);
            a1 = _mm256_fmadd_ps(_mm256_loadu_ps(w + j + 8), _mm256_loadu_ps(v + j + 8), a1);
        }
        // One group of eight is left when main is an odd multiple of eight: of 24 columns, 16 are
        // done above and 8 here.
        for (; j < main; j += 8)
            a0 = _mm256_fmadd_ps(_mm256_loadu_ps(w + j), _mm256_loadu_ps(v + j), a0);
        float s = hsum(_mm256_add_ps(a0, a1));
        for (j = main; j < cols; ++j) s += w[j] * v[j];
        out[r] = bias[r] + s;
    }
}

bool avx2_available() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

#else

void matvec_avx2(const float* weight, const float* bias, const float* v, float* out,
                 std::size_t rows, std::size_t cols) {
    // Keeps the function defined on other architectures, where avx2_available is false and
    // select_matvec returns the portable kernel directly.
    matvec_portable(weight, bias, v, out, rows, cols);
}

bool avx2_available() {
    return false;
}

#endif

// CPU features do not change while the program runs, so the returned pointer can be kept.
MatvecFn select_matvec() {
    return avx2_available() ? &matvec_avx2 : &matvec_portable;
}

}  // namespace velmo_core::simd
