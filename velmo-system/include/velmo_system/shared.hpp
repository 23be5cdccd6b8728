// The system-wide filter's shared block: the settings the desktop changes
// while audio runs (strength, processing switch), the meters and counters
// the status view reads, and the self-test's capture buffers.
//
// One `Shared` per service, held by `std::shared_ptr` by the service handle,
// its supervisor and every pipeline, so it outlives every session.
//
// Every value has one writing side and readers that need no consistency
// between two values, so each is a lone atomic used with relaxed loads and
// stores (counters with relaxed additions). The capture buffers are the only
// lock: the self-test holds it to arm or read them; the realtime callback
// only tries it (`try_lock_capture`, `capture_chunk`) and skips a chunk when
// it is busy. No other lock is taken while it is held.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "velmo/realtime.hpp"

namespace velmo_system {

struct CaptureBuffers {
    std::vector<float> input;   // interleaved engine input, chunk after chunk
    std::vector<float> output;  // interleaved engine output, likewise
    std::size_t channels = 0;   // 0 until the first capture
    std::uint32_t rate = 0;     // 0 until the first capture
};

// What `Shared::capture_chunk` did with a chunk.
enum class CaptureStep : std::uint8_t {
    NotArmed,  // capture is off
    Busy,      // the self-test held the lock; this chunk is skipped
    Captured,  // appended to both buffers
    Disarmed,  // rate changed or no room left: capture switched itself off
};

class Shared {
public:
    // The capture lock with access to the buffers; empty when a try failed.
    class CaptureLock {
    public:
        explicit operator bool() const noexcept { return lock_.owns_lock(); }
        CaptureBuffers& operator*() const noexcept { return *buffers_; }
        CaptureBuffers* operator->() const noexcept { return buffers_; }

    private:
        friend class Shared;
        CaptureLock(std::unique_lock<std::mutex> lock, CaptureBuffers* buffers) noexcept
            : lock_(std::move(lock)), buffers_(buffers) {}
        std::unique_lock<std::mutex> lock_;
        CaptureBuffers* buffers_;
    };

    static constexpr std::size_t kCaptureChannels = 2;

    Shared() = default;
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    // Waits for the capture lock (self-test side; never on an audio thread).
    CaptureLock lock_capture();
    // Takes the capture lock only if it is free.
    VELMO_REALTIME CaptureLock try_lock_capture() noexcept;

    // Self-test: replaces the buffers by empty ones with room for
    // `capacity_samples` samples each (rate and channels 0), then arms.
    void arm_capture(std::size_t capacity_samples);
    // Self-test: disarms, then takes the buffers out, leaving empty ones.
    CaptureBuffers take_capture();

    // Realtime callback: while armed, appends a chunk's interleaved stereo
    // input and output (same length) captured at `rate`. The first chunk
    // sets rate and channels; a chunk at another rate, or one that does not
    // fit the room the buffers were given, disarms instead. Never waits and
    // never allocates.
    VELMO_REALTIME CaptureStep capture_chunk(std::uint32_t rate, std::span<const float> input,
                                             std::span<const float> output) noexcept;

    // The supervisor's stop step: meters and counters to 0; strength,
    // enabled and the capture keep their state.
    void reset_meters() noexcept;

    // +1 per processed chunk.
    std::atomic<std::uint64_t> callbacks{0};
    // + frames per processed chunk.
    std::atomic<std::uint64_t> frames{0};
    // +1 per chunk whose input peak is exactly 0; any other chunk sets 0.
    std::atomic<std::uint64_t> silent_blocks{0};
    // As set by the user; the pipeline clamps it to 0..1 when applying it.
    std::atomic<float> strength{1.0f};
    std::atomic<float> voice{0.0f};
    std::atomic<float> in_peak{0.0f};
    std::atomic<float> out_peak{0.0f};
    // Moving average of processing time over real time.
    std::atomic<float> load{0.0f};
    // False while the page holds the original: the pipeline passes through.
    std::atomic<bool> enabled{true};
    std::atomic<bool> capture_armed{false};

private:
    std::mutex capture_mutex_;
    CaptureBuffers capture_;
};

static_assert(std::atomic<float>::is_always_lock_free);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

}  // namespace velmo_system
