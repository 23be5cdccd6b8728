// Interleaved runner: the engine over interleaved multi-channel f32 audio.
//
// The system-audio pipeline owns a two-channel runner, the microphone's
// Standard engine a one-channel one. Blocks of any number of frames go in;
// the same number come out, every channel delayed by exactly
// DELAY_SAMPLES (960) frames, processed as the mode says.
//
// Threads: an Interleaved belongs to one thread at a time. Its owner changes
// mode, model and strength between two process calls, on the thread that
// owns it at that moment; nothing locks.
// Cost: construction allocates everything. process allocates, frees and
// locks nothing, except at a crossfade's takeover, which drops the replaced
// adapters. set_mode and set_model build processors (allocate) when they
// switch; set_strength and voice never allocate.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "velmo/realtime.hpp"
#include "velmo_core/engine.hpp"

namespace velmo_core {

class Interleaved {
public:
    // Frames handled per channel in one pass; longer blocks are cut.
    static constexpr std::size_t CHUNK = 4096;
    // Constant delay of every channel, whatever the mode.
    static constexpr std::size_t DELAY_SAMPLES = Engine::WARMUP;

    // channel_count >= 1 (0 is fatal). Mode 1 (Rnnoise), no model,
    // strength 1.0.
    explicit Interleaved(std::size_t channel_count);

    // Processes `frames` frames of channel_count interleaved samples.
    // Returns false and writes nothing when either span holds fewer than
    // frames * channel_count samples (or that product overflows); true
    // otherwise (0 frames does nothing). input and output may be the same
    // memory.
    VELMO_REALTIME bool process(std::span<const float> input, std::span<float> output,
                                std::size_t frames);

    // Replaces the model; rebuilds (crossfades) only when the mode is 2.
    // Set the model before choosing mode 2.
    void set_model(std::shared_ptr<const VoiceMaskModel> model);
    // Switches (crossfades) to another mode; the current mode does nothing.
    void set_mode(Mode mode);
    // Clamps to 0..1 and applies it to every adapter from its next frame.
    VELMO_REALTIME void set_strength(float strength);
    // Mean voice value of the channels' current adapters.
    VELMO_REALTIME float voice() const;

    std::size_t channel_count() const noexcept { return channel_count_; }
    Engine& engine() noexcept { return engine_; }
    const Engine& engine() const noexcept { return engine_; }

private:
    Engine engine_;
    std::vector<float> input_;           // the current chunk, de-interleaved: CHUNK per channel
    std::vector<float> output_;          // its output, laid out the same way
    std::vector<const float*> in_ptrs_;  // each channel's stretch of input_
    std::vector<float*> out_ptrs_;       // and of output_
    std::size_t channel_count_;
};

}  // namespace velmo_core
