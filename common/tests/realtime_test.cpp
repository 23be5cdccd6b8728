/*
 * Checks that allocations, frees and blocking locks are counted only on a thread inside a realtime
 * scope, and that the mark stays with its thread.
 */
#include "velmo/realtime.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <thread>

namespace {

// Calls to the allocation functions themselves cannot be optimised away,
// unlike new-expressions.
void allocate_and_free() { ::operator delete(::operator new(16)); }

TEST(Realtime, CountsOnlyMarkedThreads) {
    velmo::rt::reset_counts();
    allocate_and_free();
    EXPECT_EQ(velmo::rt::counts().allocations, 0u);
    {
        velmo::rt::RealtimeScope rt;
        allocate_and_free();
        {
            // Suspends counting for the inner pair, so of three allocate_and_free calls only the
            // second counts, giving 1 and 1 below.
            velmo::rt::AllowAllocScope allowed;
            allocate_and_free();
        }
        velmo::rt::note_blocking_lock();
    }
    const auto c = velmo::rt::counts();
    EXPECT_EQ(c.allocations, 1u);
    EXPECT_EQ(c.frees, 1u);
    EXPECT_EQ(c.blocking_locks, 1u);
}

TEST(Realtime, MarkIsPerThread) {
    velmo::rt::reset_counts();
    velmo::rt::RealtimeScope rt;
    EXPECT_FALSE([] {
        // Starts true, so false can only come from the new thread's write.
        bool seen = true;
        std::thread t([&] { seen = velmo::rt::on_realtime_thread(); });
        t.join();
        return seen;
    }());
    EXPECT_TRUE(velmo::rt::on_realtime_thread());
}

}  // namespace
