/*
 * Runs one frame adapter per channel and changes the processing mode while audio flows, by
 * crossfading from the old adapter to a new one. After a switch, a channel feeds both adapters the
 * same input, leaves the new one unheard for WARMUP samples, fades it in over FADE samples and
 * then makes it current. Adapters share one BUDGET, so both sides of a fade carry the same delay
 * and stay aligned even when their frame boundaries differ.
 */
#include "velmo_core/engine.hpp"

#include <algorithm>
#include <utility>

#include "velmo/fatal.hpp"
#include "velmo_core/voice_mask.hpp"

namespace velmo_core {
namespace {

// The voice-mask processor over the shared model.
Mode::Built make_voice_mask(std::shared_ptr<const VoiceMaskModel> model) {
    return {std::make_unique<VoiceMask>(std::move(model)), true};
}

}  // namespace

float clamp_strength(float s) noexcept {
    // Written with comparisons so that NaN falls through unchanged.
    if (s < 0.0f) return 0.0f;
    if (s > 1.0f) return 1.0f;
    return s;
}

// A mode that needs the model falls back to a pass-through marked inactive when there is none, so
// building still succeeds.
Mode::Built Mode::build(Mode mode, const std::shared_ptr<const VoiceMaskModel>& model) {
    if (mode.value == PASSTHROUGH) return {std::make_unique<Passthrough>(), false};
    if (mode.value == RNNOISE) return {std::make_unique<Rnnoise>(), true};
    if (model) return make_voice_mask(model);
    return {std::make_unique<Passthrough>(), false};
}

Channel::Channel(FrameAdapter adapter, std::size_t max_block)
    : current(std::move(adapter)), scratch(max_block, 0.0f) {}

Engine::Engine(std::size_t channel_count, std::size_t max_block_samples)
    : max_block(max_block_samples) {
    if (channel_count == 0) velmo::fatal("channel count must be positive");
    channels.reserve(channel_count);
    const float s = clamp_strength(strength);
    for (std::size_t c = 0; c < channel_count; ++c)
        channels.emplace_back(build_adapter(s), max_block);
}

FrameAdapter Engine::build_adapter(float clamped_strength) const {
    Mode::Built built = Mode::build(mode, model);
    FrameAdapter adapter(std::move(built.processor), max_block, BUDGET);
    adapter.active = built.active;
    adapter.strength = clamped_strength;
    return adapter;
}

void Engine::switch_channels() {
    // Building processors allocates; the rules allow it for a switch, even
    // on the audio thread.
    velmo::rt::AllowAllocScope allow;
    const float s = clamp_strength(strength);
    for (Channel& channel : channels) {
        FrameAdapter adapter = build_adapter(s);
        // A channel that has not run yet has no sound to fade from, so the new adapter replaces
        // the current one at once.
        if (!channel.has_run) {
            channel.current = std::move(adapter);
        } else if (!channel.pending) {
            channel.pending.emplace(std::move(adapter));
            channel.counter = 0;
        } else {
            // A fade in progress is not interrupted, and only the latest request waits: switching
            // to B, then C, then D during the fade to B drops C and keeps D.
            channel.queued.emplace(std::move(adapter));
        }
    }
}

void Engine::run_channel(Channel& channel, std::span<const float> input, std::span<float> output) {
    channel.has_run = true;
    channel.warmup = WARMUP;
    channel.current.process_inner(input, output);
    if (!channel.pending) return;
    // input is read again after output was written, so the two must not overlap; otherwise the new
    // adapter would process the old one's result.
    channel.pending->process_inner(input, std::span<float>(channel.scratch).first(input.size()));
    blend(channel, output);
}

void Engine::run_channels(std::span<const float* const> inputs, std::span<float* const> outputs,
                          std::size_t n) {
    // run_group keeps its pointer lists in stack arrays of MAX_CHANNELS entries, so more channels
    // than that are split into several groups.
    for (std::size_t c = 0; c < channels.size(); c += MAX_CHANNELS)
        run_group(c, std::min(MAX_CHANNELS, channels.size() - c), inputs, outputs, n);
}

void Engine::run_group(std::size_t first, std::size_t count, std::span<const float* const> inputs,
                       std::span<float* const> outputs, std::size_t n) {
    FrameAdapter* adapters[MAX_CHANNELS];
    const float* ins[MAX_CHANNELS];
    float* outs[MAX_CHANNELS];
    for (std::size_t k = 0; k < count; ++k) {
        Channel& channel = channels[first + k];
        channel.has_run = true;
        channel.warmup = WARMUP;
        adapters[k] = &channel.current;
    }
    FrameAdapter::process_group(std::span(adapters, count), inputs.subspan(first, count),
                                outputs.subspan(first, count), n);

    // The pending adapters (all channels switch together, so usually every
    // channel has one or none does) into each channel's scratch.
    std::size_t m = 0;
    for (std::size_t k = 0; k < count; ++k) {
        Channel& channel = channels[first + k];
        if (!channel.pending) continue;
        adapters[m] = &*channel.pending;
        ins[m] = inputs[first + k];
        outs[m] = channel.scratch.data();
        ++m;
    }
    if (m == 0) return;
    FrameAdapter::process_group(std::span(adapters, m), std::span(ins, m), std::span(outs, m), n);
    for (std::size_t k = 0; k < count; ++k) {
        Channel& channel = channels[first + k];
        if (channel.pending) blend(channel, std::span<float>(outputs[first + k], n));
    }
}

// counter is the number of samples taken from the pending adapter. With FADE at 480, the sample at
// counter WARMUP gets weight 1/480 and the one at WARMUP + 479 gets 1. The takeover waits for the
// end of the block, so the weight is capped at 1 for samples after that.
void Engine::blend(Channel& channel, std::span<float> output) {
    const std::size_t n = output.size();
    const std::span<const float> wet = std::span<const float>(channel.scratch).first(n);
    constexpr std::uint64_t kFirstBlended = WARMUP;    // weight 1/480
    constexpr std::uint64_t kWeightBase = WARMUP - 1;  // counter with weight 0
    constexpr float kFade = static_cast<float>(FADE);
    for (std::size_t t = 0; t < n; ++t) {
        if (channel.counter >= kFirstBlended) {
            const float w =
                std::min(static_cast<float>(channel.counter - kWeightBase) / kFade, 1.0f);
            output[t] = output[t] + (wet[t] - output[t]) * w;
        }
        ++channel.counter;
    }

    if (channel.counter >= WARMUP + FADE) {
        // The takeover frees the replaced adapter; allowed like the switch.
        velmo::rt::AllowAllocScope allow;
        // current must take the pending adapter before the queued one moves up. A moved-from
        // optional still counts as holding a value, so queued is emptied explicitly; otherwise the
        // next takeover would install an empty shell.
        channel.current = std::move(*channel.pending);
        channel.pending = std::move(channel.queued);
        channel.queued.reset();
        channel.counter = 0;
    }
}

}  // namespace velmo_core
