/*
 * Turns each 480-sample hop into features that compare its energy with that of earlier hops.
 * compute() windows the previous and current hop into one frame, transforms it, sums the bins into
 * bands plus a total, and takes log ratios against two weighted sums over history_. The new
 * energies enter history_ only afterwards, so a hop is never compared with itself. history_ and
 * pos_ carry over between calls until reset(); the NearCues is kept by pointer and must outlive
 * this object.
 */
#include "velmo_core/near_cue.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "velmo/fatal.hpp"
#include "velmo_core/fft.hpp"

namespace velmo_core {
namespace {
constexpr std::size_t kN = 960;
// A real transform of 960 samples has 960 / 2 + 1 = 481 distinct bins.
constexpr std::size_t kBins = 481;
constexpr std::size_t kHalf = 480;
}  // namespace

NearCueState::NearCueState(const NearCues& cues)
    : cues_(&cues),
      fft_(&fft::RealForward64::get(kN)),
      bands_(cues.band_widths.size()),
      taps_(cues.level_kernel.size()) {
    // The reader checks all of this for models from files; a hand-built
    // NearCues that breaks it would index past the spectrum or the history.
    std::size_t covered = 0;
    for (auto w : cues.band_widths) covered += w;
    if (bands_ == 0 || covered != kBins || taps_ == 0 || cues.tail_kernel.size() != taps_)
        velmo::fatal("near-cue parameters out of shape");
    // Square root of a periodic Hann window: 0 at i = 0, about 0.707 at 240 and 1 at 480. The
    // squares of two points 480 apart add up to 1.
    window_.resize(kN);
    for (std::size_t i = 0; i < kN; ++i)
        window_[i] =
            std::sqrt(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                           static_cast<double>(kN)));
    frame_.assign(kN, 0.0);
    spectrum_.assign(kBins, {0.0, 0.0});
    // The extra slot after the bands holds the energy of the whole spectrum.
    energies_.assign(bands_ + 1, 0.0);
    history_.assign(taps_ * (bands_ + 1), 0.0);
    level_.assign(bands_ + 1, 0.0);
    tail_.assign(bands_ + 1, 0.0);
    features_.assign(2 * bands_ + 2, 0.0f);
}

void NearCueState::reset() {
    std::fill(history_.begin(), history_.end(), 0.0);
    pos_ = 0;
}

void NearCueState::compute(std::span<const float> prev, std::span<const float> cur) {
    const NearCues& c = *cues_;
    const double floor = static_cast<double>(c.floor);
    const double clamp = static_cast<double>(c.clamp);
    const std::size_t row_len = bands_ + 1;

    for (std::size_t i = 0; i < kHalf; ++i) {
        frame_[i] = static_cast<double>(prev[i]) * window_[i];
        frame_[kHalf + i] = static_cast<double>(cur[i]) * window_[kHalf + i];
    }
    fft_->forward(frame_, spectrum_);

    // The reader guarantees the widths add up to exactly 481 bins.
    double total = 0.0;
    std::size_t bin = 0;
    for (std::size_t b = 0; b < bands_; ++b) {
        double e = 0.0;
        const std::size_t end = bin + c.band_widths[b];
        for (; bin < end; ++bin)
            e += spectrum_[bin].real() * spectrum_[bin].real() +
                 spectrum_[bin].imag() * spectrum_[bin].imag();
        // total adds up the raw energies, so the floor enters the last slot once instead of once
        // per band.
        energies_[b] = e + floor;
        total += e;
    }
    energies_[bands_] = total + floor;

    std::fill(level_.begin(), level_.end(), 0.0);
    std::fill(tail_.begin(), tail_.end(), 0.0);
    for (std::size_t p = 0; p < taps_; ++p) {
        // pos_ is the next row to write and so the oldest one; p = 0 picks the newest. With taps_
        // = 4 and pos_ = 1, p = 0..3 reads rows 0, 3, 2, 1. Adding taps_ first keeps the unsigned
        // subtraction from wrapping.
        const std::size_t row = (pos_ + taps_ - 1 - p) % taps_;
        const double* h = history_.data() + row * row_len;
        const double lk = static_cast<double>(c.level_kernel[p]);
        const double tk = static_cast<double>(c.tail_kernel[p]);
        for (std::size_t j = 0; j < row_len; ++j) {
            level_[j] += lk * h[j];
            tail_[j] += tk * h[j];
        }
    }

    // The first row_len features compare with level_, the next row_len with tail_. After a reset
    // both sums are zero, so the ratio is taken against the floor alone.
    for (std::size_t j = 0; j < row_len; ++j) {
        const double e = std::log(energies_[j]);
        features_[j] =
            static_cast<float>(std::clamp(e - std::log(level_[j] + floor), -clamp, clamp));
        features_[row_len + j] =
            static_cast<float>(std::clamp(e - std::log(tail_[j] + floor), -clamp, clamp));
    }

    // A non-finite energy (from a NaN or infinite input sample) is stored as
    // an empty row; kept, it would poison the sums for the next T frames.
    double* dst = history_.data() + pos_ * row_len;
    for (std::size_t j = 0; j < row_len; ++j)
        dst[j] = std::isfinite(energies_[j]) ? energies_[j] : 0.0;
    pos_ = (pos_ + 1) % taps_;
}

}  // namespace velmo_core
