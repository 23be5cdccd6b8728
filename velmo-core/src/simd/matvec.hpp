// The matrix-vector kernels behind PackedMatrix, one table per instruction
// set. This header and the kernel sources depend on nothing else in the
// library (only the C++ standard library and the CPU's intrinsics), so a
// kernel file can be built alone into a test program for another
// architecture.
//
// Layout of a packed matrix [rows x cols]: rows in panels of PANEL (16); a
// panel is stored column by column, PANEL floats per column, panel p at
// p * PANEL * cols floats from the start; the block starts 64-byte aligned,
// so every column of every panel is one aligned 64-byte line. Rows past the
// last row of the last panel are zero.
//
// Every kernel computes, for each vector v[k] and row r,
//   out[k][r] = bias[r] + s,  s = fma(W[r][cols-1], v[k][cols-1], ... fma(W[r][1], v[k][1],
//                                  fma(W[r][0], v[k][0], 0.0f)) ...)
// that is one fused multiply-add per column, columns in order, one sum per
// row starting from +0, the bias added last. Every kernel of every table
// therefore gives bit-identical results for the same inputs, whatever the
// number of vectors it takes in one call and however it splits the rows
// into streams. NaN and infinity follow the IEEE rules (no fast-math).
//
// Kernels write rows [0, rows) of each out[k] and nothing past them; bias
// holds rows values, each v[k] cols values. An out[k] must not overlap any
// v[j]. Kernels run on audio threads: no allocation, no locks.
#pragma once

#include <cstddef>

namespace velmo_core::simd {

inline constexpr std::size_t PANEL = 16;

// out = bias + W v.
using MatvecOne = void (*)(const float* panels, std::size_t rows, std::size_t cols,
                           const float* bias, const float* v, float* out);
// Two vectors through one pass over the weights.
using MatvecTwo = void (*)(const float* panels, std::size_t rows, std::size_t cols,
                           const float* bias, const float* v0, const float* v1, float* out0,
                           float* out1);
// count >= 1 vectors; each panel is read once for a group of vectors (the
// kernel picks the group size), so the weights stream from memory once.
using MatvecMany = void (*)(const float* panels, std::size_t rows, std::size_t cols,
                            const float* bias, const float* const* v, float* const* out,
                            std::size_t count);

struct MatvecKernels {
    MatvecOne one;
    MatvecTwo two;
    MatvecMany many;
};

// The reference: plain C++ with std::fma, on every architecture.
const MatvecKernels& portable_kernels();

#if defined(__x86_64__) || defined(__i386__)
// Compiled for their instruction sets with function attributes; call only
// when the CPU has them.
const MatvecKernels& avx2_kernels();    // AVX2 + FMA
const MatvecKernels& avx512_kernels();  // AVX-512F
#endif

#if defined(__aarch64__)
// Advanced SIMD (always present on arm64).
const MatvecKernels& neon_kernels();
#endif

}  // namespace velmo_core::simd
