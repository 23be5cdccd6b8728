// Dfn3Processor: a HopEngine behind the frame-processor interface.
//
// It keeps a dry delay line as long as the engine's latency. The first
// engine failure (a hop that returns an error or writes a sample that is
// not finite, or a reset) is recorded in the shared health byte
// and from then on the processor never calls its engine again: it outputs
// the input delayed by exactly the engine's latency, with voice 0, for the
// rest of its life, so the audio keeps flowing with the delay its
// FrameAdapter expects. Errors are dropped; the health byte is the only
// report.
//
// Health byte: 0 healthy, 1 a hop failed, 3 a reset failed. It leaves 0 only
// by a compare-and-swap from 0 (the first fault is the one recorded) and
// never returns to 0. Any value other than 0 counts as faulted. The byte is
// shared with the owner of the slot, which reads it from another thread.
//
// Owned by one FrameAdapter; process_frame is realtime code and allocates
// nothing (beyond what a failing engine does on its error path).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "velmo_core/processor.hpp"
#include "velmo_dfn3/hop_engine.hpp"

namespace velmo_dfn3 {

using HealthByte = std::shared_ptr<std::atomic<std::uint8_t>>;

inline constexpr std::uint8_t kHealthy = 0;
inline constexpr std::uint8_t kHopFailed = 1;
inline constexpr std::uint8_t kResetFailed = 3;

inline HealthByte make_health_byte() {
    return std::make_shared<std::atomic<std::uint8_t>>(0);
}

class Dfn3Processor final : public velmo_core::Processor {
public:
    Dfn3Processor(std::unique_ptr<HopEngine> engine, HealthByte health);

    VELMO_REALTIME float process_frame(std::span<const float, velmo_core::FRAME> input,
                                       std::span<float, velmo_core::FRAME> output) override;
    void reset() override;
    std::size_t latency_samples() const override { return latency_; }
    const char* name() const override { return "dfn3"; }

    const HealthByte& health() const noexcept { return health_; }

private:
    std::vector<float> delay_;  // latency + 480 samples
    std::unique_ptr<HopEngine> engine_;
    HealthByte health_;
    std::size_t latency_;
};

}  // namespace velmo_dfn3
