// A weight matrix laid out for fast matrix-vector products, the bulk of the
// voice-mask network's work: out[r] = bias[r] + sum_c W[r][c] * v[c].
//
// A large model does not fit in the caches, so every frame streams all of
// its weights from memory and the products run at the speed of that stream.
// Row-major storage makes a blocked kernel read several rows at once, which
// the hardware prefetchers follow poorly; here the rows are grouped in
// panels of 16 and each panel is stored column by column, so every load
// feeds 16 rows and a product reads long sequential runs: the AVX-512 kernel
// reads four stretches of the matrix side by side, which gets more out of
// the memory bandwidth than a single stream. Rows past the end of the last
// panel are zero and never written out.
//
// The kernel (AVX-512, AVX2 with FMA, NEON, or portable) is picked once
// for the CPU when the first matrix is packed. Every kernel forms each row's
// sum the same way (one fused multiply-add per column, columns in order, the
// bias added last), so all of them give bit-identical results, for one
// vector or several. No -ffast-math: NaN and infinity follow the ordinary
// IEEE rules.
//
// Several vectors (one per audio channel) can go through one pass over the
// weights with apply_many: each panel is read once for all of them, and
// each result is bit-identical to apply() on that vector alone.
//
// A model keeps all its matrices in one WeightBlock: one allocation,
// 2 MiB aligned and advised for transparent huge pages where the system
// offers them, so that streaming the weights every frame does not also walk
// thousands of small pages through the TLB.
//
// Packing allocates and runs off the audio thread; apply() and apply_many()
// neither allocate nor lock. A packed matrix is immutable and may be read
// from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "velmo/realtime.hpp"

namespace velmo_core {

namespace simd {
struct MatvecKernels;  // private to the library (src/simd)
}

enum class MatvecKernel { Portable, Avx2, Avx512, Neon };

// Whether this CPU runs the kernel, and the widest one it runs.
bool matvec_kernel_available(MatvecKernel kernel);
MatvecKernel best_matvec_kernel();
// The kernel matrices packed from now on use when none is named (at first
// best_matvec_kernel()). For benchmarks that measure a narrower kernel on a
// wider CPU; fatal if the CPU lacks it. Not thread-safe against packing.
void set_default_matvec_kernel(MatvecKernel kernel);
MatvecKernel default_matvec_kernel();

class PackedMatrix;

// One allocation for the packed weights of several matrices. Allocates;
// never on an audio thread. Moving keeps the addresses.
class WeightBlock {
public:
    // A block of at least ALIGN / 2 bytes is rounded up to whole 2 MiB,
    // 2 MiB aligned and advised for huge pages; a smaller one is only
    // 64-byte aligned.
    static constexpr std::size_t ALIGN = std::size_t{2} << 20;

    WeightBlock() = default;
    // Moves each matrix's weights into one new block, in the order given
    // (the order a frame reads them, so the stream runs forward), and frees
    // their own allocations. Results are unchanged.
    static WeightBlock gather(std::span<PackedMatrix* const> matrices);

    std::size_t bytes() const noexcept { return bytes_; }

private:
    struct Free {
        void operator()(float* p) const noexcept;
    };
    std::unique_ptr<float[], Free> data_;
    std::size_t bytes_ = 0;
};

class PackedMatrix {
public:
    static constexpr std::size_t PANEL = 16;

    PackedMatrix() = default;
    // Packs a row-major [rows x cols] matrix for the best kernel.
    PackedMatrix(std::span<const float> row_major, std::size_t rows, std::size_t cols);
    // For one kernel (tests and benchmarks); fatal if the CPU lacks it.
    PackedMatrix(std::span<const float> row_major, std::size_t rows, std::size_t cols,
                 MatvecKernel kernel);

    std::size_t rows() const noexcept { return rows_; }
    std::size_t cols() const noexcept { return cols_; }
    MatvecKernel kernel() const noexcept { return kernel_; }
    float at(std::size_t row, std::size_t col) const noexcept;

    // out[r] = bias[r] + W[r] . v for every row; bias and out hold rows()
    // values, v holds cols(). out must not overlap v.
    VELMO_REALTIME void apply(const float* bias, const float* v, float* out) const noexcept;
    // out[k] = bias + W . v[k] for every k, reading the weights once;
    // v.size() == out.size() (fatal otherwise). No out[k] may overlap any v.
    VELMO_REALTIME void apply_many(const float* bias, std::span<const float* const> v,
                                   std::span<float* const> out) const noexcept;

    // Floats the packed weights take (rows rounded up to whole panels).
    std::size_t packed_floats() const noexcept;

private:
    friend class WeightBlock;
    struct Free {
        void operator()(float* p) const noexcept;
    };

    std::size_t rows_ = 0;
    std::size_t cols_ = 0;
    MatvecKernel kernel_ = MatvecKernel::Portable;
    const simd::MatvecKernels* run_ = nullptr;
    const float* data_ = nullptr;           // the packed weights
    std::unique_ptr<float[], Free> owned_;  // their allocation, unless in a WeightBlock
};

}  // namespace velmo_core
