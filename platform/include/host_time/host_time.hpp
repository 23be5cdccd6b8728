// Host time: the machine's monotonic clock in host ticks, and the time base
// that converts ticks to nanoseconds (ns = ticks × numer / denom).
//
// On this layer the clock is CLOCK_MONOTONIC and the time base is 1/1 (one
// tick per nanosecond) unless a test installs another time base or clock
// source; the simulated audio hardware can install its own clock so that IO
// time stamps and `now()` agree. Every call is lock-free, never allocates
// and may run on any thread, audio threads included.
#pragma once

#include <cstdint>

namespace host_time {

struct Timebase {
    std::uint32_t numer = 1;
    std::uint32_t denom = 1;
};

// Status of `timebase_info`: 0 when the time base was read.
inline constexpr int kSuccess = 0;
inline constexpr int kFailure = 5;

// Host ticks now.
std::uint64_t now() noexcept;
// Nanoseconds now on the same clock.
std::uint64_t now_ns() noexcept;

// Fills `out` and returns kSuccess, or returns kFailure (out untouched) when
// the time base cannot be read.
int timebase_info(Timebase& out) noexcept;

// Exact conversions (no intermediate overflow); results past 2^64 - 1
// saturate. A zero numer or denom gives 0.
std::uint64_t ticks_to_ns(std::uint64_t ticks, Timebase tb) noexcept;
std::uint64_t ns_to_ticks(std::uint64_t ns, Timebase tb) noexcept;

namespace testing {

// Replaces the time base (for example 125/3) for the whole process.
void set_timebase(Timebase tb) noexcept;
// Makes `timebase_info` fail until reset.
void set_timebase_unreadable(bool unreadable) noexcept;
// Replaces the clock source (nanoseconds); null restores the monotonic clock.
using ClockNs = std::uint64_t (*)() noexcept;
void set_clock(ClockNs clock) noexcept;
// Back to the monotonic clock, time base 1/1, readable.
void reset() noexcept;

}  // namespace testing
}  // namespace host_time
