// Thread scheduling policy: the time-constraint (periodic realtime) policy
// that audio processing and feeder threads ask for.
//
// `set_time_constraint` applies to the calling thread. Times are host ticks
// (see host_time: callers convert nanoseconds with the time base). The
// request is checked like the system checks it, recorded for the thread and
// for tests, and — when the process may — the thread is moved to a
// first-in-first-out realtime priority; when that is not permitted the
// thread keeps its ordinary priority and the request still succeeds, as the
// system's policy is a hint to its scheduler. Unlike the system's policy, a
// raised priority is inherited by threads the thread starts afterwards:
// start helper threads before asking. Allocates a little (the record) and
// takes a lock: call it once when a thread starts, never per block.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace thread_policy {

// Status codes of the policy call.
inline constexpr int kSuccess = 0;
inline constexpr int kInvalidArgument = 4;
inline constexpr int kFailure = 5;

struct TimeConstraint {
    std::uint32_t period = 0;       // ticks between the starts of two runs; 0: not periodic
    std::uint32_t computation = 0;  // ticks of work per period
    std::uint32_t constraint = 0;   // ticks from start to end of the work
    bool preemptible = true;

    friend bool operator==(const TimeConstraint&, const TimeConstraint&) = default;
};

// Asks for `policy` on the calling thread. kInvalidArgument when computation
// is 0, computation exceeds constraint, or a periodic constraint exceeds the
// period.
int set_time_constraint(const TimeConstraint& policy);

// The policy the calling thread holds (its last accepted request), if any.
std::optional<TimeConstraint> current();

namespace testing {

struct Request {
    std::thread::id thread;
    std::string thread_name;  // as set for the thread when it asked
    TimeConstraint policy;
    int status = kSuccess;
    bool raised = false;  // the thread got a realtime priority
};

// Every request since start or the last clear, oldest first.
std::vector<Request> requests();
void clear();
// Makes every following request fail with `status` (kSuccess accepts again).
void refuse_with(int status);

}  // namespace testing
}  // namespace thread_policy
