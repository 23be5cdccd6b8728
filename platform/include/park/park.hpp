// Thread parking on a wake flag: one thread sleeps until another raises the
// flag or a timeout passes.
//
// A WakeFlag is one atomic 32-bit word. `raise` sets it and wakes a sleeper
// (at most one system call, no lock, no allocation: safe on audio threads,
// including the IO procedure that wakes a processing thread after a push).
// `park_for` returns at once when the flag is up and otherwise sleeps on the
// word itself until raised or timed out; it lowers the flag on the way out,
// so a raise is never lost: one raised while the sleeper was busy makes its
// next park return at once. Wakes may be spurious; callers re-check their
// own conditions.
//
// C++20's std::atomic::wait has no timeout, and a sleeper must never depend
// on the waker alone, so this layer waits on the word with the host's
// address-wait call (a futex here) with a bounded time.
//
// One sleeper per flag; any number of wakers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace park {

class WakeFlag {
public:
    WakeFlag() = default;
    WakeFlag(const WakeFlag&) = delete;
    WakeFlag& operator=(const WakeFlag&) = delete;

    // Raises the flag and wakes the sleeper if there is one. Realtime-safe.
    void raise() noexcept;

    // Sleeps until the flag is raised or `timeout` has passed; returns true
    // when it was raised. Lowers the flag.
    bool park_for(std::chrono::nanoseconds timeout) noexcept;

    bool is_raised() const noexcept { return word_.load(std::memory_order_acquire) != 0; }

private:
    std::atomic<std::uint32_t> word_{0};
};

}  // namespace park
