// DFN3 signal routines: the analysis window, the ERB band layout and the
// ERB-band mask, for 48 kHz audio in 960-point frames with a 480-sample hop.
//
// A Dfn3SignalState is built once per engine (it computes the window and
// the band widths, which allocates nothing but is not free); its transforms
// are the project's shared FFT plans. apply_erb_mask is realtime code.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <span>

#include "velmo/realtime.hpp"
#include "velmo_core/fft.hpp"

namespace velmo_dfn3 {

inline constexpr std::size_t kSampleRate = 48000;
inline constexpr std::size_t kFftSize = 960;
inline constexpr std::size_t kHop = 480;
inline constexpr std::size_t kBins = kFftSize / 2 + 1;  // 481, 50 Hz apart
inline constexpr std::size_t kNbErb = 32;
inline constexpr std::size_t kNbDf = 96;
inline constexpr std::size_t kDfOrder = 5;
inline constexpr std::size_t kMinBinsPerBand = 2;

using Spectrum = std::array<std::complex<float>, kBins>;

// ERB band widths in bins for the layout above: 32 consecutive bands from
// bin 0 covering all 481 bins, each at least 2 bins wide.
std::array<std::size_t, kNbErb> erb_band_widths();

class Dfn3SignalState {
public:
    Dfn3SignalState();

    // Vorbis window; w[n]^2 + w[n + 480]^2 = 1.
    std::array<float, kFftSize> window{};
    // Analysis scale that makes the unnormalised inverse give back the
    // windowed frame: 1 / (960^2 / (2 * 480)) = 1/960.
    float wnorm = 1.0f / 960.0f;
    std::array<std::size_t, kNbErb> erb_widths{};
    const velmo_core::fft::RealForward32* forward = nullptr;
    const velmo_core::fft::RealInverse32* inverse = nullptr;

    // Multiplies every bin of band b by gains[b].
    VELMO_REALTIME void apply_erb_mask(std::span<std::complex<float>, kBins> spectrum,
                                       std::span<const float, kNbErb> gains) const noexcept;
};

}  // namespace velmo_dfn3
