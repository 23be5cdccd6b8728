#include "simd.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ONNX_STREAM_X86 1
#endif

namespace onnx_stream::detail {

void rows_portable(std::size_t k, std::size_t n, const float* a, const float* b,
                   std::size_t ldb, float* y) {
    for (std::size_t j = 0; j < k; ++j) {
        const float s = a[j];
        const float* row = b + j * ldb;
        for (std::size_t i = 0; i < n; ++i) y[i] += s * row[i];
    }
}

#ifdef ONNX_STREAM_X86
namespace {

// Four 8-lane accumulators stay in registers across the whole k loop, so
// each weight is loaded once and y is touched once per 32 columns.
__attribute__((target("avx2,fma"))) void rows_avx2(std::size_t k, std::size_t n,
                                                   const float* a, const float* b,
                                                   std::size_t ldb, float* y) {
    std::size_t i = 0;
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
            for (std::size_t q = i; q < n; ++q) y[q] = __builtin_fmaf(s, row[q], y[q]);
        }
    }
}

RowsFn pick() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return rows_avx2;
    return rows_portable;
}

}  // namespace

RowsFn rows_kernel() {
    static const RowsFn fn = pick();
    return fn;
}
const char* rows_kernel_name() { return rows_kernel() == rows_portable ? "portable" : "avx2"; }
#else
RowsFn rows_kernel() { return rows_portable; }
const char* rows_kernel_name() { return "portable"; }
#endif

}  // namespace onnx_stream::detail
