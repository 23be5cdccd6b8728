/*
 * Tests the promises of dispatch::Queue and dispatch::Block: blocks run one at a time and in
 * order, a release lets queued and delayed blocks finish, and a nested sync on the same queue is
 * fatal. Blocks mostly write to locals captured by reference, so a test must first make sure they
 * have finished, by barrier(), by the end of the queue's scope or by a condition variable, before
 * it reads the results.
 */
#include "dispatch/dispatch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(DispatchQueue, RunsBlocksInOrderOnItsOwnLabelledThread) {
    auto q = dispatch::Queue::create("velmo.test.order");
    EXPECT_EQ(q.label(), "velmo.test.order");
    // The test's own thread belongs to no queue, so the label is empty.
    EXPECT_EQ(dispatch::Queue::current_label(), "");
    EXPECT_FALSE(q.is_current());

    std::vector<int> seen;  // touched only on the queue, read after sync
    std::vector<std::string> labels;
    const auto caller = std::this_thread::get_id();
    bool off_caller = true;
    for (int i = 0; i < 100; ++i) {
        // `i` is captured by value because the loop moves on before the block runs.
        q.async([&, i] {
            seen.push_back(i);
            labels.push_back(dispatch::Queue::current_label());
            off_caller = off_caller && std::this_thread::get_id() != caller && q.is_current();
        });
    }
    q.barrier();
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], i);
    for (const auto& l : labels) EXPECT_EQ(l, "velmo.test.order");
    EXPECT_TRUE(off_caller);
}

TEST(DispatchQueue, BlocksFromManyThreadsNeverOverlap) {
    auto q = dispatch::Queue::create("velmo.test.serial");
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    int total = 0;  // unsynchronised on purpose: only the serial queue touches it
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t) {
        producers.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                q.async([&] {
                    // fetch_add returns the count before the addition; anything but 0 means
                    // another block was inside at that moment.
                    if (inside.fetch_add(1) != 0) overlapped = true;
                    ++total;
                    inside.fetch_sub(1);
                });
            }
        });
    }
    // Joining first guarantees that all 4 x 200 = 800 blocks are queued before the barrier.
    for (auto& p : producers) p.join();
    q.barrier();
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(total, 800);
}

TEST(DispatchQueue, ReleaseRunsQueuedBlocksAndNothingAfter) {
    std::atomic<int> ran{0};
    std::atomic<bool> gate{false};
    {
        auto q = dispatch::Queue::create("velmo.test.release");
        // Hold the queue busy so the later blocks are still queued at release.
        q.async([&] {
            while (!gate.load()) std::this_thread::sleep_for(1ms);
            ran.fetch_add(1);
        });
        for (int i = 0; i < 10; ++i) q.async([&] { ran.fetch_add(1); });
        // Opened while the handle still exists; otherwise the release at the end of the scope
        // would wait for a block that never finishes. The total is 1 + 10 = 11.
        gate = true;
    }
    // The release waited for everything that was queued.
    EXPECT_EQ(ran.load(), 11);
}

TEST(DispatchQueue, DelayedBlocksRunAfterTheirDelayAndBeforeRelease) {
    std::atomic<int> order{0};
    int delayed_at = -1;
    int immediate_at = -1;
    // Taken before the block is queued, so the measured time cannot fall short of the delay.
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point delayed_time;
    {
        auto q = dispatch::Queue::create("velmo.test.after");
        q.async_after(30ms, [&] {
            delayed_at = order.fetch_add(1);
            delayed_time = std::chrono::steady_clock::now();
        });
        // Queued second but runs first and draws 0 from the counter, leaving 1 for the delayed
        // block.
        q.async([&] { immediate_at = order.fetch_add(1); });
    }
    EXPECT_EQ(immediate_at, 0);
    EXPECT_EQ(delayed_at, 1);
    EXPECT_GE(delayed_time - start, 30ms);
}

TEST(DispatchQueue, LastHandleDroppedByItsOwnBlockDrains) {
    std::mutex m;
    std::condition_variable cv;
    int ran = 0;
    {
        auto q = dispatch::Queue::create("velmo.test.self-release");
        auto held = std::make_shared<dispatch::Queue>(q);
        // The block must be mutable to reset its captured pointer, which drops a queue handle on
        // the queue's own thread.
        q.async([held]() mutable { held.reset(); });
        for (int i = 0; i < 3; ++i) {
            q.async([&] {
                std::lock_guard lock(m);
                ++ran;
                cv.notify_all();
            });
        }
        // Our handle goes first; the block's copy is the last.
    }
    // The end of the scope does not prove that the three blocks have run, so the test waits. The
    // predicate also covers notifications sent before the wait began; ten seconds is only the
    // limit for failure.
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return ran == 3; }));
}

TEST(DispatchBlock, CopiesShareOneFunctionObject) {
    int calls = 0;
    dispatch::Block a([&calls] { ++calls; });
    dispatch::Block b = a;
    EXPECT_EQ(a.use_count(), 2);
    a();
    b();
    EXPECT_EQ(calls, 2);
    dispatch::Block empty;
    EXPECT_FALSE(empty);
    empty();  // no-op

    auto q = dispatch::Queue::create("velmo.test.block");
    q.async(a);
    // On a serial queue sync returns after the earlier async block has run, so the count is 2 + 2
    // = 4 without a barrier.
    q.sync(b);
    EXPECT_EQ(calls, 4);
    // The queue gave its copies back.
    EXPECT_EQ(a.use_count(), 2);
}

TEST(DispatchQueueDeath, SyncOnOwnQueueIsFatal) {
    // This style starts the test program afresh for the child instead of continuing from a fork,
    // which matters where threads are involved.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto q = dispatch::Queue::create("velmo.test.deadlock");
            q.sync([&q] { q.sync([] {}); });
        },
        "sync on the current queue");
}

}  // namespace
