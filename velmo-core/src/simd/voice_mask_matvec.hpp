// Dense matrix-vector products for the voice-mask network, the bulk of its
// work: out[i] = bias[i] + sum_j W[i * cols + j] * v[j], W row-major.
//
// select_matvec() picks the widest kernel the CPU runs (AVX2 with FMA, else
// a portable multi-accumulator loop) once, off the audio thread; the kernels
// themselves are realtime-safe. No -ffast-math: NaN and infinity follow the
// ordinary IEEE rules, only the summation order differs between kernels.
#pragma once

#include <cstddef>

namespace velmo_core::simd {

using MatvecFn = void (*)(const float* weight, const float* bias, const float* v, float* out,
                          std::size_t rows, std::size_t cols);

void matvec_portable(const float* weight, const float* bias, const float* v, float* out,
                     std::size_t rows, std::size_t cols);
// Only valid when avx2_available().
void matvec_avx2(const float* weight, const float* bias, const float* v, float* out,
                 std::size_t rows, std::size_t cols);
bool avx2_available();

MatvecFn select_matvec();

}  // namespace velmo_core::simd
