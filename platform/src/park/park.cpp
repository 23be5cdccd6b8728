#include "park/park.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace park {
namespace {

static_assert(std::atomic<std::uint32_t>::is_always_lock_free &&
                  sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t),
              "the futex waits on the atomic's own word");

std::uint32_t* word_address(std::atomic<std::uint32_t>& word) noexcept {
    return reinterpret_cast<std::uint32_t*>(&word);
}

}  // namespace

void WakeFlag::raise() noexcept {
    // Release: what the waker wrote before raising (samples pushed into a
    // ring, a stop flag) is visible to the sleeper that sees the flag.
    // Only a raise that changes the word needs a system call: a flag already
    // up has a wake on its way or a sleeper that has not parked yet.
    if (word_.exchange(1, std::memory_order_release) != 0) return;
    (void)syscall(SYS_futex, word_address(word_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

bool WakeFlag::park_for(std::chrono::nanoseconds timeout) noexcept {
    if (word_.exchange(0, std::memory_order_acquire) != 0) return true;
    if (timeout.count() > 0) {
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000'000);
        ts.tv_nsec = static_cast<long>(timeout.count() % 1'000'000'000);
        // The kernel compares the word with 0 before it sleeps, so a raise
        // between the exchange above and this call is not lost (EAGAIN).
        (void)syscall(SYS_futex, word_address(word_), FUTEX_WAIT_PRIVATE, 0, &ts, nullptr, 0);
    }
    return word_.exchange(0, std::memory_order_acquire) != 0;
}

}  // namespace park
