/*
 * Lets a processor that works on frames of FRAME samples run behind blocks of varying size, at a
 * delay fixed by the budget. Samples pass from the input ring through take_frame, the processor
 * and finish_frame to the output ring, while a dry copy runs through its own delay line for
 * skipping and mixing. Between calls the input and output rings together hold exactly FRAME
 * samples, so a block can be popped in full right after it was pushed. process_group steps several
 * adapters together so that their processors can share a batch.
 */
#include "velmo_core/adapter.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

#include "velmo/fatal.hpp"

namespace velmo_core {
namespace {

std::size_t checked_max_block(std::size_t max_block) {
    if (max_block == 0) velmo::fatal("max_block must be positive");
    return max_block;
}

Processor& checked_processor(const std::unique_ptr<Processor>& processor) {
    if (!processor) velmo::fatal("frame adapter needs a processor");
    return *processor;
}

// Returns the extra delay that brings a processor up to the budget: latency 480 with a budget of
// 960 gives a pad of 480. The comparison comes first because the unsigned subtraction would wrap
// for a smaller budget.
std::size_t checked_pad(const Processor& processor, std::size_t latency, std::size_t budget) {
    if (budget < latency) {
        velmo::fatal("processor " + std::string(processor.name()) + " needs " +
                     std::to_string(latency) + " samples of latency, budget is " +
                     std::to_string(budget));
    }
    return budget - latency;
}

}  // namespace

SampleRing::SampleRing(std::size_t capacity, std::size_t zeros) : buffer_(capacity, 0.0f) {
    reset(zeros);
}

// Appends behind the newest sample in at most two copies. With capacity 10, read_ 7 and count_ 2,
// pushing 4 samples puts one at index 9 and the other three at 0 to 2.
void SampleRing::push(std::span<const float> samples) {
    const std::size_t n = samples.size();
    const std::size_t cap = buffer_.size();
    if (n > cap - count_) velmo::fatal("sample ring overflow");
    std::size_t write = read_ + count_;
    if (write >= cap) write -= cap;
    const std::size_t first = std::min(n, cap - write);
    std::copy_n(samples.begin(), first, buffer_.begin() + static_cast<std::ptrdiff_t>(write));
    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(first), n - first, buffer_.begin());
    count_ += n;
}

void SampleRing::pop(std::span<float> samples) {
    const std::size_t n = samples.size();
    const std::size_t cap = buffer_.size();
    if (n > count_) velmo::fatal("sample ring underflow");
    const std::size_t first = std::min(n, cap - read_);
    std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(read_), first, samples.begin());
    std::copy_n(buffer_.begin(), n - first, samples.begin() + static_cast<std::ptrdiff_t>(first));
    read_ += n;
    if (read_ >= cap) read_ -= cap;
    count_ -= n;
}

void SampleRing::reset(std::size_t zeros) {
    if (zeros > buffer_.size()) velmo::fatal("sample ring overflow");
    // Older samples may stay in the buffer past the zeros; count_ keeps them from being popped.
    std::fill_n(buffer_.begin(), zeros, 0.0f);
    read_ = 0;
    count_ = zeros;
}

// Members are initialised in declaration order, so processor_ has to be declared before latency_,
// and latency_ before pad_. The total delay is FRAME plus budget: FRAME zeros waiting in output_,
// latency_ in the processor or in dry_, and pad_ in pad_line_.
FrameAdapter::FrameAdapter(std::unique_ptr<Processor> processor, std::size_t max_block,
                           std::size_t budget)
    : processor_(std::move(processor)),
      max_block_(checked_max_block(max_block)),
      budget_(budget),
      latency_(checked_processor(processor_).latency_samples()),
      pad_(checked_pad(*processor_, latency_, budget)),
      input_(max_block + 2 * FRAME, 0),
      output_(max_block + 2 * FRAME, FRAME),
      dry_(latency_ + FRAME, latency_),
      pad_line_(pad_ + FRAME, pad_) {}

void FrameAdapter::check_block(std::size_t n) const {
    if (n > max_block_) velmo::fatal("frame adapter block outside its contract");
}

void FrameAdapter::take_frame() {
    input_.pop(frame_in_);
    // dry_ holds latency_ samples between frames, so the popped frame lines up with the
    // processor's output. It is fed even while the processor runs, or the dry signal would be
    // stale once it is needed.
    dry_.push(frame_in_);
    dry_.pop(frame_dry_);
}

void FrameAdapter::finish_frame(bool ran) {
    const std::array<float, FRAME>* result = &frame_dry_;
    if (!ran) {
        voice = 1.0f;
    } else {
        const float s = strength;
        if (s < 1.0f) {
            const float d = 1.0f - s;
            for (std::size_t i = 0; i < FRAME; ++i) {
                frame_out_[i] = frame_dry_[i] * d + frame_out_[i] * s;
            }
        }
        result = &frame_out_;
    }
    if (pad_ == 0) {
        output_.push(*result);
    } else {
        pad_line_.push(*result);
        pad_line_.pop(frame_pad_);
        output_.push(frame_pad_);
    }
}

void FrameAdapter::process_inner(std::span<const float> input, std::span<float> output) {
    const std::size_t n = input.size();
    if (n != output.size()) velmo::fatal("frame adapter block outside its contract");
    check_block(n);
    input_.push(input);
    // With 480-sample frames, a first block of 100 completes no frame and is answered from the
    // initial zeros, leaving 380. A next block of 480 makes 580 waiting samples: one frame runs,
    // 100 stay behind, and output_ goes to 860 and back to 380.
    while (input_.size() >= FRAME) {
        take_frame();
        // `!(strength > 0)` in runs_processor() also catches NaN.
        const bool ran = runs_processor();
        if (ran) voice = processor_->process_frame(frame_in_, frame_out_);
        finish_frame(ran);
    }
    output_.pop(output);
}

void FrameAdapter::process_group(std::span<FrameAdapter* const> group,
                                 std::span<const float* const> inputs,
                                 std::span<float* const> outputs, std::size_t n) {
    // Adapters reach their frame boundaries together only when they hold the
    // same number of samples; otherwise each runs on its own.
    bool together = group.size() > 1;
    for (const FrameAdapter* a : group)
        together = together && a->input_.size() == group[0]->input_.size();
    if (!together) {
        for (std::size_t k = 0; k < group.size(); ++k)
            group[k]->process_inner(std::span<const float>(inputs[k], n),
                                    std::span<float>(outputs[k], n));
        return;
    }
    for (std::size_t k = 0; k < group.size(); ++k) {
        group[k]->check_block(n);
        group[k]->input_.push(std::span<const float>(inputs[k], n));
    }
    while (group[0]->input_.size() >= FRAME) {
        for (FrameAdapter* a : group) a->take_frame();
        run_processors(group);
        // runs_processor() must answer here as it did inside run_processors, otherwise a skipped
        // frame would be taken for a processed one. What it depends on must not change in between.
        for (FrameAdapter* a : group) a->finish_frame(a->runs_processor());
    }
    for (std::size_t k = 0; k < group.size(); ++k)
        group[k]->output_.pop(std::span<float>(outputs[k], n));
}

void FrameAdapter::run_processors(std::span<FrameAdapter* const> group) {
    // Batches of adapters whose processors share a key, in channel order;
    // `done` marks the ones already run. Groups beyond 64 adapters run the
    // rest one by one.
    std::uint64_t done = 0;
    // With keys A, B, A the first pass runs 0 and 2 together and marks bit 2, the second runs 1
    // alone, and the third is skipped. Adapters that found a batch full start another one when
    // their turn comes; a null key runs alone.
    for (std::size_t i = 0; i < group.size(); ++i) {
        FrameAdapter* first = group[i];
        if (i < 64 && (done >> i & 1u)) continue;
        if (!first->runs_processor()) continue;
        const void* key = first->processor_->batch_key();
        Processor* members[Processor::MAX_BATCH] = {first->processor_.get()};
        const float* ins[Processor::MAX_BATCH] = {first->frame_in_.data()};
        float* outs[Processor::MAX_BATCH] = {first->frame_out_.data()};
        FrameAdapter* owners[Processor::MAX_BATCH] = {first};
        std::size_t count = 1;
        for (std::size_t j = i + 1; key != nullptr && j < std::min<std::size_t>(group.size(), 64) &&
                                    count < Processor::MAX_BATCH;
             ++j) {
            FrameAdapter* a = group[j];
            if ((done >> j & 1u) || !a->runs_processor() || a->processor_->batch_key() != key)
                continue;
            done |= std::uint64_t{1} << j;
            members[count] = a->processor_.get();
            ins[count] = a->frame_in_.data();
            outs[count] = a->frame_out_.data();
            owners[count] = a;
            ++count;
        }
        float voices[Processor::MAX_BATCH];
        if (count == 1) {
            voices[0] = first->processor_->process_frame(first->frame_in_, first->frame_out_);
        } else {
            first->processor_->process_frames(std::span(members, count), std::span(ins, count),
                                              std::span(outs, count), std::span(voices, count));
        }
        for (std::size_t k = 0; k < count; ++k) owners[k]->voice = voices[k];
    }
}

void FrameAdapter::reset() {
    input_.reset(0);
    // Without these zeros, the next block that ends inside a frame would underflow the output
    // ring.
    output_.reset(FRAME);
    dry_.reset(latency_);
    pad_line_.reset(pad_);
    processor_->reset();
    voice = 1.0f;
}

}  // namespace velmo_core
