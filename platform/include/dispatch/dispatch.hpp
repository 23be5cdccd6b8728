// Serial dispatch queues and blocks: the stand-in for the system's queue
// service, used for audio property listeners and for the privacy request's
// answer.
//
// A `Queue` is a refcounted handle to one serial queue with its own worker
// thread. Blocks given to `async` run one at a time on that thread, in the
// order they were queued (delayed blocks at or after their deadline). When
// the last handle goes, the queue accepts nothing more, runs what is still
// queued (waiting for delayed blocks to fall due) and its thread ends; if the
// last handle goes on another thread, that thread waits for this, so no
// block of a released queue runs after the release returns. If the last
// handle is dropped by a block on the queue itself, the queue drains on its
// own and its thread ends afterwards.
//
// `Block` (a `SharedBlock<void()>`) is a copyable, shared callable: copies
// refer to the same function object (captures are not copied), as retained
// blocks are. Blocks with arguments (a completion taking a bool) use
// `SharedBlock<void(bool)>`.
//
// Costs: `Queue::create` starts a thread; `async` allocates one queue entry
// and takes the queue's lock briefly. None of this is for audio threads.
// `sync` and `barrier` block the caller until the queue has reached them;
// calling either from a block on the same queue is a fatal error (it would
// never return).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace dispatch {

// A refcounted callable with signature Sig. Copies share one function object.
template <class Sig>
class SharedBlock;

template <class R, class... Args>
class SharedBlock<R(Args...)> {
public:
    SharedBlock() = default;
    template <class F,
              class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, SharedBlock> &&
                                       std::is_invocable_r_v<R, std::decay_t<F>&, Args...>>>
    SharedBlock(F&& f)  // NOLINT: implicit, a lambda is a block
        : fn_(std::make_shared<std::function<R(Args...)>>(std::forward<F>(f))) {}

    // Runs the block; an empty block does nothing and returns R{}.
    R operator()(Args... args) const {
        if (!fn_ || !*fn_) {
            if constexpr (std::is_void_v<R>) {
                return;
            } else {
                return R{};
            }
        }
        return (*fn_)(std::forward<Args>(args)...);
    }
    explicit operator bool() const noexcept { return fn_ && *fn_; }
    // Number of handles sharing this block (for tests of retain/release).
    long use_count() const noexcept { return fn_.use_count(); }

private:
    std::shared_ptr<std::function<R(Args...)>> fn_;
};

// What queues run.
using Block = SharedBlock<void()>;

class Queue {
public:
    // A null handle: every call on it is a fatal error except bool/label.
    Queue() = default;

    // A new serial queue labelled `label`; its thread starts at once.
    static Queue create(std::string label);

    // The label of the queue whose block is running on the calling thread,
    // or an empty string when the caller is not on a queue.
    static std::string current_label();

    explicit operator bool() const noexcept { return impl_ != nullptr; }
    const std::string& label() const;

    // Queues `block` to run after every block queued before it.
    void async(Block block) const;
    // Queues `block` to run once `delay` has passed.
    void async_after(std::chrono::nanoseconds delay, Block block) const;
    // Runs `block` on the queue and waits for it to finish.
    void sync(Block block) const;
    // Waits until every block queued before the call (and already due) has run.
    void barrier() const;
    // True when the caller is a block running on this queue.
    bool is_current() const;

    // Number of handles to this queue (for tests of release).
    long use_count() const noexcept { return impl_.use_count(); }

    friend bool operator==(const Queue& a, const Queue& b) noexcept { return a.impl_ == b.impl_; }

private:
    struct Impl;
    explicit Queue(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace dispatch
