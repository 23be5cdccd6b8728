/*
 * Runs the mic processing object against a fake producer and a fake consumer and checks its life
 * cycle from start to join. produce() pushes blocks of 256 into the ring and wakes the processing
 * thread, which hands its results to the sink of a Consumer; the test thread then polls the
 * consumer's atomic counters until the expected total is reached. The sample count is thus the
 * signal that work is done, and the other checks follow it. Further tests compare the scheduling
 * request with the length of a block and count allocations and locks once the stream is running.
 */
#include "velmo_system/mic_dsp.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "host_time/host_time.hpp"
#include "thread_policy/thread_policy.hpp"
#include "velmo/realtime.hpp"

namespace velmo_system::mic {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

const HqModel& test_model() {
    // Read and checked once, on first use; later calls return the same object, and tests copy it
    // into their own config.
    static const HqModel model = [] {
        std::ifstream in(VELMO_TEST_HQ_ARCHIVE, std::ios::binary);
        const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto m = HqModel::from_bytes(bytes);
        if (!m) ADD_FAILURE() << m.error().to_string();
        return *m;
    }();
    return model;
}

// Stand-in consumer: counts what the processing thread hands over; never
// allocates (it runs on the processing thread).
struct Consumer {
    std::atomic<std::uint64_t> samples{0};
    std::atomic<std::uint64_t> calls{0};
    MicDsp::Sink sink() {
        // The sink captures this, so a Consumer must outlive the MicDsp that calls it. The tests
        // declare the consumer first, and locals are destroyed in reverse order.
        return [this](std::span<const float> block) {
            samples.fetch_add(block.size());
            calls.fetch_add(1);
        };
    }
};

// Waits for a condition the other threads make true; bounded so that a
// broken thread fails the test instead of hanging it.
template <class Pred>
bool wait_for(Pred done) {
    // Gives up after 10000 sleeps of at least 1 ms, so about ten seconds or more. The extra call
    // in the return counts a condition that came true during the last sleep.
    for (int i = 0; i < 10000 && !done(); ++i) std::this_thread::sleep_for(1ms);
    return done();
}

std::unique_ptr<MicDsp> start(const MicConfig& config, std::shared_ptr<MicShared> shared,
                              Consumer& consumer) {
    auto dsp = MicDsp::start(config, std::move(shared), SpscRing::create(), consumer.sink(), 256);
    EXPECT_TRUE(dsp) << (dsp ? "" : dsp.error());
    return std::move(*dsp);
}

// Stand-in producer: pushes blocks of 256 and wakes the thread after each;
// waits for room rather than drop.
void produce(MicDsp& dsp, std::size_t blocks) {
    std::vector<float> block(256, 0.01f);
    for (std::size_t b = 0; b < blocks; ++b) {
        // This thread is the only producer, so the room seen here can't shrink before the push,
        // which is why the push must report 0 dropped samples. A timeout here leaves just this
        // helper; the calling test goes on to its own wait.
        ASSERT_TRUE(wait_for([&] { return dsp.ring()->len() + 256 <= SpscRing::kCapacity; }));
        EXPECT_EQ(dsp.ring()->push(block), 0u);
        dsp.wake();
    }
}

TEST(MicDspTest, ReportsTheStartingKindOrThePipelineError) {
    Consumer consumer;
    auto standard = start({}, std::make_shared<MicShared>(1.0f, false), consumer);
    EXPECT_EQ(standard->starting_kind(), MicEngineKind::Standard);
    MicConfig hq;
    // Setting hq is what selects the High quality engine at start; an empty config gives Standard.
    hq.hq = test_model();
    auto high = start(hq, std::make_shared<MicShared>(1.0f, true), consumer);
    EXPECT_EQ(high->starting_kind(), MicEngineKind::HighQuality);

    MicConfig bad;
    bad.model = Bytes{0, 1};
    // Calls MicDsp::start directly because the start() helper expects success. Two bytes are no
    // usable model, so the error must come back from the call itself and not later from the
    // thread.
    auto failed = MicDsp::start(bad, std::make_shared<MicShared>(1.0f, false), SpscRing::create(),
                                consumer.sink(), 256);
    ASSERT_FALSE(failed);
    // rfind with position 0 tests for a prefix only, which leaves the rest of the message free to
    // change.
    EXPECT_EQ(failed.error().rfind("mic model: ", 0), 0u);
}

TEST(MicDspTest, WakesOnPushAndProcessesEverything) {
    Consumer consumer;
    auto shared = std::make_shared<MicShared>(1.0f, false);
    auto dsp = start({}, shared, consumer);
    for (int round = 0; round < 20; ++round) {
        produce(*dsp, 4);
        const std::uint64_t want = static_cast<std::uint64_t>(round + 1) * 4 * 256;
        // Waiting for the full total lets the ring run empty between rounds, so the thread has to
        // be woken anew in the next one. The comparison is exact: after round 0 it wants 1024
        // samples, and any surplus would time out.
        ASSERT_TRUE(wait_for([&] { return consumer.samples.load() == want; }));
    }
    EXPECT_EQ(shared->blocks.load(), consumer.calls.load());
}

// The stop flag is looked at only with an empty ring: what was captured is
// processed before the thread ends.
TEST(MicDspTest, StopDrainsTheRingFirst) {
    Consumer consumer;
    auto dsp = start({}, std::make_shared<MicShared>(1.0f, false), consumer);
    // Once the thread is in its loop (a stop before that skips the loop).
    produce(*dsp, 1);
    ASSERT_TRUE(wait_for([&] { return consumer.samples.load() == 256; }));
    // 10000 is 39 blocks of 256 plus 16 samples, so the drain also has to deal with a remainder.
    // There is no wake() after the push; stopping alone must get the thread through the backlog.
    std::vector<float> block(10000, 0.0f);
    ASSERT_EQ(dsp->ring()->push(block), 0u);
    dsp.reset();
    // No wait is needed: the thread has been joined, so the count is final at 256 + 10000.
    EXPECT_EQ(consumer.samples.load(), 10256u);
}

TEST(MicDspTest, StopJoinsBothThreads) {
    for (bool quality : {false, true}) {
        Consumer consumer;
        MicConfig config;
        if (quality) config.hq = test_model();
        auto dsp = start(config, std::make_shared<MicShared>(1.0f, quality), consumer);
        produce(*dsp, 8);
        ASSERT_TRUE(wait_for([&] { return consumer.samples.load() == 8 * 256; }));
        const auto t0 = std::chrono::steady_clock::now();
        dsp.reset();  // returns only once both threads have been joined
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - t0)
                            .count();
        // The stop time is only recorded, for both engine kinds; no limit is put on it, so a slow
        // machine can't fail the test.
        RecordProperty(quality ? "stop_hq_us" : "stop_standard_us", std::to_string(us));
    }
}

TEST(MicDspTest, AsksForTheTimeConstraintOfItsPeriod) {
    // Drops requests recorded by threads of earlier tests, which would otherwise be checked below
    // as well.
    thread_policy::testing::clear();
    Consumer consumer;
    auto dsp = start({}, std::make_shared<MicShared>(1.0f, false), consumer);
    // The request comes after the start report; a processed block follows it.
    produce(*dsp, 1);
    ASSERT_TRUE(wait_for([&] { return consumer.samples.load() == 256; }));
    bool found = false;
    for (const auto& r : thread_policy::testing::requests()) {
        if (r.thread_name.rfind("velmo-mic-dsp", 0) != 0) continue;
        found = true;
        // 256 frames at 48 kHz last 5333333 ns. The computation share is half of that, rounded
        // down, and the constraint is the whole period.
        EXPECT_EQ(r.policy.period, 5333333u);
        EXPECT_EQ(r.policy.computation, 2666666u);
        EXPECT_EQ(r.policy.constraint, 5333333u);
        EXPECT_TRUE(r.policy.preemptible);
    }
    // Without this, a loop that matched no thread name would pass unnoticed.
    EXPECT_TRUE(found);
}

TEST(MicDspTest, TimeConstraintArithmetic) {
    // 64 frames at 48 kHz last 1333333 ns, the shortest period that is asked for.
    auto small = dsp_time_constraint(10);  // raised to 64 frames
    ASSERT_TRUE(small);
    EXPECT_EQ(small->period, 1333333u);
    host_time::testing::set_timebase({125, 3});
    auto converted = dsp_time_constraint(256);
    ASSERT_TRUE(converted);
    EXPECT_EQ(converted->period, 127999u);  // 5333333 ns * 3 / 125, rounded down
    EXPECT_EQ(converted->computation, 63999u);
    // Converting to ticks divides by the first number, so a zero there must give no value. A
    // timebase that can't be read ends the same way.
    host_time::testing::set_timebase({0, 1});
    EXPECT_FALSE(dsp_time_constraint(256));
    host_time::testing::set_timebase_unreadable(true);
    EXPECT_FALSE(dsp_time_constraint(256));
    // The override does not belong to any object, so it has to be put back before other tests ask
    // for a time constraint.
    host_time::testing::reset();
}

TEST(MicDspTest, SteadyStateAllocatesAndLocksNothingOnTheProcessingThread) {
    for (bool quality : {false, true}) {
        SCOPED_TRACE(quality ? "high quality" : "standard");
        Consumer consumer;
        MicConfig config;
        if (quality) config.hq = test_model();
        auto dsp = start(config, std::make_shared<MicShared>(1.0f, quality), consumer);
        // Twenty blocks of warm-up, fully processed before the counters are cleared, keep start-up
        // work out of the count.
        produce(*dsp, 20);
        ASSERT_TRUE(wait_for([&] { return consumer.samples.load() == 20 * 256; }));
        velmo::rt::reset_counts();
        // produce() allocates its block on this thread after the reset. The zeros below can hold
        // only because the counters leave this thread out.
        produce(*dsp, 200);
        ASSERT_TRUE(wait_for([&] { return consumer.samples.load() == 220 * 256; }));
        EXPECT_EQ(velmo::rt::counts().allocations, 0u);
        EXPECT_EQ(velmo::rt::counts().frees, 0u);
        EXPECT_EQ(velmo::rt::counts().blocking_locks, 0u);
    }
}

}  // namespace
}  // namespace velmo_system::mic
