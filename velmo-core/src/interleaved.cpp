/*
 * Feeds interleaved audio through an engine that takes one separate buffer per channel. process()
 * cuts the frames into chunks, spreads each chunk over the planes in input_, runs the engine into
 * output_ and weaves the result back. The setters change fields the engine holds for all channels
 * and then bring the channels in line with them.
 */
#include "velmo_core/interleaved.hpp"

#include <algorithm>

namespace velmo_core {

Interleaved::Interleaved(std::size_t channel_count)
    : engine_(channel_count, CHUNK),
      input_(CHUNK * channel_count, 0.0f),
      output_(CHUNK * channel_count, 0.0f),
      in_ptrs_(channel_count),
      out_ptrs_(channel_count),
      channel_count_(channel_count) {
    // Plane c starts at c * CHUNK and the pointers are taken only here, so resizing input_ or
    // output_ later would leave them dangling.
    for (std::size_t c = 0; c < channel_count; ++c) {
        in_ptrs_[c] = input_.data() + c * CHUNK;
        out_ptrs_[c] = output_.data() + c * CHUNK;
    }
}

bool Interleaved::process(std::span<const float> input, std::span<float> output,
                          std::size_t frames) {
    std::size_t total = 0;
    // A huge frame count must not wrap around into a small, "valid" one.
    if (__builtin_mul_overflow(frames, channel_count_, &total)) return false;
    // Longer spans are accepted; output samples past total stay untouched, and a false return has
    // written nothing.
    if (input.size() < total || output.size() < total) return false;

    const std::size_t stride = channel_count_;
    for (std::size_t start = 0; start < frames; start += CHUNK) {
        // Only the last chunk can be shorter. The planes stay CHUNK apart even then, so the
        // pointers need no adjusting.
        const std::size_t n = std::min(CHUNK, frames - start);
        const float* in = input.data() + start * stride;
        float* out = output.data() + start * stride;
        // The whole chunk is read before any of it is written, so input and
        // output may be the same memory.
        for (std::size_t c = 0; c < stride; ++c) {
            float* dst = input_.data() + c * CHUNK;
            for (std::size_t i = 0; i < n; ++i) dst[i] = in[i * stride + c];
        }
        engine_.run_channels(in_ptrs_, out_ptrs_, n);
        for (std::size_t c = 0; c < stride; ++c) {
            const float* src = out_ptrs_[c];
            for (std::size_t i = 0; i < n; ++i) out[i * stride + c] = src[i];
        }
    }
    return true;
}

void Interleaved::set_model(std::shared_ptr<const VoiceMaskModel> model) {
    // Releasing the last reference to the old model frees it.
    velmo::rt::AllowAllocScope allow;
    engine_.model = std::move(model);
    // Modes that compare below VOICE_MASK leave the channels as they are; the model just waits in
    // the engine.
    if (engine_.mode.value >= Mode::VOICE_MASK) engine_.switch_channels();
}

void Interleaved::set_mode(Mode mode) {
    if (mode == engine_.mode) return;
    engine_.mode = mode;
    engine_.switch_channels();
}

void Interleaved::set_strength(float strength) {
    const float s = clamp_strength(strength);
    engine_.strength = s;
    // Processors waiting in pending or queued carry their own strength, so skipping them would
    // leave the old value in place.
    for (Channel& channel : engine_.channels) {
        channel.current.strength = s;
        if (channel.pending) channel.pending->strength = s;
        if (channel.queued) channel.queued->strength = s;
    }
}

float Interleaved::voice() const {
    float sum = 0.0f;
    for (const Channel& channel : engine_.channels) sum += channel.current.voice;
    return sum / static_cast<float>(engine_.channels.size());
}

}  // namespace velmo_core
