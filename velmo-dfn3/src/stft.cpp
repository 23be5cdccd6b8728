/*
 * Cuts the signal into frames of two hops that overlap by half, and joins processed spectra back
 * into hops. analysis_mem carries the previous input hop and synthesis_mem the unfinished half of
 * the last output frame, so calls must follow stream order. The output runs one hop behind the
 * input.
 */
#include "velmo_dfn3/stft.hpp"

#include <algorithm>

namespace velmo_dfn3 {

Stft::Stft(const Dfn3SignalState& signal)
    : window(signal.window), forward(signal.forward), inverse(signal.inverse), wnorm(signal.wnorm) {
    reset();
}

void Stft::reset() noexcept {
    analysis_mem.fill(0.0f);
    synthesis_mem.fill(0.0f);
    // One formula for construction and reset, so that a reset engine starts
    // bit for bit like a new one: -60 down to -90 dB, 0.001 down to 0.0001.
    for (std::size_t b = 0; b < kNbErb; ++b)
        erb_norm[b] = -60.0f + static_cast<float>(b) * -0.9677419f;
    for (std::size_t k = 0; k < kNbDf; ++k)
        unit_norm[k] = 0.001f + static_cast<float>(k) * -9.473684e-6f;
}

void Stft::analysis(std::span<const float, kHop> input,
                    std::span<std::complex<float>, kBins> spectrum) noexcept {
    for (std::size_t n = 0; n < kHop; ++n) {
        frame_buf[n] = analysis_mem[n] * window[n];
        frame_buf[kHop + n] = input[n] * window[kHop + n];
    }
    // Saved after the loop, which still needs the previous hop.
    std::copy(input.begin(), input.end(), analysis_mem.begin());
    forward->forward(frame_buf, spectrum);
    for (auto& bin : spectrum) bin = {bin.real() * wnorm, bin.imag() * wnorm};
}

void Stft::synthesis(std::span<const std::complex<float>, kBins> spectrum,
                     std::span<float, kHop> output) noexcept {
    inverse->inverse(spectrum, inv_scratch, frame_buf);
    // The squares of window[n] and window[kHop + n] sum to 1, so windowing twice leaves the
    // overlapped sum level.
    for (std::size_t n = 0; n < kFftSize; ++n) frame_buf[n] *= window[n];
    for (std::size_t n = 0; n < kHop; ++n) {
        output[n] = frame_buf[n] + synthesis_mem[n];
        synthesis_mem[n] = frame_buf[kHop + n];
    }
}

}  // namespace velmo_dfn3
