/*
 * Holds what the audio callback shares with other threads: meters in relaxed atomics, and an
 * optional recording of pipeline input and output. arm_capture() sets up fixed-size buffers,
 * capture_chunk() appends to them from the callback, and take_capture() hands them over. The
 * callback only tries the lock, so it never waits.
 */
#include "velmo_system/shared.hpp"

#include <utility>

namespace velmo_system {

Shared::CaptureLock Shared::lock_capture() {
    return CaptureLock(std::unique_lock(capture_mutex_), &capture_);
}

// May return without owning the mutex, so test the result before using the buffers.
Shared::CaptureLock Shared::try_lock_capture() noexcept {
    return CaptureLock(std::unique_lock(capture_mutex_, std::try_to_lock), &capture_);
}

void Shared::arm_capture(std::size_t capacity_samples) {
    // Allocate before taking the lock so the callback's try never meets a
    // long hold.
    CaptureBuffers fresh;
    // Capacity counts samples per buffer, not frames: 48000 hold half a second of stereo at 48
    // kHz.
    fresh.input.reserve(capacity_samples);
    fresh.output.reserve(capacity_samples);
    // Declared outside the locked block so the old memory is freed after the lock is released.
    std::vector<float> old_input;
    std::vector<float> old_output;
    {
        auto lock = lock_capture();
        old_input = std::exchange(lock->input, std::move(fresh.input));
        old_output = std::exchange(lock->output, std::move(fresh.output));
        lock->channels = 0;
        // Rate 0 means no chunk yet; the first one sets it.
        lock->rate = 0;
    }
    // Relaxed is enough: the buffers themselves are handed over by the lock,
    // which the callback takes before it touches them.
    capture_armed.store(true, std::memory_order_relaxed);
}

CaptureBuffers Shared::take_capture() {
    // A callback already past the armed check finds no capacity afterwards and disarms.
    capture_armed.store(false, std::memory_order_relaxed);
    auto lock = lock_capture();
    return std::exchange(*lock, CaptureBuffers{});
}

CaptureStep Shared::capture_chunk(std::uint32_t rate, std::span<const float> input,
                                  std::span<const float> output) noexcept {
    if (!capture_armed.load(std::memory_order_relaxed)) return CaptureStep::NotArmed;
    auto lock = try_lock_capture();
    if (!lock) return CaptureStep::Busy;
    CaptureBuffers& c = *lock;
    if (c.rate == 0) {
        c.rate = rate;
        c.channels = kCaptureChannels;
    }
    // With 100 samples free, a chunk of 128 is dropped whole and ends the capture.
    const bool fits = input.size() == output.size() &&
                      c.input.capacity() - c.input.size() >= input.size() &&
                      c.output.capacity() - c.output.size() >= output.size();
    if (c.rate != rate || !fits) {
        capture_armed.store(false, std::memory_order_relaxed);
        return CaptureStep::Disarmed;
    }
    // Within capacity: no allocation.
    c.input.insert(c.input.end(), input.begin(), input.end());
    c.output.insert(c.output.end(), output.begin(), output.end());
    return CaptureStep::Captured;
}

void Shared::reset_meters() noexcept {
    voice.store(0.0f, std::memory_order_relaxed);
    in_peak.store(0.0f, std::memory_order_relaxed);
    out_peak.store(0.0f, std::memory_order_relaxed);
    load.store(0.0f, std::memory_order_relaxed);
    callbacks.store(0, std::memory_order_relaxed);
    frames.store(0, std::memory_order_relaxed);
    silent_blocks.store(0, std::memory_order_relaxed);
}

}  // namespace velmo_system
