#include "dispatch/dispatch.hpp"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "velmo/fatal.hpp"

namespace dispatch {
namespace {

using Clock = std::chrono::steady_clock;

// What the worker thread and the handles share. The worker holds its own
// reference so that a queue released from one of its blocks can still drain.
struct State {
    explicit State(std::string l) : label(std::move(l)) {}
    const std::string label;
    std::mutex mutex;
    std::condition_variable wake;
    // Keyed by (due, sequence): due order, then queue order among equals.
    std::map<std::pair<Clock::time_point, std::uint64_t>, Block> pending;
    std::uint64_t next_seq = 0;
    bool closing = false;
};

thread_local const State* t_current = nullptr;

void run(const std::shared_ptr<State>& state) {
    t_current = state.get();
    std::unique_lock lock(state->mutex);
    for (;;) {
        if (state->pending.empty()) {
            if (state->closing) break;
            state->wake.wait(lock);
            continue;
        }
        auto first = state->pending.begin();
        if (first->first.first > Clock::now()) {
            state->wake.wait_until(lock, first->first.first);
            continue;
        }
        Block block = std::move(first->second);
        state->pending.erase(first);
        lock.unlock();
        block();
        // Dropped outside the lock: the block may hold the queue's last handle,
        // whose release takes this lock.
        block = Block{};
        lock.lock();
    }
    t_current = nullptr;
}

void push(State& state, Clock::time_point due, Block block) {
    {
        std::lock_guard lock(state.mutex);
        state.pending.emplace(std::pair{due, state.next_seq++}, std::move(block));
    }
    state.wake.notify_one();
}

}  // namespace

struct Queue::Impl {
    explicit Impl(std::string label) : state(std::make_shared<State>(std::move(label))) {
        thread = std::thread([s = state] { run(s); });
    }
    ~Impl() {
        {
            std::lock_guard lock(state->mutex);
            state->closing = true;
        }
        state->wake.notify_one();
        if (t_current == state.get()) {
            thread.detach();  // released by its own block: it drains and ends by itself
        } else {
            thread.join();
        }
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    std::shared_ptr<State> state;
    std::thread thread;
};

Queue Queue::create(std::string label) {
    return Queue(std::make_shared<Impl>(std::move(label)));
}

std::string Queue::current_label() {
    return t_current ? t_current->label : std::string();
}

const std::string& Queue::label() const {
    static const std::string none;
    return impl_ ? impl_->state->label : none;
}

void Queue::async(Block block) const {
    if (!impl_) velmo::fatal("dispatch: async on a null queue");
    push(*impl_->state, Clock::now(), std::move(block));
}

void Queue::async_after(std::chrono::nanoseconds delay, Block block) const {
    if (!impl_) velmo::fatal("dispatch: async_after on a null queue");
    const auto due = Clock::now() + std::chrono::duration_cast<Clock::duration>(delay);
    push(*impl_->state, due, std::move(block));
}

void Queue::sync(Block block) const {
    if (!impl_) velmo::fatal("dispatch: sync on a null queue");
    if (is_current()) velmo::fatal("dispatch: sync on the current queue");
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    push(*impl_->state, Clock::now(), Block([&] {
        block();
        // Notify under the lock: the waiter's stack owns cv and may
        // return as soon as it sees done.
        std::lock_guard lock(mutex);
        done = true;
        cv.notify_one();
    }));
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return done; });
}

void Queue::barrier() const {
    sync(Block([] {}));
}

bool Queue::is_current() const {
    return impl_ && t_current == impl_->state.get();
}

}  // namespace dispatch
