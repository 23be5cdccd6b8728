// Near-talker cues: per band and for the whole spectrum, how far this frame's
// energy stands above or below two weighted averages of its recent past.
//
// NearCues holds the model's read-only parameters; NearCueState the running
// history inside one VoiceMask. The state also supplies the double-precision
// spectrum from which the voice-mask features are taken when cues are on.
// Construction allocates; compute and reset run on the audio thread and
// neither allocate nor lock. All maths in double precision.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "velmo/realtime.hpp"

namespace velmo_core {

namespace fft {
class RealForward64;
}

struct NearCues {
    std::vector<std::uint32_t> band_widths;  // B entries, each >= 1, summing to 481
    std::vector<float> level_kernel;         // T, finite, >= 0; entry p weighs p + 1 frames ago
    std::vector<float> tail_kernel;          // T
    std::vector<float> norm_weight;          // 2B + 2 ("cue_norm")
    std::vector<float> norm_bias;            // 2B + 2
    float clamp = 1.0f;                      // bound of every feature, > 0
    float floor = 1.0f;                      // energy floor, > 0
};

class NearCueState {
public:
    explicit NearCueState(const NearCues& cues);

    // One frame: prev and cur are the previous and current 480 input
    // samples. Leaves features() and spectrum() for this frame.
    VELMO_REALTIME void compute(std::span<const float> prev, std::span<const float> cur);
    // Zeroes the history and starts it over.
    VELMO_REALTIME void reset();

    // 2B + 2 values: B + 1 level ratios, then B + 1 tail ratios.
    std::span<const float> features() const { return features_; }
    // 481 bins of the windowed frame.
    std::span<const std::complex<double>> spectrum() const { return spectrum_; }
    std::span<const double> energies() const { return energies_; }

private:
    const NearCues* cues_;
    const fft::RealForward64* fft_;
    std::size_t bands_;  // B
    std::size_t taps_;   // T
    std::vector<double> window_;
    std::vector<double> frame_;
    std::vector<std::complex<double>> spectrum_;
    std::vector<double> energies_;  // B + 1
    std::vector<double> history_;   // T rows of B + 1
    std::size_t pos_ = 0;
    std::vector<double> level_;
    std::vector<double> tail_;
    std::vector<float> features_;
};

}  // namespace velmo_core
