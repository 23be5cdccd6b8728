// SpscRing: the one way microphone samples cross threads. A lock-free
// single-producer single-consumer ring of 16384 mono f32 samples.
//
//   auto ring = mic::SpscRing::create();            // allocates; off the audio threads
//   std::size_t dropped = ring->push(block);        // producer thread
//   std::size_t got = ring->pop(dest);              // consumer thread
//
// Ownership: shared by reference count (std::shared_ptr) between the side
// that produces and the side that consumes; whichever lets go last frees it.
//
// Threads: exactly one producer thread calls `push`; exactly one consumer
// thread calls `pop`, `peek`, `take`, `at` and `skip`. `len` may be called by
// either (and by an observer). The two sides never wait for each other.
//
// Cost: `create` allocates once (the zeroed buffer). Every other call is
// realtime-safe: no allocation, no lock, no system call, and costs one copy
// of the samples it moves. Nothing blocks; a full ring drops the samples
// that do not fit (push returns how many) and an empty ring gives nothing.
//
// Counters: `write` and `read` count every sample ever written and read, as
// free-running u64 (at 48 kHz they wrap after millions of years). Counter
// value c addresses slot c % kCapacity; the fill level is write - read, from
// 0 to kCapacity.
//
// Why the memory orderings are enough (the two counters are the only shared
// state besides the slots):
//   - A side loads its own counter relaxed: only it ever stores that counter,
//     so it always sees its own last value.
//   - The producer copies samples into the slots and only then stores the new
//     `write` with release. The consumer loads `write` with acquire before it
//     reads slots below it, so the copies happen-before its reads.
//   - The consumer reads the slots and only then stores the new `read` with
//     release. The producer loads `read` with acquire before it overwrites
//     slots below it, so the consumer's reads of those slots happen-before
//     the overwrite. A slot is thus never read and written at once.
//   - A side may see a stale value of the other counter. That is always
//     safe: a stale `write` shows fewer samples than there are, a stale
//     `read` less room than there is, never more.
//   - `len` loads `read` before `write`, both with acquire. Whatever `read`
//     it sees was stored after the consumer had seen at least that much of
//     `write`, and that earlier `write` happens-before the later load, so the
//     `write` it loads is never smaller: the difference cannot underflow.
// The counters sit on cache lines of their own so the two sides do not
// invalidate each other's line on every store.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "velmo/realtime.hpp"

namespace velmo_system::mic {

class SpscRing {
public:
    static constexpr std::size_t kCapacity = 16384;

    // A new empty ring with a zeroed buffer. Allocates.
    static std::shared_ptr<SpscRing> create();

    SpscRing(const SpscRing&) = delete;
    SpscRing& operator=(const SpscRing&) = delete;

    std::size_t capacity() const noexcept { return kCapacity; }

    // Fill level: samples written and not yet read.
    VELMO_REALTIME std::size_t len() const noexcept {
        const std::uint64_t r = read_.load(std::memory_order_acquire);
        const std::uint64_t w = write_.load(std::memory_order_acquire);
        return static_cast<std::size_t>(w - r);
    }

    // Producer. Writes as many of `samples` as fit behind the ones already
    // there and returns how many did not fit (the caller counts them as
    // dropped).
    VELMO_REALTIME std::size_t push(std::span<const float> samples) noexcept;

    // Consumer. Moves min(dest.size(), len()) samples from the front into
    // `dest` and returns how many.
    VELMO_REALTIME std::size_t pop(std::span<float> dest) noexcept;

    // Consumer. The front sample without taking it; false when empty.
    VELMO_REALTIME bool peek(float& out) const noexcept {
        const std::uint64_t r = read_.load(std::memory_order_relaxed);
        if (write_.load(std::memory_order_acquire) == r) return false;
        out = buffer_[static_cast<std::size_t>(r % kCapacity)];
        return true;
    }

    // Consumer. Takes the front sample; false when empty.
    VELMO_REALTIME bool take(float& out) noexcept {
        const std::uint64_t r = read_.load(std::memory_order_relaxed);
        if (write_.load(std::memory_order_acquire) == r) return false;
        out = buffer_[static_cast<std::size_t>(r % kCapacity)];
        read_.store(r + 1, std::memory_order_release);
        return true;
    }

    // Consumer. The sample `k` places behind the front, without taking it.
    // Only for k below the fill level this thread last read with `len` (and
    // has not taken, popped or skipped since): the acquire in that load is
    // what makes the slot's contents visible. Lets a reader walk a block in
    // place and release it with one `skip`.
    VELMO_REALTIME float at(std::size_t k) const noexcept {
        const std::uint64_t r = read_.load(std::memory_order_relaxed);
        return buffer_[static_cast<std::size_t>((r + k) % kCapacity)];
    }

    // Consumer. Drops up to `count` samples from the front; returns how many.
    VELMO_REALTIME std::size_t skip(std::size_t count) noexcept;

    // Counters, for tests and meters.
    std::uint64_t written() const noexcept { return write_.load(std::memory_order_acquire); }
    std::uint64_t consumed() const noexcept { return read_.load(std::memory_order_acquire); }

private:
    SpscRing() = default;

    std::array<float, kCapacity> buffer_{};
    alignas(64) std::atomic<std::uint64_t> write_{0};
    // The class's alignment rounds its size up to a whole line, so nothing
    // that follows the ring in memory shares `read_`'s line.
    alignas(64) std::atomic<std::uint64_t> read_{0};
};

}  // namespace velmo_system::mic
