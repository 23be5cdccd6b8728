// The hot loops of the engine, in two forms each: a vector one (AVX2+FMA on
// x86, chosen once at start when the CPU has it; NEON on arm64, where every
// CPU has it, simd_neon.hpp) and a portable one with the same k order (they
// differ only by FMA rounding, which arm64 compilers also fuse by default).
// -ffast-math stays off; vector width comes from explicit intrinsics, not
// from reassociation.
//
//   rows:   y[n] += sum_k a[k] * B[k][n], rows of B `ldb` apart
//   rows4:  the same for four (a, y) pairs sharing B (convolutions with few
//           output positions: four independent accumulator chains)
//   packed: y[n] += sum_k a[k] * P[k][n] for a constant matrix packed once
//           into 32- and 8-column panels, read strictly in order
//   sigmoid, tanh: the GRU gate nonlinearities, in place
#pragma once

#include <cstddef>
#include <vector>

namespace onnx_stream::detail {

struct Packed {
    std::size_t k = 0, n = 0;
    std::size_t n32 = 0, n8 = 0;  // columns covered by 32-wide and 8-wide panels
    std::vector<float> data;
};
Packed pack_matrix(std::size_t k, std::size_t n, const float* b, std::size_t ldb);

struct Simd {
    void (*rows)(std::size_t k, std::size_t n, const float* a, const float* b, std::size_t ldb,
                 float* y);
    void (*rows4)(std::size_t k, std::size_t n, const float* a, std::size_t lda, const float* b,
                  std::size_t ldb, float* y, std::size_t ldy);
    void (*packed)(const Packed& p, const float* a, float* y);
    // In place over n values; the vector forms use a polynomial exp good to
    // a few units in the last place.
    void (*sigmoid)(std::size_t n, float* x);
    void (*tanh)(std::size_t n, float* x);
    const char* name;
};

// The implementation picked for this CPU (call off the audio thread first).
const Simd& simd();
const Simd& simd_portable();

// Kept for kernels that take the plain row form.
using RowsFn = void (*)(std::size_t k, std::size_t n, const float* a, const float* b,
                        std::size_t ldb, float* y);
inline RowsFn rows_kernel() { return simd().rows; }

}  // namespace onnx_stream::detail
