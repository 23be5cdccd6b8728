#include "velmo_dfn3/signal.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace velmo_dfn3 {
namespace {

// ERB scale: ERB(f) = 9.265 * ln(1 + f / (24.7 * 9.265)).
double freq_to_erb(double f) {
    return 9.265 * std::log1p(f / (24.7 * 9.265));
}
double erb_to_freq(double e) {
    return 24.7 * 9.265 * std::expm1(e / 9.265);
}

}  // namespace

std::array<std::size_t, kNbErb> erb_band_widths() {
    std::array<std::size_t, kNbErb> widths{};
    const double bin_hz = static_cast<double>(kSampleRate) / static_cast<double>(kFftSize);
    const double step = freq_to_erb(static_cast<double>(kSampleRate) / 2.0) / double(kNbErb);
    // Bins handed out so far. A band narrower than the minimum borrows from
    // the bands after it, so this can run ahead of the edges for a while;
    // each band takes what is left up to its edge, and at least the minimum.
    std::size_t taken = 0;
    for (std::size_t i = 1; i <= kNbErb; ++i) {
        const double f = erb_to_freq(double(i) * step);
        // std::round takes halves away from zero.
        const auto edge = static_cast<std::size_t>(std::round(f / bin_hz));
        const std::size_t width = std::max(edge > taken ? edge - taken : 0, kMinBinsPerBand);
        widths[i - 1] = width;
        taken += width;
    }
    // The last edge is bin 480 itself, which no band has counted yet.
    widths[kNbErb - 1] += 1;
    std::size_t sum = 0;
    for (std::size_t w : widths) sum += w;
    if (sum > kBins) widths[kNbErb - 1] -= sum - kBins;
    return widths;
}

Dfn3SignalState::Dfn3SignalState()
    : erb_widths(erb_band_widths()),
      forward(&velmo_core::fft::RealForward32::get(kFftSize)),
      inverse(&velmo_core::fft::RealInverse32::get(kFftSize)) {
    for (std::size_t n = 0; n < kFftSize; ++n) {
        const double s = std::sin(std::numbers::pi * (double(n) + 0.5) / double(kFftSize));
        window[n] = static_cast<float>(std::sin(std::numbers::pi / 2.0 * s * s));
    }
}

void Dfn3SignalState::apply_erb_mask(std::span<std::complex<float>, kBins> spectrum,
                                     std::span<const float, kNbErb> gains) const noexcept {
    std::size_t bin = 0;
    for (std::size_t b = 0; b < kNbErb; ++b) {
        for (std::size_t k = 0; k < erb_widths[b]; ++k, ++bin) spectrum[bin] *= gains[b];
    }
}

}  // namespace velmo_dfn3
