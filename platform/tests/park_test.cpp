#include "park/park.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace park {
namespace {

using namespace std::chrono_literals;

TEST(WakeFlagTest, RaiseBeforeParkIsNotLost) {
    WakeFlag flag;
    flag.raise();
    flag.raise();  // a second raise adds nothing
    EXPECT_TRUE(flag.is_raised());
    EXPECT_TRUE(flag.park_for(0ns));
    EXPECT_FALSE(flag.is_raised());
    EXPECT_FALSE(flag.park_for(1ms));  // nobody raised it again
}

// A sleeper with a very long timeout returns with `true` only when woken;
// a lost wake would make it time out and fail.
TEST(WakeFlagTest, RaiseFromAnotherThreadWakesTheSleeper) {
    WakeFlag flag;
    std::atomic<int> data{0};
    for (int round = 1; round <= 50; ++round) {
        std::thread waker([&] {
            data.store(round, std::memory_order_relaxed);
            flag.raise();
        });
        while (!flag.park_for(60s)) {
        }
        EXPECT_EQ(data.load(std::memory_order_relaxed), round);
        waker.join();
    }
}

}  // namespace
}  // namespace park
