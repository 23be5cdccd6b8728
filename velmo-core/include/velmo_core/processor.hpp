// Frame processors: the one interface every signal processor implements,
// and the two simple ones (Passthrough, Rnnoise).
//
// A processor turns one frame of 480 mono samples (10 ms at 48 kHz, f32,
// full scale +-1.0) into one output frame and reports a voice value 0..1.
// Only its FrameAdapter calls it, on the thread that owns the adapter.
//
// process_frame is realtime code (see velmo/realtime.hpp): it must not
// allocate, lock, block or throw. Construction and reset may allocate.
//
// Channels: an engine runs one processor per audio channel, usually of one
// kind over one shared model. Processors that can do one frame of several
// channels in a single pass (the voice mask reads its weights once for all
// of them) say so with a batch key; the adapters then hand them their
// frames together through process_frames.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>

#include "velmo/realtime.hpp"

namespace velmo_core {

inline constexpr std::size_t FRAME = 480;

class Processor {
public:
    virtual ~Processor() = default;

    // Processes one frame; writes every output sample; returns the frame's
    // voice value, 0..1.
    VELMO_REALTIME virtual float process_frame(std::span<const float, FRAME> input,
                                               std::span<float, FRAME> output) = 0;
    // Forgets all history, as if newly built.
    virtual void reset() = 0;
    // Samples between a sample entering process_frame and leaving it;
    // constant for the object's life.
    virtual std::size_t latency_samples() const = 0;
    // Short fixed name used in messages.
    virtual const char* name() const = 0;

    // Processors with the same non-null key can run their frames together
    // in process_frames (the same kind over the same weights); nullptr: the
    // processor runs alone.
    virtual const void* batch_key() const noexcept { return nullptr; }
    // One frame for each processor of `group` (group[0] is this one, every
    // member has its batch key; at most MAX_BATCH members): inputs[k] and
    // outputs[k] are FRAME samples, voices[k] gets the voice value. Each
    // processor keeps its own state, and the results are exactly those of
    // calling process_frame on each in turn. The default does just that.
    static constexpr std::size_t MAX_BATCH = 8;
    VELMO_REALTIME virtual void process_frames(std::span<Processor* const> group,
                                               std::span<const float* const> inputs,
                                               std::span<float* const> outputs,
                                               std::span<float> voices);

protected:
    Processor() = default;
    Processor(const Processor&) = default;
    Processor& operator=(const Processor&) = default;
};

// Copies its input; voice 1.0; no latency, no state.
class Passthrough final : public Processor {
public:
    VELMO_REALTIME float process_frame(std::span<const float, FRAME> input,
                                       std::span<float, FRAME> output) override;
    void reset() override {}
    std::size_t latency_samples() const override { return 0; }
    const char* name() const override { return "passthrough"; }
};

namespace rnnoise {
struct DenoiseState;  // private to the library (src/rnnoise)
}

// Stationary-noise suppressor. Works in 16-bit sample range internally,
// reports the suppressor's voice-activity probability as the voice value
// and delays its output by exactly one frame (480 samples).
//
// Construction allocates the suppressor state; reset builds a fresh state
// and frees the old one (so reset allocates, unlike process_frame).
class Rnnoise final : public Processor {
public:
    Rnnoise();
    ~Rnnoise() override;
    Rnnoise(const Rnnoise&) = delete;
    Rnnoise& operator=(const Rnnoise&) = delete;

    VELMO_REALTIME float process_frame(std::span<const float, FRAME> input,
                                       std::span<float, FRAME> output) override;
    void reset() override;
    std::size_t latency_samples() const override { return FRAME; }
    const char* name() const override { return "rnnoise"; }

private:
    struct StateDeleter {
        void operator()(rnnoise::DenoiseState* state) const noexcept;
    };
    std::unique_ptr<rnnoise::DenoiseState, StateDeleter> state_;
    std::array<float, FRAME> input_{};   // the input frame in 16-bit range
    std::array<float, FRAME> output_{};  // the suppressor's output, 16-bit range
};

}  // namespace velmo_core
