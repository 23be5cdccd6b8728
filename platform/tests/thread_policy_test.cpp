/*
 * Checks that a time-constraint request takes effect on the thread that makes it, that bad or
 * refused requests leave the thread without a policy, and that all of them are logged. Requests
 * are made on short-lived threads, so no policy carries over between cases. The log and the forced
 * status outlive a test, so the fixture resets them around each one.
 */
#include "thread_policy/thread_policy.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>

namespace {

using thread_policy::TimeConstraint;

// The tests compare the log's exact size, so it has to start empty.
class ThreadPolicy : public ::testing::Test {
protected:
    void SetUp() override {
        thread_policy::testing::clear();
        thread_policy::testing::refuse_with(thread_policy::kSuccess);
    }
    // One test forces a failure status; restoring success keeps that from reaching later tests.
    void TearDown() override { thread_policy::testing::refuse_with(thread_policy::kSuccess); }
};

// Runs `policy` on a fresh named thread; returns its status and what the
// thread held afterwards.
std::pair<int, std::optional<TimeConstraint>> ask_on_thread(const char* name,
                                                            const TimeConstraint& policy) {
    std::pair<int, std::optional<TimeConstraint>> out;
    std::thread t([&] {
        // Named before the request, because the log entry is checked for the name. Linux allows 15
        // characters and leaves the name unchanged if it is longer.
        pthread_setname_np(pthread_self(), name);
        out.first = thread_policy::set_time_constraint(policy);
        out.second = thread_policy::current();
    });
    // Both results are written through a reference to `out`, so the thread must end before it is
    // read.
    t.join();
    return out;
}

TEST_F(ThreadPolicy, AcceptedRequestIsHeldByItsThreadAndRecorded) {
    // 256 samples at 48 kHz in 1/1 ticks: half computation, constraint = period.
    const TimeConstraint dsp{5'333'333, 2'666'666, 5'333'333, true};
    const auto [status, held] = ask_on_thread("velmo-mic-dsp", dsp);
    EXPECT_EQ(status, thread_policy::kSuccess);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(*held, dsp);
    // Only that thread holds it.
    EXPECT_FALSE(thread_policy::current().has_value());

    const auto log = thread_policy::testing::requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].thread_name, "velmo-mic-dsp");
    EXPECT_EQ(log[0].policy, dsp);
    EXPECT_EQ(log[0].status, thread_policy::kSuccess);
}

TEST_F(ThreadPolicy, InvalidRequestsAreRejectedAndNotHeld) {
    struct Row {
        TimeConstraint policy;
        int status;
    };
    // In the aperiodic row the constraint of 100 exceeds the period of 0, yet it is accepted: the
    // period limits the constraint only when it is not zero.
    const Row rows[] = {
        {{5'333'000, 1'333'250, 2'666'500, true}, thread_policy::kSuccess},
        {{0, 100, 100, true}, thread_policy::kSuccess},              // aperiodic
        {{1000, 0, 500, true}, thread_policy::kInvalidArgument},     // no computation
        {{1000, 600, 500, true}, thread_policy::kInvalidArgument},   // computation > constraint
        {{1000, 500, 1001, true}, thread_policy::kInvalidArgument},  // constraint > period
        {{1000, 500, 1000, false}, thread_policy::kSuccess},         // constraint = period
    };
    for (const auto& r : rows) {
        const auto [status, held] = ask_on_thread("velmo-test", r.policy);
        EXPECT_EQ(status, r.status)
            << r.policy.period << "/" << r.policy.computation << "/" << r.policy.constraint;
        EXPECT_EQ(held.has_value(), r.status == thread_policy::kSuccess);
    }
    // Rejected requests are logged as well, so all six rows count.
    EXPECT_EQ(thread_policy::testing::requests().size(), std::size(rows));
}

// The policy is one the table above shows to be accepted, so the failure can come only from the
// forced status.
TEST_F(ThreadPolicy, RefusalIsReportedAndThreadKeepsItsPolicy) {
    thread_policy::testing::refuse_with(thread_policy::kFailure);
    const auto [status, held] =
        ask_on_thread("velmo-feeder", {5'333'000, 1'333'250, 2'666'500, true});
    EXPECT_EQ(status, thread_policy::kFailure);
    EXPECT_FALSE(held.has_value());
    const auto log = thread_policy::testing::requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].status, thread_policy::kFailure);
    EXPECT_FALSE(log[0].raised);
}

}  // namespace
