// The frame adapter: runs one frame processor over blocks of any length.
//
// Devices deliver blocks of arbitrary length; processors want 480-sample
// frames. A FrameAdapter owns exactly one processor and, for every n samples
// it is given, returns exactly n samples delayed by a constant
// 480 + budget samples, whatever the block lengths and whatever the
// processor's own latency (the difference is padded). So engines with
// different latencies can replace each other without moving the sound in
// time. It also mixes the processed (wet) signal with the time-aligned dry
// input by `strength`.
//
// Threads: an adapter and its processor belong to one thread at a time (the
// audio thread that owns the engine); nothing here locks.
// Cost: construction allocates every ring and buffer. process_inner is
// realtime code and allocates, frees and locks nothing; reset's own part
// does not allocate, though the processor's reset may (Rnnoise does).
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "velmo/realtime.hpp"
#include "velmo_core/processor.hpp"

namespace velmo_core {

// First-in first-out queue of samples over a fixed buffer. Capacity never
// changes after construction. Pushing more than the free space or popping
// more than the count is a broken invariant and stops the program.
class SampleRing {
public:
    // A ring of `capacity` slots that starts holding `zeros` zero samples.
    SampleRing(std::size_t capacity, std::size_t zeros);

    std::size_t capacity() const noexcept { return buffer_.size(); }
    std::size_t size() const noexcept { return count_; }

    VELMO_REALTIME void push(std::span<const float> samples);
    VELMO_REALTIME void pop(std::span<float> samples);
    // Back to the start state: read index 0 and `zeros` zero samples.
    VELMO_REALTIME void reset(std::size_t zeros);

private:
    std::vector<float> buffer_;
    std::size_t read_ = 0;
    std::size_t count_ = 0;
};

class FrameAdapter {
public:
    // Takes ownership of the processor. Fatal when max_block is 0 or when the
    // processor's latency exceeds the budget (both are caller bugs).
    FrameAdapter(std::unique_ptr<Processor> processor, std::size_t max_block, std::size_t budget);
    FrameAdapter(FrameAdapter&&) noexcept = default;
    FrameAdapter& operator=(FrameAdapter&&) noexcept = default;
    FrameAdapter(const FrameAdapter&) = delete;
    FrameAdapter& operator=(const FrameAdapter&) = delete;

    // Processes one block: input and output have the same length, at most
    // max_block. Every output sample is written. Output sample t is the
    // processed input sample t - (480 + budget), zero before that.
    VELMO_REALTIME void process_inner(std::span<const float> input, std::span<float> output);

    // process_inner for several adapters (one per channel) over blocks of
    // the same length n: inputs[k] and outputs[k] hold n samples for
    // group[k]. Adapters at the same point of their frame whose processors
    // share a batch key run each frame together (Processor::process_frames);
    // the outputs are exactly those of process_inner on each in turn.
    VELMO_REALTIME static void process_group(std::span<FrameAdapter* const> group,
                                             std::span<const float* const> inputs,
                                             std::span<float* const> outputs, std::size_t n);

    // Forgets all audio and resets the processor, as if newly built.
    // strength and active keep their values; voice goes back to 1.0.
    void reset();

    std::size_t max_block() const noexcept { return max_block_; }
    std::size_t budget() const noexcept { return budget_; }
    std::size_t latency() const noexcept { return latency_; }
    std::size_t pad() const noexcept { return pad_; }
    // Total delay from input to output: 480 + budget.
    std::size_t delay_samples() const noexcept { return FRAME + budget_; }
    const Processor& processor() const noexcept { return *processor_; }

    // Plain settings the owner writes and reads between calls.
    float strength = 1.0f;  // wet share 0..1; <= 0 or NaN: dry only, processor idle
    float voice = 1.0f;     // voice value of the last processed frame
    bool active = true;     // false: dry only, processor idle

private:
    void check_block(std::size_t n) const;
    // Moves the next input frame into frame_in_ and its delayed dry copy
    // into frame_dry_.
    void take_frame();
    // Whether this frame goes through the processor.
    bool runs_processor() const noexcept { return active && strength > 0.0f; }
    // Mixes (or takes the dry frame when the processor did not run) and
    // queues the frame for output.
    void finish_frame(bool ran);
    // The processors of one frame of a group, batched where they can be.
    static void run_processors(std::span<FrameAdapter* const> group);

    // Declaration order matters: the rings are sized from the fields above them.
    std::unique_ptr<Processor> processor_;
    std::size_t max_block_;
    std::size_t budget_;
    std::size_t latency_;
    std::size_t pad_;
    SampleRing input_;
    SampleRing output_;
    SampleRing dry_;
    SampleRing pad_line_;
    std::array<float, FRAME> frame_in_{};
    std::array<float, FRAME> frame_dry_{};
    std::array<float, FRAME> frame_out_{};
    std::array<float, FRAME> frame_pad_{};
};

}  // namespace velmo_core
