// The processing engine: one frame processor per audio channel, chosen by a
// Mode, an optional voice-mask model and a strength, and switched without
// clicks.
//
// A switch builds new adapters next to the old ones; each new adapter warms
// up for its 960-sample start-up delay, is then blended in linearly over 480
// samples and takes over at the end of that block. A switch that arrives
// while a blend runs waits in `queued` (a later one replaces it).
//
// Threads: an Engine belongs to the one thread that owns its Interleaved
// runner; nothing locks. Cost: switching builds processors and the takeover
// drops the old adapter, so both allocate and free on the owning (audio)
// thread by design; running channels otherwise allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "velmo/realtime.hpp"
#include "velmo_core/adapter.hpp"
#include "velmo_core/processor.hpp"

namespace velmo_core {

class VoiceMaskModel;

// Processing choice: 0 passthrough (adapter inactive, delayed dry signal),
// 1 Rnnoise, 2 and above the voice mask over the model (passthrough,
// inactive, without a model).
struct Mode {
    static constexpr std::uint32_t PASSTHROUGH = 0;
    static constexpr std::uint32_t RNNOISE = 1;
    static constexpr std::uint32_t VOICE_MASK = 2;

    std::uint32_t value = RNNOISE;

    constexpr Mode() = default;
    constexpr Mode(std::uint32_t v) noexcept : value(v) {}  // NOLINT: a Mode is its number
    friend constexpr bool operator==(Mode, Mode) = default;

    struct Built {
        std::unique_ptr<Processor> processor;
        bool active = true;
    };
    // Builds a new processor for the mode; allocates.
    static Built build(Mode mode, const std::shared_ptr<const VoiceMaskModel>& model);
};

struct Channel {
    explicit Channel(FrameAdapter adapter, std::size_t max_block);

    FrameAdapter current;
    std::vector<float> scratch;           // max_block samples: the pending adapter's output
    std::optional<FrameAdapter> pending;  // being crossfaded in
    std::optional<FrameAdapter> queued;   // waits for the running crossfade to end
    std::uint64_t counter = 0;            // samples the pending adapter has produced
    std::size_t warmup = 0;               // set to 960 whenever the channel runs a block
    bool has_run = false;                 // processed audio since it was built
};

class Engine {
public:
    // Every adapter delays by 480 + this budget.
    static constexpr std::size_t BUDGET = 480;
    // Samples of a new adapter that are never heard (its start-up delay).
    static constexpr std::size_t WARMUP = FRAME + BUDGET;
    // Length of the linear blend after the warm-up.
    static constexpr std::size_t FADE = FRAME;

    // channel_count >= 1 channels, each an Rnnoise adapter at strength 1.0.
    Engine(std::size_t channel_count, std::size_t max_block);

    // Gives every channel a new adapter built from mode, model and strength:
    // directly in a channel that has not run yet, else as pending or queued.
    void switch_channels();

    // Runs one channel over n <= max_block samples (input and output of the
    // same length), crossfading into a pending adapter if there is one.
    VELMO_REALTIME void run_channel(Channel& channel, std::span<const float> input,
                                    std::span<float> output);
    // Every channel over n <= max_block samples, inputs[c] and outputs[c]
    // for channel c: the same results as run_channel on each in turn, but
    // the channels step through each frame together, so a voice mask reads
    // its weights once per frame for all of them. No input may overlap an
    // output. Up to MAX_CHANNELS
    // channels step together; the rest follow in further groups.
    static constexpr std::size_t MAX_CHANNELS = 16;
    VELMO_REALTIME void run_channels(std::span<const float* const> inputs,
                                     std::span<float* const> outputs, std::size_t n);

    std::vector<Channel> channels;
    std::size_t max_block;
    std::shared_ptr<const VoiceMaskModel> model;
    Mode mode{Mode::RNNOISE};
    float strength = 1.0f;

private:
    FrameAdapter build_adapter(float clamped_strength) const;
    // The crossfade into a pending adapter whose output is in channel.scratch.
    static void blend(Channel& channel, std::span<float> output);
    void run_group(std::size_t first, std::size_t count, std::span<const float* const> inputs,
                   std::span<float* const> outputs, std::size_t n);
};

// Clamps to 0..1; NaN stays NaN (adapters treat it as 0).
float clamp_strength(float s) noexcept;

}  // namespace velmo_core
