// Short-time Fourier transform of the hop engine: 960-point Vorbis-windowed
// frames every 480 samples, and the feature-normalisation states that run
// along with it.
//
// Owned by one Dfn3 and used only by the thread that runs it. analysis and
// synthesis are realtime code: no allocation, no locks. With the analysis
// scale 1/960, synthesis of an unchanged spectrum gives back the input 480
// samples late (the window satisfies w[n]^2 + w[n + 480]^2 = 1).
#pragma once

#include <array>
#include <complex>
#include <span>

#include "velmo/realtime.hpp"
#include "velmo_dfn3/signal.hpp"

namespace velmo_dfn3 {

class Stft {
public:
    explicit Stft(const Dfn3SignalState& signal);

    // spectrum = scaled transform of (previous hop, input), both windowed.
    VELMO_REALTIME void analysis(std::span<const float, kHop> input,
                                 std::span<std::complex<float>, kBins> spectrum) noexcept;
    // Inverse transform, window, overlap-add with the previous hop's tail.
    // The imaginary parts of bins 0 and 480 are ignored.
    VELMO_REALTIME void synthesis(std::span<const std::complex<float>, kBins> spectrum,
                                  std::span<float, kHop> output) noexcept;

    // Back to the state after construction: memories zero, norms at their
    // starting values.
    void reset() noexcept;

    std::array<float, kFftSize> window{};
    std::array<float, kHop> analysis_mem{};
    std::array<float, kHop> synthesis_mem{};
    alignas(16) std::array<std::complex<float>, kBins> inv_scratch{};
    alignas(16) std::array<float, kFftSize> frame_buf{};
    std::array<float, kNbErb> erb_norm{};
    std::array<float, kNbDf> unit_norm{};
    const velmo_core::fft::RealForward32* forward;
    const velmo_core::fft::RealInverse32* inverse;
    float wnorm;
};

}  // namespace velmo_dfn3
