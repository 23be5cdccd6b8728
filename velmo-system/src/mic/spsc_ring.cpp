/*
 * Passes float samples from one producer thread to one consumer thread without locks. write_ and
 * read_ count samples since the start instead of holding positions, so w - r is the fill level and
 * a full ring differs from an empty one. push advances only write_; pop and skip advance only
 * read_. Each side moves its counter after it has finished with the slots, and the other side's
 * acquire load makes that work visible.
 */
#include "velmo_system/spsc_ring.hpp"

#include <algorithm>

namespace velmo_system::mic {

namespace {
constexpr std::size_t slot(std::uint64_t counter) noexcept {
    return static_cast<std::size_t>(counter % SpscRing::kCapacity);
}
}  // namespace

std::shared_ptr<SpscRing> SpscRing::create() {
    // The constructor is private, so make_shared cannot reach it.
    return std::shared_ptr<SpscRing>(new SpscRing());
}

// Returns how many samples did not fit; these are the last ones of the span.
std::size_t SpscRing::push(std::span<const float> samples) noexcept {
    const std::uint64_t w = write_.load(std::memory_order_relaxed);
    const std::uint64_t r = read_.load(std::memory_order_acquire);
    const std::size_t room = kCapacity - static_cast<std::size_t>(w - r);
    const std::size_t n = std::min(samples.size(), room);
    const std::size_t at = slot(w);
    // If kCapacity were 8, with w = 14 and r = 9, room is 3 and at is 6: two samples go to slots 6
    // and 7, the third to slot 0.
    const std::size_t first = std::min(n, kCapacity - at);
    std::copy_n(samples.data(), first, buffer_.data() + at);
    std::copy_n(samples.data() + first, n - first, buffer_.data());
    write_.store(w + n, std::memory_order_release);
    return samples.size() - n;
}

std::size_t SpscRing::pop(std::span<float> dest) noexcept {
    const std::uint64_t r = read_.load(std::memory_order_relaxed);
    const std::uint64_t w = write_.load(std::memory_order_acquire);
    const std::size_t n = std::min(dest.size(), static_cast<std::size_t>(w - r));
    const std::size_t at = slot(r);
    const std::size_t first = std::min(n, kCapacity - at);
    std::copy_n(buffer_.data() + at, first, dest.data());
    std::copy_n(buffer_.data(), n - first, dest.data() + first);
    read_.store(r + n, std::memory_order_release);
    return n;
}

std::size_t SpscRing::skip(std::size_t count) noexcept {
    const std::uint64_t r = read_.load(std::memory_order_relaxed);
    const std::uint64_t w = write_.load(std::memory_order_acquire);
    const std::size_t n = std::min(count, static_cast<std::size_t>(w - r));
    // Release: the consumer may have peeked at a skipped slot, and that read
    // must happen-before the producer reuses the slot.
    read_.store(r + n, std::memory_order_release);
    return n;
}

}  // namespace velmo_system::mic
