#include "thread_policy/thread_policy.hpp"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <mutex>

namespace thread_policy {
namespace {

struct Log {
    std::mutex mutex;
    std::vector<testing::Request> requests;
};

Log& log() {
    static Log* const instance = new Log;  // never destroyed: threads may ask during exit
    return *instance;
}

std::atomic<int> g_refusal{kSuccess};
thread_local std::optional<TimeConstraint> t_policy;

std::string current_thread_name() {
    char name[64] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
    return name;
}

bool valid(const TimeConstraint& p) {
    if (p.computation == 0 || p.computation > p.constraint) return false;
    return p.period == 0 || p.constraint <= p.period;
}

// The lowest first-in-first-out priority: above every ordinary thread, below
// any realtime thread the system runs itself. Without the privilege (the
// usual case for a desktop user here) the call fails and nothing changes.
bool try_raise_priority() {
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

}  // namespace

int set_time_constraint(const TimeConstraint& policy) {
    testing::Request request{std::this_thread::get_id(), current_thread_name(), policy, kSuccess,
                             false};
    const int refusal = g_refusal.load(std::memory_order_relaxed);
    if (!valid(policy)) {
        request.status = kInvalidArgument;
    } else if (refusal != kSuccess) {
        request.status = refusal;
    } else {
        request.raised = try_raise_priority();
        t_policy = policy;
    }
    const int status = request.status;
    Log& l = log();
    std::lock_guard lock(l.mutex);
    l.requests.push_back(std::move(request));
    return status;
}

std::optional<TimeConstraint> current() {
    return t_policy;
}

namespace testing {

std::vector<Request> requests() {
    Log& l = log();
    std::lock_guard lock(l.mutex);
    return l.requests;
}

void clear() {
    Log& l = log();
    std::lock_guard lock(l.mutex);
    l.requests.clear();
}

void refuse_with(int status) {
    g_refusal.store(status, std::memory_order_relaxed);
}

}  // namespace testing
}  // namespace thread_policy
