// The system-audio filter's processing chain.
//
// Pipeline owns the two-channel Interleaved engine (48 kHz, 480-sample
// frames) and, when the device does not run at 48000 Hz, a Bridge that
// resamples the device stream to 48 kHz and back. The realtime callback
// calls process() once per stereo chunk of at most 4096 frames; each call
// applies the strength and processing switch read from Shared.
//
// Threads: built on the service's supervisor thread, then owned by the IO
// thread. process() never locks and allocates nothing in steady state; the
// one exception is the engine's crossfade when the processing switch
// changes, which builds the new processors on the IO thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "velmo/realtime.hpp"
#include "velmo/result.hpp"
#include "velmo_core/interleaved.hpp"
#include "velmo_system/error.hpp"
#include "velmo_system/resampler.hpp"
#include "velmo_system/shared.hpp"

namespace velmo_system {

// Device rate <-> 48 kHz around the engine, with fixed chunks and queues.
class Bridge {
public:
    static constexpr std::uint32_t kEngineRate = 48000;

    // Fails for a rate no resampler can serve (0 Hz among them) or whose
    // 48 kHz chunk would exceed the engine's largest block.
    static velmo::Result<Bridge, Error> create(std::uint32_t rate, std::size_t channels);

    // Added delay in device frames: the queue start-up and both resamplers.
    std::size_t latency() const noexcept { return latency_; }
    std::size_t channels() const noexcept { return channels_; }
    const Resampler& down() const noexcept { return down_; }
    const Resampler& up() const noexcept { return up_; }

    // Runs frames * channels interleaved samples through down, the engine and
    // up; fills all of output (zeros while the queue is short).
    VELMO_REALTIME void process(velmo_core::Interleaved& engine, std::span<const float> input,
                                std::span<float> output) noexcept;

private:
    Bridge(Resampler down, Resampler up, std::size_t channels);

    Resampler down_;
    Resampler up_;
    SampleQueue fifo_in_;
    SampleQueue fifo_mid_;
    SampleQueue fifo_out_;
    std::vector<float> down_in_;
    std::vector<float> down_out_;
    std::vector<float> engine_out_;
    std::vector<float> up_in_;
    std::vector<float> up_out_;
    std::size_t channels_;
    std::size_t latency_;
};

class Pipeline {
public:
    // rate: the device rate in Hz. model: the voice-mask model file's bytes,
    // parsed here ("model: <error>" when it does not parse).
    static velmo::Result<std::unique_ptr<Pipeline>, Error> with_channels(
        std::uint32_t rate, std::size_t channels,
        const std::optional<std::vector<std::uint8_t>>& model, std::shared_ptr<Shared> shared);

    // input and output: 2 * n interleaved samples, n at most 4096.
    VELMO_REALTIME void process(std::span<const float> input, std::span<float> output) noexcept;

    std::uint32_t rate() const noexcept { return rate_; }
    std::size_t channels() const noexcept { return channels_; }
    const Bridge* bridge() const noexcept { return bridge_ ? &*bridge_ : nullptr; }
    velmo_core::Interleaved& engine() noexcept { return engine_; }
    const velmo_core::Interleaved& engine() const noexcept { return engine_; }
    const std::shared_ptr<Shared>& shared() const noexcept { return shared_; }

    // Moving average of processing time over block time, kept by the
    // realtime callback.
    float load = 0.0f;

private:
    Pipeline(std::size_t channels, std::uint32_t rate, std::shared_ptr<Shared> shared);
    VELMO_REALTIME velmo_core::Mode wanted_mode(bool enabled) const noexcept;

    velmo_core::Interleaved engine_;
    std::optional<Bridge> bridge_;
    std::shared_ptr<Shared> shared_;
    std::size_t channels_;
    std::uint32_t rate_;
    bool has_model_ = false;
    float last_strength_ = 1.0f;
    bool last_enabled_ = true;
};

}  // namespace velmo_system
