// Fixed-ratio resampling for the audio services.
//
// Resampler: an FFT overlap-add resampler with a fixed rate ratio and fixed
// chunk lengths. Each call converts exactly one chunk per channel: with g the
// greatest common divisor of the two rates, the input chunk is k * (in / g)
// and the output chunk k * (out / g) frames, k the smallest whole number
// >= 1 that makes the input chunk at least the requested length. Its output
// delay is half the output chunk (rounded down), in output frames.
//
// RateConverter: one-way mono conversion over a Resampler, with an input
// queue so callers may push blocks of any length.
//
// Threads and cost: creation allocates and makes FFT plans (never on an audio
// thread); process/push/resample are realtime-safe (no allocation, no lock)
// and belong to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "velmo/realtime.hpp"
#include "velmo/result.hpp"
#include "velmo_system/error.hpp"

namespace velmo_system {

class Resampler {
public:
    // Longest chunk accepted on either side; longer ones are refused rather
    // than allocating hundreds of megabytes for an absurd rate pair.
    static constexpr std::size_t kMaxChunk = std::size_t{1} << 20;

    // Fails with a short text for a zero rate, zero channels or a chunk
    // longer than kMaxChunk.
    static velmo::Result<Resampler, std::string> create(std::uint32_t in_rate,
                                                        std::uint32_t out_rate,
                                                        std::size_t requested_chunk,
                                                        std::size_t channels);

    Resampler(Resampler&&) noexcept;
    Resampler& operator=(Resampler&&) noexcept;
    ~Resampler();

    std::size_t input_frames() const noexcept;
    std::size_t output_frames() const noexcept;
    std::size_t output_delay() const noexcept;
    std::size_t channels() const noexcept;

    // Per-channel chunk buffers: fill input(c) with input_frames() samples,
    // call process(), read output_frames() samples from output(c).
    std::span<float> input(std::size_t channel) noexcept;
    std::span<const float> output(std::size_t channel) const noexcept;
    VELMO_REALTIME void process() noexcept;

    // Forgets the overlap carried between chunks.
    void reset() noexcept;

private:
    struct Impl;
    explicit Resampler(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Converts the first input_frames() frames of the interleaved input into the
// first output_frames() frames of the interleaved output. False, touching
// nothing, when the channel count differs from the resampler's or either
// slice is too short.
VELMO_REALTIME bool resample(Resampler& resampler, std::size_t channels,
                             std::span<const float> input, std::span<float> output) noexcept;

// A preallocated FIFO of samples. try_push never allocates (it takes what
// fits); push grows the storage when it must (off the steady state).
class SampleQueue {
public:
    explicit SampleQueue(std::size_t capacity = 0);
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return data_.size(); }
    std::size_t free() const noexcept { return data_.size() - size_; }
    // Appends as many samples as fit; returns how many.
    VELMO_REALTIME std::size_t try_push(std::span<const float> samples) noexcept;
    // Appends all samples, growing the storage when needed.
    void push(std::span<const float> samples);
    VELMO_REALTIME void push_zeros(std::size_t count) noexcept;
    // Moves min(out.size(), size()) samples from the front into out;
    // returns how many.
    VELMO_REALTIME std::size_t pop(std::span<float> out) noexcept;

private:
    std::vector<float> data_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

class RateConverter {
public:
    // Source and destination rates in Hz; requested chunk = from / 300.
    static velmo::Result<RateConverter, Error> create(std::uint32_t from, std::uint32_t to);

    std::size_t input_frames() const noexcept { return resampler_.input_frames(); }
    std::size_t output_frames() const noexcept { return resampler_.output_frames(); }
    // Output chunk + resampler delay, in frames at the destination rate.
    std::size_t latency() const noexcept { return latency_; }

    // Queues what fits (the rest is dropped) and hands every full converted
    // chunk to consumer(std::span<const float>).
    template <class Consumer>
    VELMO_REALTIME void push(std::span<const float> samples, Consumer&& consumer) noexcept {
        fifo_.try_push(samples);
        while (fifo_.size() >= input_.size()) {
            fifo_.pop(input_);
            if (!resample(resampler_, 1, input_, output_)) {
                std::fill(output_.begin(), output_.end(), 0.0f);
            }
            consumer(std::span<const float>(output_));
        }
    }

private:
    RateConverter(Resampler resampler);
    Resampler resampler_;
    SampleQueue fifo_;
    std::vector<float> input_;
    std::vector<float> output_;
    std::size_t latency_ = 0;
};

}  // namespace velmo_system
