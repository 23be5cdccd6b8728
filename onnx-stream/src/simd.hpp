// The one hot loop of the engine: y[n] += sum_k a[k] * B[k][n], with rows of
// B `ldb` apart. Matrix-vector products (weights stored K x N), GRU gates,
// convolutions (im2col rows) and einsum groups all reduce to it. The AVX2+FMA
// form is chosen once at start when the CPU has it; the portable form keeps
// the same k order, so results differ only by FMA rounding.
#pragma once

#include <cstddef>

namespace onnx_stream::detail {

using RowsFn = void (*)(std::size_t k, std::size_t n, const float* a, const float* b,
                        std::size_t ldb, float* y);

// The implementation picked for this CPU.
RowsFn rows_kernel();
// Name of the picked implementation ("avx2" or "portable"), for reports.
const char* rows_kernel_name();

void rows_portable(std::size_t k, std::size_t n, const float* a, const float* b,
                   std::size_t ldb, float* y);

}  // namespace onnx_stream::detail
