// An unbounded command channel: any thread sends, one supervisor receives.
//
//   auto channel = std::make_shared<command::Channel<Cmd>>();
//   command::Sender<Cmd> tx(channel);      // copies are further senders
//   tx.send(Cmd::start());               // false once the receiver is gone
//   auto cmd = channel->receive(deadline, now);  // supervisor only
//
// Traits<Cmd> says which commands are Starts and what the receiver gets
// once every sender is gone; by default Cmd's own `bool is_start() const`
// and `static Cmd closed()` (specialise it for a plain enum). Every Start is numbered when it
// is sent, so a caller waiting for a build's outcome can tell the answer to
// its own Start from a stale one.
//
// Threads: send never blocks for long (one short lock) and never allocates
// beyond the queue's node. receive blocks its caller.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace velmo_system::command {

template <class Cmd>
struct Traits {
    static bool is_start(const Cmd& cmd) { return cmd.is_start(); }
    static Cmd closed() { return Cmd::closed(); }
};

template <class Cmd>
class Channel {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    bool send(Cmd cmd) {
        {
            std::lock_guard lock(mutex_);
            if (receiver_gone_) return false;
            if (Traits<Cmd>::is_start(cmd)) starts_sent_.fetch_add(1, std::memory_order_release);
            queue_.push_back(std::move(cmd));
        }
        cv_.notify_one();
        return true;
    }

    // The next command, waiting without limit.
    Cmd receive() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !queue_.empty() || senders_ == 0; });
        return take();
    }

    // The next command, or none once now() reaches the deadline. now() is
    // looked at at least every kRecheck, so a stepped test clock is noticed
    // too.
    std::optional<Cmd> receive(std::chrono::steady_clock::time_point deadline, const Clock& now) {
        static constexpr auto kRecheck = std::chrono::milliseconds(5);
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!queue_.empty() || senders_ == 0) return take();
            const auto t = now();
            if (t >= deadline) return std::nullopt;
            const auto wait = std::min<std::chrono::steady_clock::duration>(deadline - t, kRecheck);
            cv_.wait_for(lock, wait);
        }
    }

    void add_sender() {
        std::lock_guard lock(mutex_);
        ++senders_;
    }
    void remove_sender() {
        {
            std::lock_guard lock(mutex_);
            --senders_;
        }
        cv_.notify_all();
    }
    // The supervisor has ended: later sends fail.
    void close_receiver() {
        std::lock_guard lock(mutex_);
        receiver_gone_ = true;
        queue_.clear();
    }

    // The receiver has been given the closed command.
    bool closed_seen() const {
        std::lock_guard lock(mutex_);
        return closed_seen_;
    }

    std::uint64_t starts_sent() const { return starts_sent_.load(std::memory_order_acquire); }

private:
    Cmd take() {
        if (queue_.empty()) {
            closed_seen_ = true;
            return Traits<Cmd>::closed();
        }
        Cmd c = std::move(queue_.front());
        queue_.pop_front();
        return c;
    }

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Cmd> queue_;
    std::size_t senders_ = 0;
    bool receiver_gone_ = false;
    bool closed_seen_ = false;
    std::atomic<std::uint64_t> starts_sent_{0};
};

// A sending end; the channel closes for the receiver when every sender is
// gone.
template <class Cmd>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<Channel<Cmd>> channel) : channel_(std::move(channel)) {
        if (channel_) channel_->add_sender();
    }
    Sender(const Sender& other) : channel_(other.channel_) {
        if (channel_) channel_->add_sender();
    }
    Sender& operator=(const Sender& other) {
        if (this != &other) {
            drop();
            channel_ = other.channel_;
            if (channel_) channel_->add_sender();
        }
        return *this;
    }
    Sender(Sender&& other) noexcept : channel_(std::move(other.channel_)) {}
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            drop();
            channel_ = std::move(other.channel_);
        }
        return *this;
    }
    ~Sender() { drop(); }

    // False when the receiver is gone.
    bool send(Cmd cmd) const { return channel_ && channel_->send(std::move(cmd)); }

private:
    void drop() noexcept {
        if (channel_) channel_->remove_sender();
        channel_.reset();
    }
    std::shared_ptr<Channel<Cmd>> channel_;
};

}  // namespace velmo_system::command
