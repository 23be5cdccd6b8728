/*
 * Runs audio through the engine at a device's sample rate. If that is already Bridge::kEngineRate,
 * Pipeline::process calls the engine directly; otherwise a Bridge gathers input into whole chunks,
 * resamples them with down_, runs the engine, resamples back with up_ and queues the result for
 * output. with_channels sets up engine, model and bridge beforehand. After that, changes to
 * enabled and strength arrive through Shared, and process picks them up at the start of a block.
 */
#include "velmo_system/pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "velmo_core/voice_mask.hpp"

namespace velmo_system {
namespace {

// The engine's largest block: one 48 kHz chunk must fit it.
constexpr std::size_t kMaxEngineFrames = velmo_core::Interleaved::CHUNK;

float clamp_strength(float s) noexcept {
    if (std::isnan(s)) return 0.0f;
    return std::clamp(s, 0.0f, 1.0f);
}

// Counted in samples, not frames. For 147-frame device chunks in stereo: (147 * 4 + 16384) * 2 =
// 33944.
std::size_t queue_room(const Resampler& down, const Resampler& up, std::size_t channels) {
    return (std::max(up.output_frames(), down.input_frames()) * 4 + 16384) * channels;
}

}  // namespace

// down_ and up_ must be declared before the queues and buffers: their sizes are read from these
// members, since the parameters have been moved from by then.
Bridge::Bridge(Resampler down, Resampler up, std::size_t channels)
    : down_(std::move(down)),
      up_(std::move(up)),
      fifo_in_(queue_room(down_, up_, channels)),
      fifo_mid_(queue_room(down_, up_, channels)),
      fifo_out_(queue_room(down_, up_, channels)),
      down_in_(down_.input_frames() * channels, 0.0f),
      down_out_(down_.output_frames() * channels, 0.0f),
      engine_out_(down_.output_frames() * channels, 0.0f),
      up_in_(up_.input_frames() * channels, 0.0f),
      up_out_(up_.output_frames() * channels, 0.0f),
      channels_(channels),
      latency_(0) {
    // Enough silence up front that the output queue never runs dry between
    // the bursts in which whole chunks complete.
    fifo_out_.push_zeros((up_.output_frames() + down_.input_frames()) * channels);
}

// rate / 300 asks for chunks of about 3.3 ms. Between 44100 and 48000 Hz that is 147 device frames
// and 160 engine frames; up is then asked for 160 frames, so both directions use matching chunks.
velmo::Result<Bridge, Error> Bridge::create(std::uint32_t rate, std::size_t channels) {
    auto down = Resampler::create(rate, kEngineRate, rate / 300, channels);
    if (!down) {
        return velmo::Err(Error::message("resampler " + std::to_string(rate) + " -> " +
                                         std::to_string(kEngineRate) + ": " + down.error()));
    }
    auto up = Resampler::create(kEngineRate, rate, down->output_frames(), channels);
    if (!up) {
        return velmo::Err(Error::message("resampler " + std::to_string(kEngineRate) + " -> " +
                                         std::to_string(rate) + ": " + up.error()));
    }
    // Rates with few common factors make long chunks: 11025 to 48000 Hz reduces to 147:640, so a
    // single chunk already has 640 engine frames.
    if (down->output_frames() > kMaxEngineFrames) {
        return velmo::Err(
            Error::message("unsupported device rate " + std::to_string(rate) + " Hz"));
    }
    // The delay of down is in engine frames and is converted to device frames, rounded down. With
    // 44100 and 48000 Hz, 80 becomes 73, and the latency is 147 + 147 + 73 + 73 = 440 frames,
    // about 10 ms.
    const std::size_t down_delay_device = static_cast<std::size_t>(
        static_cast<std::uint64_t>(down->output_delay()) * rate / kEngineRate);
    Bridge bridge(std::move(*down), std::move(*up), channels);
    bridge.latency_ = bridge.up_.output_frames() + bridge.down_.input_frames() +
                      bridge.up_.output_delay() + down_delay_device;
    return bridge;
}

// Input may have any length: what does not fill a chunk waits in fifo_in_ for the next call. A
// step that fails is replaced with silence of the same length, so the queues stay in balance and
// the latency does not shift.
void Bridge::process(velmo_core::Interleaved& engine, std::span<const float> input,
                     std::span<float> output) noexcept {
    // Queues were sized for several chunks; push grows them only if a
    // caller ever hands far larger blocks than the contract allows.
    if (input.size() <= fifo_in_.free()) {
        fifo_in_.try_push(input);
    } else {
        velmo::rt::AllowAllocScope grow;
        fifo_in_.push(input);
    }
    while (fifo_in_.size() >= down_in_.size()) {
        fifo_in_.pop(down_in_);
        if (!resample(down_, channels_, down_in_, down_out_)) {
            std::fill(down_out_.begin(), down_out_.end(), 0.0f);
        }
        if (!engine.process(down_out_, engine_out_, down_.output_frames())) {
            std::fill(engine_out_.begin(), engine_out_.end(), 0.0f);
        }
        if (engine_out_.size() <= fifo_mid_.free()) {
            fifo_mid_.try_push(engine_out_);
        } else {
            velmo::rt::AllowAllocScope grow;
            fifo_mid_.push(engine_out_);
        }
        // up_ takes in as many frames as down_ gives out, so an engine block normally leaves this
        // queue at once as one chunk.
        while (fifo_mid_.size() >= up_in_.size()) {
            fifo_mid_.pop(up_in_);
            if (!resample(up_, channels_, up_in_, up_out_)) {
                std::fill(up_out_.begin(), up_out_.end(), 0.0f);
            }
            if (up_out_.size() <= fifo_out_.free()) {
                fifo_out_.try_push(up_out_);
            } else {
                velmo::rt::AllowAllocScope grow;
                fifo_out_.push(up_out_);
            }
        }
    }
    const std::size_t got = fifo_out_.pop(output);
    // If the queue holds too little, the rest of the block is silence, not old samples.
    std::fill(output.begin() + static_cast<std::ptrdiff_t>(got), output.end(), 0.0f);
}

Pipeline::Pipeline(std::size_t channels, std::uint32_t rate, std::shared_ptr<Shared> shared)
    : engine_(channels), shared_(std::move(shared)), channels_(channels), rate_(rate) {}

// Mode 2 needs a model, so without one an enabled pipeline runs in mode 1.
velmo_core::Mode Pipeline::wanted_mode(bool enabled) const noexcept {
    if (!enabled) return velmo_core::Mode{0};
    return has_model_ ? velmo_core::Mode{2} : velmo_core::Mode{1};
}

// Everything that can fail happens here, so process has no error to return. A model that does not
// parse fails the whole creation; only a missing model leads to mode 1.
velmo::Result<std::unique_ptr<Pipeline>, Error> Pipeline::with_channels(
    std::uint32_t rate, std::size_t channels, const std::optional<std::vector<std::uint8_t>>& model,
    std::shared_ptr<Shared> shared) {
    std::unique_ptr<Pipeline> p(new Pipeline(channels, rate, std::move(shared)));
    if (model) {
        auto parsed = velmo_core::VoiceMaskModel::from_bytes(*model);
        if (!parsed) {
            return velmo::Err(Error::message("model: " + velmo_core::debug_string(parsed.error())));
        }
        // set_model rebuilds by itself when the engine already runs mode 2.
        p->engine_.set_model(std::move(*parsed));
        p->has_model_ = true;
    }
    const bool enabled = p->shared_->enabled.load(std::memory_order_relaxed);
    const float strength = p->shared_->strength.load(std::memory_order_relaxed);
    p->engine_.set_mode(p->wanted_mode(enabled));
    p->engine_.set_strength(clamp_strength(strength));
    if (rate != Bridge::kEngineRate) {
        auto bridge = Bridge::create(rate, channels);
        if (!bridge) return velmo::Err(std::move(bridge).error());
        p->bridge_.emplace(std::move(*bridge));
    }
    // The unclamped strength is kept, because process compares it with the equally unclamped
    // shared value; otherwise a value of 1.5 would look changed on each block.
    p->last_strength_ = strength;
    p->last_enabled_ = enabled;
    p->load = 0.0f;
    return p;
}

void Pipeline::process(std::span<const float> input, std::span<float> output) noexcept {
    // Relaxed loads: each value stands alone and is written by one side.
    const bool enabled = shared_->enabled.load(std::memory_order_relaxed);
    if (enabled != last_enabled_) {
        last_enabled_ = enabled;
        // The processing switch is the one place the IO thread may build
        // processors (the engine's crossfade).
        velmo::rt::AllowAllocScope rebuild;
        engine_.set_mode(wanted_mode(enabled));
    }
    const float strength = shared_->strength.load(std::memory_order_relaxed);
    // A NaN never equals itself, so it is re-applied every time (as 0).
    if (!(strength == last_strength_)) {
        last_strength_ = strength;
        engine_.set_strength(clamp_strength(strength));
    }
    // Whole frames only: with two channels, spans of 9 and 8 samples give 4 frames.
    const std::size_t n = std::min(input.size(), output.size()) / channels_;
    if (!bridge_) {
        if (!engine_.process(input, output, n)) std::fill(output.begin(), output.end(), 0.0f);
        return;
    }
    bridge_->process(engine_, input.first(n * channels_), output.first(n * channels_));
}

}  // namespace velmo_system
