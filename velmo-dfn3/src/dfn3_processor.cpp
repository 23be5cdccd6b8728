#include "velmo_dfn3/dfn3_processor.hpp"

#include <algorithm>
#include <cmath>

namespace velmo_dfn3 {
namespace {

using velmo_core::FRAME;

// The engine reports -15 dB for a hop with no voice; the voice value spans
// 50 dB above that.
constexpr float kLsnrFloor = 15.0f;
constexpr float kLsnrSpan = 50.0f;

void mark_faulted(std::atomic<std::uint8_t>& health, std::uint8_t value) noexcept {
    std::uint8_t expected = kHealthy;
    // Relaxed is enough: the byte carries no other data with it, and the
    // reader only needs to see the value eventually.
    health.compare_exchange_strong(expected, value, std::memory_order_relaxed);
}

bool all_finite(std::span<const float> x) noexcept {
    for (float v : x)
        if (!std::isfinite(v)) return false;
    return true;
}

}  // namespace

Dfn3Processor::Dfn3Processor(std::unique_ptr<HopEngine> engine, HealthByte health)
    : engine_(std::move(engine)), health_(std::move(health)), latency_(engine_->latency_samples()) {
    delay_.assign(latency_ + FRAME, 0.0f);
}

float Dfn3Processor::process_frame(std::span<const float, FRAME> input,
                                   std::span<float, FRAME> output) {
    std::copy(input.begin(), input.end(), delay_.begin() + static_cast<std::ptrdiff_t>(latency_));
    float voice = 0.0f;
    if (health_->load(std::memory_order_relaxed) == kHealthy) {
        auto lsnr = engine_->process_hop(input, output);
        // A hop that produced NaN or infinity has failed as surely as one
        // that returned an error: the engine's state cannot be trusted.
        if (lsnr && all_finite(output)) {
            voice = *lsnr + kLsnrFloor;
        } else {
            mark_faulted(*health_, kHopFailed);
        }
    }
    if (health_->load(std::memory_order_relaxed) != kHealthy) {
        std::copy_n(delay_.begin(), FRAME, output.begin());
        voice = 0.0f;
    }
    std::copy(delay_.begin() + FRAME, delay_.end(), delay_.begin());
    // A NaN estimate says nothing about a voice; fmin/fmax would let it pass.
    if (!(voice > 0.0f)) return 0.0f;
    return std::min(voice / kLsnrSpan, 1.0f);
}

void Dfn3Processor::reset() {
    std::fill(delay_.begin(), delay_.end(), 0.0f);
    if (!engine_->reset()) mark_faulted(*health_, kResetFailed);
}

}  // namespace velmo_dfn3
