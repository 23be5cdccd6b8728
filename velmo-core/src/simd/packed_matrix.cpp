/*
 * Stores a matrix as panels of P rows, column by column within a panel, and multiplies it with one
 * or more vectors through a kernel table picked at construction. Changing the default kernel
 * therefore affects only matrices built afterwards. Construction copies row-major weights into
 * zero-padded panels; WeightBlock::gather can then move many matrices into one allocation and drop
 * their own storage. From that point the matrices merely point into the block, so it has to
 * outlive their use.
 */
#include "velmo_core/packed_matrix.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "simd/matvec.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#endif
#include "velmo/fatal.hpp"

namespace velmo_core {
namespace {

constexpr std::size_t P = PackedMatrix::PANEL;
static_assert(P == simd::PANEL);

// Kernels of another architecture reach the default case and report false, so a caller may ask
// about any enumerator on any build.
bool cpu_has(MatvecKernel kernel) {
    switch (kernel) {
        case MatvecKernel::Portable:
            return true;
#if defined(__x86_64__) || defined(__i386__)
        case MatvecKernel::Avx2:
            __builtin_cpu_init();
            // FMA is a CPU feature bit separate from AVX2, so both have to be present.
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
        case MatvecKernel::Avx512:
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx512f");
#endif
#if defined(__aarch64__)
        case MatvecKernel::Neon:
            return true;
#endif
        default:
            return false;
    }
}

// Does not test the CPU, and a kernel that is not built in falls back to the portable table.
// Callers pair it with cpu_has.
const simd::MatvecKernels& kernels_for(MatvecKernel kernel) {
    switch (kernel) {
#if defined(__x86_64__) || defined(__i386__)
        case MatvecKernel::Avx2:
            return simd::avx2_kernels();
        case MatvecKernel::Avx512:
            return simd::avx512_kernels();
#endif
#if defined(__aarch64__)
        case MatvecKernel::Neon:
            return simd::neon_kernels();
#endif
        default:
            return simd::portable_kernels();
    }
}

float* allocate(std::size_t floats) {
    // aligned_alloc wants a size that is a multiple of the alignment: 100 floats are 400 bytes,
    // rounded up to 448.
    const std::size_t bytes = (floats * sizeof(float) + 63) / 64 * 64;
    void* p = std::aligned_alloc(64, bytes);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<float*>(p);
}

// A function-local static is initialised on first use, so the detected best kernel is in place
// whichever of the getter and the setter runs first.
std::atomic<MatvecKernel>& default_kernel() {
    static std::atomic<MatvecKernel> kernel{best_matvec_kernel()};
    return kernel;
}

// Transparent huge pages for a large, long-lived block that is read in full
// every frame. Only Linux has the advice; elsewhere the block stays as it is.
void advise_huge_pages(void* p, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // Failure (huge pages disabled, say) leaves ordinary pages: nothing to do.
    (void)madvise(p, bytes, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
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

void set_default_matvec_kernel(MatvecKernel kernel) {
    if (!cpu_has(kernel)) velmo::fatal("matrix kernel not available on this CPU");
    default_kernel().store(kernel, std::memory_order_relaxed);
}

MatvecKernel default_matvec_kernel() {
    // Relaxed: the choice is made before models load; nothing else is
    // published through it.
    return default_kernel().load(std::memory_order_relaxed);
}

void PackedMatrix::Free::operator()(float* p) const noexcept {
    std::free(p);
}

void WeightBlock::Free::operator()(float* p) const noexcept {
    std::free(p);
}

WeightBlock WeightBlock::gather(std::span<PackedMatrix* const> matrices) {
    // Each matrix starts on a 64-byte line, as its kernels expect.
    constexpr std::size_t kLine = 64 / sizeof(float);
    std::size_t floats = 0;
    for (const PackedMatrix* m : matrices)
        floats += (m->packed_floats() + kLine - 1) / kLine * kLine;
    WeightBlock block;
    // With nothing to store, the block stays empty and the matrices are left unchanged.
    if (floats == 0) return block;
    // Small models stay small: a huge page only pays where there are
    // megabytes to stream (and a tiny file must not cost 2 MiB).
    const bool huge = floats * sizeof(float) >= ALIGN / 2;
    const std::size_t align = huge ? ALIGN : 64;
    block.bytes_ = (floats * sizeof(float) + align - 1) / align * align;
    void* p = std::aligned_alloc(align, block.bytes_);
    if (p == nullptr) throw std::bad_alloc();
    // Advised before the first touch, so the pages are huge from the start.
    if (huge) advise_huge_pages(p, block.bytes_);
    block.data_.reset(static_cast<float*>(p));
    float* at = block.data_.get();
    for (PackedMatrix* m : matrices) {
        const std::size_t n = m->packed_floats();
        if (n == 0) continue;
        // The copy has to come before owned_.reset(), which frees the memory data_ still points
        // to.
        std::memcpy(at, m->data_, n * sizeof(float));
        m->data_ = at;
        m->owned_.reset();
        at += (n + kLine - 1) / kLine * kLine;
    }
    return block;
}

PackedMatrix::PackedMatrix(std::span<const float> row_major, std::size_t rows, std::size_t cols)
    : PackedMatrix(row_major, rows, cols, default_matvec_kernel()) {}

std::size_t PackedMatrix::packed_floats() const noexcept {
    // Counts the padding of the last panel: with P = 16, 20 rows of 3 columns take 32 * 3 = 96
    // floats.
    return (rows_ + P - 1) / P * P * cols_;
}

PackedMatrix::PackedMatrix(std::span<const float> row_major, std::size_t rows, std::size_t cols,
                           MatvecKernel kernel)
    : rows_(rows), cols_(cols), kernel_(kernel), run_(&kernels_for(kernel)) {
    if (!cpu_has(kernel)) velmo::fatal("matrix kernel not available on this CPU");
    if (row_major.size() != rows * cols) velmo::fatal("packed matrix: size does not match shape");
    const std::size_t padded = (rows + P - 1) / P * P;
    // An empty matrix allocates nothing and leaves data_ as it was initialised.
    if (padded * cols == 0) return;
    owned_.reset(allocate(padded * cols));
    float* d = owned_.get();
    data_ = d;
    // Kernels read whole panels, so the lanes past the last row must hold defined values; zeros
    // add nothing.
    std::memset(d, 0, padded * cols * sizeof(float));
    for (std::size_t r = 0; r < rows; ++r) {
        // Start of row r inside its panel; its columns then lie P floats apart. With P = 16 and 3
        // columns, row 18 starts at 48 + 2 = 50 and continues at 66 and 82.
        float* panel = d + r / P * P * cols + r % P;
        const float* src = row_major.data() + r * cols;
        for (std::size_t c = 0; c < cols; ++c) panel[c * P] = src[c];
    }
}

// Inverts the packing of the constructor. The indices are not checked against the shape.
float PackedMatrix::at(std::size_t row, std::size_t col) const noexcept {
    return data_[row / P * P * cols_ + col * P + row % P];
}

void PackedMatrix::apply(const float* bias, const float* v, float* out) const noexcept {
    run_->one(data_, rows_, cols_, bias, v, out);
}

void PackedMatrix::apply_many(const float* bias, std::span<const float* const> v,
                              std::span<float* const> out) const noexcept {
    if (v.size() != out.size()) velmo::fatal("packed matrix: vector and output counts differ");
    switch (v.size()) {
        case 0:
            return;
        case 1:
            run_->one(data_, rows_, cols_, bias, v[0], out[0]);
            return;
        case 2:
            run_->two(data_, rows_, cols_, bias, v[0], v[1], out[0], out[1]);
            return;
        default:
            run_->many(data_, rows_, cols_, bias, v.data(), out.data(), v.size());
    }
}

}  // namespace velmo_core
