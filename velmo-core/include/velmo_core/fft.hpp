// The project's FFT: unnormalised real transforms at the sizes the signal
// code uses, over FFTW.
//
// Plans are made once per size and process, on first use of that size, under
// FFTW's planner lock; call prepare() at start-up (off any audio thread) to
// make them all up front. After that, get() and every transform are
// lock-free and allocation-free and may run on audio threads, any number at
// once: each call brings its own input, output and scratch buffers.
//
// Supported sizes: real forward 960 and 1920 (f32), inverse 960 (f32),
// real forward 960 (f64). A spectrum of an n-point real signal has n/2 + 1
// bins. Buffers may have any alignment; 16-byte aligned ones take the faster
// plan.
#pragma once

#include <complex>
#include <cstddef>
#include <span>

#include "velmo/realtime.hpp"

namespace velmo_core::fft {

// Real forward transform in single precision.
class RealForward32 {
public:
    // n must be 960 or 1920; anything else is a fatal programming error.
    static const RealForward32& get(std::size_t n);
    std::size_t size() const noexcept { return n_; }
    // input: n samples (left unchanged); output: n/2 + 1 bins.
    VELMO_REALTIME void forward(std::span<const float> input,
                                std::span<std::complex<float>> output) const noexcept;

private:
    explicit RealForward32(std::size_t n);
    std::size_t n_;
    void* aligned_plan_;
    void* unaligned_plan_;
};

// Complex-to-real inverse in single precision (unnormalised: a forward then
// an inverse scales by n).
class RealInverse32 {
public:
    // n must be 960.
    static const RealInverse32& get(std::size_t n);
    std::size_t size() const noexcept { return n_; }
    // input: n/2 + 1 bins (left unchanged); scratch: n/2 + 1 bins that the
    // transform may overwrite; output: n samples.
    VELMO_REALTIME void inverse(std::span<const std::complex<float>> input,
                                std::span<std::complex<float>> scratch,
                                std::span<float> output) const noexcept;

private:
    explicit RealInverse32(std::size_t n);
    std::size_t n_;
    void* aligned_plan_;
    void* unaligned_plan_;
};

// Real forward transform in double precision.
class RealForward64 {
public:
    // n must be 960.
    static const RealForward64& get(std::size_t n);
    std::size_t size() const noexcept { return n_; }
    VELMO_REALTIME void forward(std::span<const double> input,
                                std::span<std::complex<double>> output) const noexcept;

private:
    explicit RealForward64(std::size_t n);
    std::size_t n_;
    void* aligned_plan_;
    void* unaligned_plan_;
};

// Makes every plan now.
void prepare();

}  // namespace velmo_core::fft
