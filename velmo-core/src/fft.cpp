/*
 * Wraps FFTW in shared transforms of a few fixed sizes. Each get() plans its sizes once, under one
 * planner lock, and then hands out the same object to every caller. Execution works on the
 * caller's buffers, choosing between two plans by their alignment. prepare() does all the planning
 * up front, so that later calls neither plan nor take the planner lock.
 */
#include "velmo_core/fft.hpp"

#include <fftw3.h>

#include <mutex>
#include <string>

#include "velmo/fatal.hpp"

namespace velmo_core::fft {
namespace {

// FFTW's planner is not thread-safe; execution of a finished plan is.
std::mutex& planner_mutex() {
    static std::mutex m;
    return m;
}

// FFTW_ESTIMATE keeps plans, and so results, identical from run to run.
constexpr unsigned kFlags = FFTW_ESTIMATE;

// Not returning is what lets the get() functions end without a value for an unknown size.
[[noreturn]] void unsupported(const char* kind, std::size_t n) {
    velmo::fatal(std::string("unsupported FFT size for ") + kind + ": " + std::to_string(n));
}

// An alignment of 0 matches memory from FFTW's own allocator, which the aligned plan was made
// with. The cast only satisfies the signature; just the address is looked at.
bool aligned_f(const void* p) {
    return fftwf_alignment_of(static_cast<float*>(const_cast<void*>(p))) == 0;
}
bool aligned_d(const void* p) {
    return fftw_alignment_of(static_cast<double*>(const_cast<void*>(p))) == 0;
}

}  // namespace

// The buffers serve planning only and can be freed, because execution names its own arrays. A plan
// may only run on arrays aligned like those it was planned with, hence the second plan with
// FFTW_UNALIGNED for other addresses.
RealForward32::RealForward32(std::size_t n) : n_(n) {
    std::lock_guard lock(planner_mutex());
    float* in = fftwf_alloc_real(n);
    fftwf_complex* out = fftwf_alloc_complex(n / 2 + 1);
    const int size = static_cast<int>(n);
    aligned_plan_ = fftwf_plan_dft_r2c_1d(size, in, out, kFlags);
    unaligned_plan_ = fftwf_plan_dft_r2c_1d(size, in, out, kFlags | FFTW_UNALIGNED);
    fftwf_free(in);
    fftwf_free(out);
}

// Both sizes are planned on the first call, whichever one is asked for. That call allocates and
// locks.
const RealForward32& RealForward32::get(std::size_t n) {
    static const RealForward32 p960(960);
    static const RealForward32 p1920(1920);
    if (n == 960) return p960;
    if (n == 1920) return p1920;
    unsupported("real forward f32", n);
}

// Takes n_ samples and writes n_ / 2 + 1 bins, 481 for a size of 960; the lengths are not checked.
// The plans are out of place, so input and output must be different buffers.
void RealForward32::forward(std::span<const float> input,
                            std::span<std::complex<float>> output) const noexcept {
    // A real-to-complex transform leaves its input untouched by default, so
    // handing FFTW a non-const pointer is safe.
    auto* in = const_cast<float*>(input.data());
    auto* out = reinterpret_cast<fftwf_complex*>(output.data());
    auto plan = static_cast<fftwf_plan>(aligned_f(in) && aligned_f(out) ? aligned_plan_
                                                                         : unaligned_plan_);
    fftwf_execute_dft_r2c(plan, in, out);
}

RealInverse32::RealInverse32(std::size_t n) : n_(n) {
    std::lock_guard lock(planner_mutex());
    fftwf_complex* in = fftwf_alloc_complex(n / 2 + 1);
    float* out = fftwf_alloc_real(n);
    const int size = static_cast<int>(n);
    aligned_plan_ = fftwf_plan_dft_c2r_1d(size, in, out, kFlags);
    unaligned_plan_ = fftwf_plan_dft_c2r_1d(size, in, out, kFlags | FFTW_UNALIGNED);
    fftwf_free(in);
    fftwf_free(out);
}

const RealInverse32& RealInverse32::get(std::size_t n) {
    static const RealInverse32 p960(960);
    if (n == 960) return p960;
    unsupported("real inverse f32", n);
}

// FFTW does not normalise: a forward transform of 960 samples followed by this one returns the
// signal multiplied by 960, and the caller has to scale it back. scratch needs room for n_ / 2 + 1
// bins.
void RealInverse32::inverse(std::span<const std::complex<float>> input,
                            std::span<std::complex<float>> scratch,
                            std::span<float> output) const noexcept {
    // Complex-to-real transforms destroy their input, so they run on scratch.
    const std::size_t bins = n_ / 2 + 1;
    for (std::size_t k = 0; k < bins; ++k) scratch[k] = input[k];
    auto* in = reinterpret_cast<fftwf_complex*>(scratch.data());
    float* out = output.data();
    auto plan = static_cast<fftwf_plan>(aligned_f(in) && aligned_f(out) ? aligned_plan_
                                                                         : unaligned_plan_);
    fftwf_execute_dft_c2r(plan, in, out);
}

RealForward64::RealForward64(std::size_t n) : n_(n) {
    std::lock_guard lock(planner_mutex());
    double* in = fftw_alloc_real(n);
    fftw_complex* out = fftw_alloc_complex(n / 2 + 1);
    const int size = static_cast<int>(n);
    aligned_plan_ = fftw_plan_dft_r2c_1d(size, in, out, kFlags);
    unaligned_plan_ = fftw_plan_dft_r2c_1d(size, in, out, kFlags | FFTW_UNALIGNED);
    fftw_free(in);
    fftw_free(out);
}

const RealForward64& RealForward64::get(std::size_t n) {
    static const RealForward64 p960(960);
    if (n == 960) return p960;
    unsupported("real forward f64", n);
}

void RealForward64::forward(std::span<const double> input,
                            std::span<std::complex<double>> output) const noexcept {
    auto* in = const_cast<double*>(input.data());
    auto* out = reinterpret_cast<fftw_complex*>(output.data());
    auto plan = static_cast<fftw_plan>(aligned_d(in) && aligned_d(out) ? aligned_plan_
                                                                        : unaligned_plan_);
    fftw_execute_dft_r2c(plan, in, out);
}

// Meant to run before time-critical threads start, since the first get() of each type does the
// slow work.
void prepare() {
    RealForward32::get(960);
    RealForward32::get(1920);
    RealInverse32::get(960);
    RealForward64::get(960);
}

}  // namespace velmo_core::fft
