#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "velmo_system/mic_selftest.hpp"

namespace velmo_system::mic {
namespace {

constexpr std::size_t kWindow = 512;
constexpr std::size_t kWindowStep = 256;
constexpr std::size_t kSearchSpan = 48000;

// a - b, or 0 when b is larger: the lengths here may be shorter than the
// offsets taken from them.
std::size_t floor_sub(std::size_t a, std::size_t b) noexcept {
    return a > b ? a - b : 0;
}

std::size_t saturating_add(std::size_t a, std::size_t b) noexcept {
    return b > std::numeric_limits<std::size_t>::max() - a ? std::numeric_limits<std::size_t>::max()
                                                           : a + b;
}

double energy(std::span<const float> x) noexcept {
    double sum = 0.0;
    for (float v : x) sum += static_cast<double>(v) * static_cast<double>(v);
    return sum;
}

// Start of the loudest window of `a` among those at start + 256 j below the
// bound; the last of equally loud windows wins. None when none is above 0.
std::optional<std::size_t> loudest_window(std::span<const float> a, std::size_t start) {
    const std::size_t bound =
        std::min(floor_sub(a.size(), kWindow), saturating_add(start, kSearchSpan));
    std::optional<std::size_t> best;
    double best_energy = 0.0;
    for (std::size_t w = start; w < bound; w = saturating_add(w, kWindowStep)) {
        const double e = energy(a.subspan(w, kWindow));
        if (!best || e >= best_energy) {
            best = w;
            best_energy = e;
        }
    }
    if (!best || !(best_energy > 0.0)) return std::nullopt;
    return best;
}

// The lag in 0..max_lag at which `b` matches a's window at w best; the
// smaller lag on equal residuals. None when b is too short at every lag.
std::optional<std::size_t> best_lag(std::span<const float> a, std::span<const float> b,
                                    std::size_t w, std::size_t max_lag) {
    std::optional<std::size_t> best;
    double best_residual = 0.0;
    const std::span<const float> window = a.subspan(w, kWindow);
    for (std::size_t lag = 0; lag <= max_lag; ++lag) {
        const std::size_t at = saturating_add(w, lag);
        if (saturating_add(at, kWindow) > b.size()) break;
        double residual = 0.0;
        for (std::size_t k = 0; k < kWindow; ++k) {
            const double d = static_cast<double>(window[k]) - static_cast<double>(b[at + k]);
            residual += d * d;
        }
        if (!best || residual < best_residual) {
            best = lag;
            best_residual = residual;
        }
        if (lag == max_lag) break;
    }
    return best;
}

}  // namespace

std::optional<Comparison> compare(std::span<const float> reference, std::span<const float> recorded,
                                  std::size_t start, std::size_t max_lag) {
    const auto w = loudest_window(reference, start);
    if (!w) return std::nullopt;
    const auto lag = best_lag(reference, recorded, *w, max_lag);
    if (!lag) return std::nullopt;

    const std::size_t n = std::min(floor_sub(reference.size(), start),
                                   floor_sub(recorded.size(), saturating_add(start, *lag)));
    double ref_energy = 0.0;
    double residual = 0.0;
    std::size_t identical = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const float a = reference[start + k];
        const float b = recorded[start + *lag + k];
        const double d = static_cast<double>(b) - static_cast<double>(a);
        ref_energy += static_cast<double>(a) * static_cast<double>(a);
        residual += d * d;
        if (std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b)) ++identical;
    }
    if (n == 0 || !(ref_energy > 0.0)) return std::nullopt;
    Comparison c;
    c.lag = *lag;
    c.residual_db = residual == 0.0 ? -std::numeric_limits<double>::infinity()
                                    : 10.0 * std::log10(residual / ref_energy);
    c.exact_share = static_cast<double>(identical) / static_cast<double>(n);
    c.compared = n;
    return c;
}

}  // namespace velmo_system::mic
