#include "host_time/host_time.hpp"

#include <atomic>
#include <ctime>
#include <limits>

namespace host_time {
namespace {

// numer in the high half, denom in the low half: one word, so a reader never
// sees the numer of one time base with the denom of another.
std::atomic<std::uint64_t> g_timebase{(std::uint64_t{1} << 32) | 1u};
std::atomic<bool> g_unreadable{false};
std::atomic<testing::ClockNs> g_clock{nullptr};

Timebase current() noexcept {
    const std::uint64_t packed = g_timebase.load(std::memory_order_relaxed);
    return Timebase{static_cast<std::uint32_t>(packed >> 32), static_cast<std::uint32_t>(packed)};
}

std::uint64_t monotonic_ns() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

// value × mul / div without a 128-bit type: split value by div so that every
// partial product fits in 64 bits (mul and div are 32-bit).
std::uint64_t mul_div(std::uint64_t value, std::uint32_t mul, std::uint32_t div) noexcept {
    if (mul == 0 || div == 0) return 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t whole = value / div;
    const std::uint64_t rest = value % div;  // < 2^32, so rest × mul < 2^64
    if (whole > kMax / mul) return kMax;
    const std::uint64_t high = whole * mul;
    const std::uint64_t low = rest * mul / div;
    return high > kMax - low ? kMax : high + low;
}

}  // namespace

std::uint64_t now_ns() noexcept {
    const testing::ClockNs clock = g_clock.load(std::memory_order_acquire);
    return clock ? clock() : monotonic_ns();
}

std::uint64_t now() noexcept {
    return ns_to_ticks(now_ns(), current());
}

int timebase_info(Timebase& out) noexcept {
    if (g_unreadable.load(std::memory_order_relaxed)) return kFailure;
    out = current();
    return kSuccess;
}

std::uint64_t ticks_to_ns(std::uint64_t ticks, Timebase tb) noexcept {
    return mul_div(ticks, tb.numer, tb.denom);
}

std::uint64_t ns_to_ticks(std::uint64_t ns, Timebase tb) noexcept {
    return mul_div(ns, tb.denom, tb.numer);
}

namespace testing {

void set_timebase(Timebase tb) noexcept {
    g_timebase.store((std::uint64_t{tb.numer} << 32) | tb.denom, std::memory_order_relaxed);
}

void set_timebase_unreadable(bool unreadable) noexcept {
    g_unreadable.store(unreadable, std::memory_order_relaxed);
}

void set_clock(ClockNs clock) noexcept {
    g_clock.store(clock, std::memory_order_release);
}

void reset() noexcept {
    set_timebase(Timebase{});
    set_timebase_unreadable(false);
    set_clock(nullptr);
}

}  // namespace testing
}  // namespace host_time
