// The arm64 kernels of PackedMatrix. ASIMD is part of every arm64 CPU, so
// they are chosen when the program is built for arm64, with no run-time test.
#pragma once

#include <cstddef>

namespace velmo_core::simd {

#if defined(__aarch64__)
// Same contract and the same summation order as the x86 kernels: four
// partial sums over the columns taken in turn, each a chain of fused
// multiply-adds, then (s0 + s1) + (s2 + s3), then the bias; so every row
// comes out bit for bit as the AVX2 and AVX-512 kernels give it.
void matvec_neon(const float* panels, const float* bias, const float* v, float* out,
                 std::size_t rows, std::size_t cols) noexcept;
#endif

}  // namespace velmo_core::simd
