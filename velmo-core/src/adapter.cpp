#include "velmo_core/adapter.hpp"

#include <algorithm>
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
    std::fill_n(buffer_.begin(), zeros, 0.0f);
    read_ = 0;
    count_ = zeros;
}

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

void FrameAdapter::process_inner(std::span<const float> input, std::span<float> output) {
    const std::size_t n = input.size();
    if (n != output.size() || n > max_block_) {
        velmo::fatal("frame adapter block outside its contract");
    }
    input_.push(input);
    while (input_.size() >= FRAME) {
        input_.pop(frame_in_);
        dry_.push(frame_in_);
        dry_.pop(frame_dry_);

        const std::array<float, FRAME>* result = &frame_dry_;
        // `!(strength > 0)` also catches NaN.
        if (!active || !(strength > 0.0f)) {
            voice = 1.0f;
        } else {
            voice = processor_->process_frame(frame_in_, frame_out_);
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
    output_.pop(output);
}

void FrameAdapter::reset() {
    input_.reset(0);
    output_.reset(FRAME);
    dry_.reset(latency_);
    pad_line_.reset(pad_);
    processor_->reset();
    voice = 1.0f;
}

}  // namespace velmo_core
