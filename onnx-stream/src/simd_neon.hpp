// The arm64 forms of the hot loops (simd.hpp). Every arm64 CPU has ASIMD,
// so they are chosen when the program is built for arm64.
#pragma once

#include "simd.hpp"

namespace onnx_stream::detail {

#if defined(__aarch64__)
// The same k order as the other forms, each step one fused multiply-add, so
// rows, rows4 and packed give what AVX2 gives bit for bit; sigmoid and tanh
// evaluate the AVX2 polynomials operation for operation, eight lanes a step,
// so they match AVX2 too (by construction: no machine here runs both).
const Simd& simd_neon();
#endif

}  // namespace onnx_stream::detail
