#include "velmo_core/packed_matrix.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "simd/packed_matrix_neon.hpp"
#include "velmo/fatal.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VELMO_HAVE_X86 1
#endif

namespace velmo_core {
namespace {

constexpr std::size_t P = PackedMatrix::PANEL;

// The last panel's rows that exist: its sums go out one by one.
void store_partial(const float* sums, const float* bias, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = bias[i] + sums[i];
}

void kernel_portable(const float* w, const float* bias, const float* v, float* out,
                     std::size_t rows, std::size_t cols) {
    for (std::size_t r = 0; r < rows; r += P) {
        float acc[4][P] = {};
        std::size_t j = 0;
        for (; j + 4 <= cols; j += 4, w += 4 * P)
            for (std::size_t k = 0; k < 4; ++k)
                for (std::size_t i = 0; i < P; ++i) acc[k][i] += w[k * P + i] * v[j + k];
        for (std::size_t k = 0; j + k < cols; ++k)
            for (std::size_t i = 0; i < P; ++i) acc[k][i] += w[k * P + i] * v[j + k];
        w += (cols - j) * P;
        float sums[P];
        for (std::size_t i = 0; i < P; ++i)
            sums[i] = (acc[0][i] + acc[1][i]) + (acc[2][i] + acc[3][i]);
        store_partial(sums, bias + r, out + r, std::min(P, rows - r));
    }
}

#ifdef VELMO_HAVE_X86

// A panel column is 64 bytes; four columns a step give four independent FMA
// chains per 16 rows, enough to cover the FMA latency while the loop waits
// on memory anyway.
__attribute__((target("avx2,fma"))) void kernel_avx2(const float* w, const float* bias,
                                                     const float* v, float* out, std::size_t rows,
                                                     std::size_t cols) {
    for (std::size_t r = 0; r < rows; r += P) {
        __m256 lo[4], hi[4];
        for (std::size_t k = 0; k < 4; ++k) lo[k] = hi[k] = _mm256_setzero_ps();
        std::size_t j = 0;
        for (; j + 4 <= cols; j += 4, w += 4 * P) {
            for (std::size_t k = 0; k < 4; ++k) {
                const __m256 x = _mm256_broadcast_ss(v + j + k);
                lo[k] = _mm256_fmadd_ps(_mm256_load_ps(w + k * P), x, lo[k]);
                hi[k] = _mm256_fmadd_ps(_mm256_load_ps(w + k * P + 8), x, hi[k]);
            }
        }
        // The last columns, each into the partial sum it would have had.
        for (std::size_t k = 0; k < 3; ++k) {
            if (j + k >= cols) break;
            const __m256 x = _mm256_broadcast_ss(v + j + k);
            lo[k] = _mm256_fmadd_ps(_mm256_load_ps(w + k * P), x, lo[k]);
            hi[k] = _mm256_fmadd_ps(_mm256_load_ps(w + k * P + 8), x, hi[k]);
        }
        w += (cols - j) * P;
        const __m256 s_lo = _mm256_add_ps(_mm256_add_ps(lo[0], lo[1]), _mm256_add_ps(lo[2], lo[3]));
        const __m256 s_hi = _mm256_add_ps(_mm256_add_ps(hi[0], hi[1]), _mm256_add_ps(hi[2], hi[3]));
        if (rows - r >= P) {
            _mm256_storeu_ps(out + r, _mm256_add_ps(_mm256_loadu_ps(bias + r), s_lo));
            _mm256_storeu_ps(out + r + 8, _mm256_add_ps(_mm256_loadu_ps(bias + r + 8), s_hi));
        } else {
            alignas(32) float sums[P];
            _mm256_store_ps(sums, s_lo);
            _mm256_store_ps(sums + 8, s_hi);
            store_partial(sums, bias + r, out + r, rows - r);
        }
    }
}

// S panels at once, each from its own stretch of the matrix: one
// sequential stream keeps the memory system busier than the prefetchers make
// it on their own, a few streams together reach noticeably more of the
// bandwidth (about a fifth more here). Each row's sum is formed exactly as
// with one panel at a time.
template <std::size_t S>
__attribute__((target("avx512f"), always_inline)) inline void panels_avx512(
    const float* w, std::size_t stride, const float* bias, const float* v, float* out,
    std::size_t r, std::size_t row_stride, std::size_t rows, std::size_t cols) {
    __m512 a[S][4];
    for (std::size_t s = 0; s < S; ++s)
        for (std::size_t k = 0; k < 4; ++k) a[s][k] = _mm512_setzero_ps();
    std::size_t j = 0;
    for (; j + 4 <= cols; j += 4, w += 4 * P) {
#pragma GCC unroll 4
        for (std::size_t k = 0; k < 4; ++k) {
            const __m512 x = _mm512_set1_ps(v[j + k]);
#pragma GCC unroll 4
            for (std::size_t s = 0; s < S; ++s)
                a[s][k] = _mm512_fmadd_ps(_mm512_load_ps(w + s * stride + k * P), x, a[s][k]);
        }
    }
    // The last columns, each into the partial sum it would have had.
#pragma GCC unroll 3
    for (std::size_t k = 0; k < 3; ++k) {
        if (j + k >= cols) break;
        const __m512 x = _mm512_set1_ps(v[j + k]);
#pragma GCC unroll 4
        for (std::size_t s = 0; s < S; ++s)
            a[s][k] = _mm512_fmadd_ps(_mm512_load_ps(w + s * stride + k * P), x, a[s][k]);
    }
#pragma GCC unroll 4
    for (std::size_t s = 0; s < S; ++s) {
        const __m512 sum =
            _mm512_add_ps(_mm512_add_ps(a[s][0], a[s][1]), _mm512_add_ps(a[s][2], a[s][3]));
        const std::size_t row = r + s * row_stride;
        const std::size_t n = std::min(P, rows - row);
        const auto mask = static_cast<__mmask16>((1u << n) - 1u);
        _mm512_mask_storeu_ps(out + row, mask,
                              _mm512_add_ps(_mm512_maskz_loadu_ps(mask, bias + row), sum));
    }
}

__attribute__((target("avx512f"))) void kernel_avx512(const float* w, const float* bias,
                                                      const float* v, float* out, std::size_t rows,
                                                      std::size_t cols) {
    constexpr std::size_t kStreams = 4;
    const std::size_t panels = (rows + P - 1) / P;
    const std::size_t per_stream = panels / kStreams;
    const std::size_t panel_floats = P * cols;
    for (std::size_t i = 0; i < per_stream; ++i)
        panels_avx512<kStreams>(w + i * panel_floats, per_stream * panel_floats, bias, v, out,
                                i * P, per_stream * P, rows, cols);
    for (std::size_t i = kStreams * per_stream; i < panels; ++i)
        panels_avx512<1>(w + i * panel_floats, 0, bias, v, out, i * P, 0, rows, cols);
}

bool cpu_has(MatvecKernel kernel) {
    __builtin_cpu_init();
    switch (kernel) {
        case MatvecKernel::Portable:
            return true;
        case MatvecKernel::Avx2:
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
        case MatvecKernel::Avx512:
            return __builtin_cpu_supports("avx512f");
        case MatvecKernel::Neon:
            return false;
    }
    return false;
}

#elif defined(__aarch64__)

bool cpu_has(MatvecKernel kernel) {
    return kernel == MatvecKernel::Portable || kernel == MatvecKernel::Neon;
}

#else

bool cpu_has(MatvecKernel kernel) {
    return kernel == MatvecKernel::Portable;
}

#endif

using KernelFn = void (*)(const float*, const float*, const float*, float*, std::size_t,
                          std::size_t);

KernelFn kernel_for(MatvecKernel kernel) {
#ifdef VELMO_HAVE_X86
    if (kernel == MatvecKernel::Avx512) return &kernel_avx512;
    if (kernel == MatvecKernel::Avx2) return &kernel_avx2;
#endif
#if defined(__aarch64__)
    if (kernel == MatvecKernel::Neon) return &simd::matvec_neon;
#endif
    return &kernel_portable;
}

float* allocate(std::size_t floats) {
    const std::size_t bytes = (floats * sizeof(float) + 63) / 64 * 64;
    void* p = std::aligned_alloc(64, bytes);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<float*>(p);
}

}  // namespace

bool matvec_kernel_available(MatvecKernel kernel) {
    return cpu_has(kernel);
}

MatvecKernel best_matvec_kernel() {
    static const MatvecKernel best = [] {
        if (cpu_has(MatvecKernel::Avx512)) return MatvecKernel::Avx512;
        if (cpu_has(MatvecKernel::Avx2)) return MatvecKernel::Avx2;
        if (cpu_has(MatvecKernel::Neon)) return MatvecKernel::Neon;
        return MatvecKernel::Portable;
    }();
    return best;
}

void PackedMatrix::Free::operator()(float* p) const noexcept {
    std::free(p);
}

PackedMatrix::PackedMatrix(std::span<const float> row_major, std::size_t rows, std::size_t cols)
    : PackedMatrix(row_major, rows, cols, best_matvec_kernel()) {}

PackedMatrix::PackedMatrix(std::span<const float> row_major, std::size_t rows, std::size_t cols,
                           MatvecKernel kernel)
    : rows_(rows), cols_(cols), kernel_(kernel), run_(kernel_for(kernel)) {
    if (!cpu_has(kernel)) velmo::fatal("matrix kernel not available on this CPU");
    if (row_major.size() != rows * cols) velmo::fatal("packed matrix: size does not match shape");
    const std::size_t padded = (rows + P - 1) / P * P;
    if (padded * cols == 0) return;
    data_.reset(allocate(padded * cols));
    float* d = data_.get();
    std::memset(d, 0, padded * cols * sizeof(float));
    for (std::size_t r = 0; r < rows; ++r) {
        float* panel = d + r / P * P * cols + r % P;
        const float* src = row_major.data() + r * cols;
        for (std::size_t c = 0; c < cols; ++c) panel[c * P] = src[c];
    }
}

float PackedMatrix::at(std::size_t row, std::size_t col) const noexcept {
    return data_.get()[row / P * P * cols_ + col * P + row % P];
}

void PackedMatrix::apply(const float* bias, const float* v, float* out) const noexcept {
    run_(data_.get(), bias, v, out, rows_, cols_);
}

}  // namespace velmo_core
