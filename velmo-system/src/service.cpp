/*
 * Keeps one audio session alive on a supervisor thread that is driven through a command channel.
 * Service sends commands, while the supervisor alone creates and destroys the session and writes
 * each outcome into the shared State. Callers see copies of that status, and wait_until() polls it
 * instead of being signalled. Default-output changes enter the same channel as DeviceChanged, so
 * they are handled in order with Start and Stop. The shutdown path ends the loop, and joining the
 * thread then guarantees that the session is gone.
 */
#include "velmo_system/service.hpp"

#include "hal/hal.hpp"
#include "supervisor_thread.hpp"

namespace velmo_system {

// Held jointly by Service and the supervisor. The mutex guards status only; starts_done is atomic
// and is read without it.
struct Service::State {
    mutable std::mutex mutex;
    Status status;
    // Number of the last Start the supervisor has answered with an outcome.
    std::atomic<std::uint64_t> starts_done{0};
    std::shared_ptr<CommandChannel> channel;
};

namespace {

constexpr auto kDebounce = std::chrono::milliseconds(250);

std::chrono::steady_clock::time_point steady_now() {
    return std::chrono::steady_clock::now();
}
const CommandChannel::Clock kSteadyClock = steady_now;
constexpr auto kPoll = std::chrono::milliseconds(20);
constexpr const char* kThreadName = "velmo-supervisor";
constexpr const char* kRouteQueue = "com.durnix.velmo.route";

class Supervisor {
public:
    Supervisor(std::shared_ptr<CommandChannel> channel, CommandSender notifier_sender,
               std::optional<std::vector<std::uint8_t>> model, std::shared_ptr<Shared> shared,
               std::shared_ptr<Service::State> state, SessionBuilder builder)
        : channel_(std::move(channel)),
          model_(std::move(model)),
          shared_(std::move(shared)),
          state_(std::move(state)),
          builder_(std::move(builder)) {
        // The notifier sends DeviceChanged; a closed channel is ignored.
        auto sender = std::make_shared<std::pair<std::mutex, CommandSender>>();
        sender->second = std::move(notifier_sender);
        // Copies of this notifier go to the route listener and into each build, whose callbacks
        // run on separate dispatch queues. They all share one sender, so the mutex admits one send
        // at a time, and the shared pointer keeps the sender alive for the longest-lived copy.
        notifier_ = [sender] {
            std::lock_guard lock(sender->first);
            sender->second.send(Cmd::DeviceChanged);
        };
    }

    void run() {
        install_route_listener();
        for (;;) {
            const Cmd cmd = channel_->receive();
            if (cmd == Cmd::Shutdown) {
                stop();
                break;
            }
            if (cmd == Cmd::Start) {
                // Every received Start is counted, even when a session already runs and nothing is
                // built, so that the number keeps step with the channel's starts_sent().
                const auto number = ++starts_seen_;
                // Must come before build(), which clears wanted again when system audio is denied.
                update([](Status& s) { s.wanted = true; });
                if (!session_) build();
                answered(number);
            } else if (cmd == Cmd::Stop) {
                // With wanted cleared, a later device change does not bring the session back.
                update([](Status& s) {
                    s.wanted = false;
                    s.error.reset();
                });
                stop();
            } else if (cmd == Cmd::DeviceChanged) {
                if (!debounce()) break;
            }
        }
        remove_route_listener();
        // Does nothing after stop(), but matters when debounce() ended the loop on a closed
        // channel without stopping.
        session_.reset();
    }

private:
    template <class F>
    void update(F&& f) {
        std::lock_guard lock(state_->mutex);
        f(state_->status);
    }

    void answered(std::uint64_t number) {
        state_->starts_done.store(number, std::memory_order_release);
    }

    void build() {
        // Runs without the state mutex, since a build can sleep for hundreds of milliseconds and
        // status() must not block that long.
        auto built = builder_(model_, shared_, notifier_);
        if (built) {
            session_ = std::move(*built);
            const SessionInfo info = session_->info();
            update([&](Status& s) {
                s.running = true;
                s.session = info;
                s.error.reset();
            });
        } else {
            const Error& e = built.error();
            const std::string text = e.to_string();
            const bool denied = e.is_system_audio_denied();
            update([&](Status& s) {
                s.running = false;
                s.session.reset();
                s.error = text;
                // A denial ends the retries: the next device change finds wanted false. Any other
                // error leaves it true, so a new output device triggers another build.
                if (denied) s.wanted = false;
            });
        }
    }

    void stop() {
        // The session goes first because its callback writes the meters; resetting them earlier
        // would let a late callback fill them again.
        session_.reset();
        shared_->reset_meters();
        update([](Status& s) {
            s.running = false;
            s.session.reset();
        });
    }

    // Returns false when the thread must end.
    bool debounce() {
        // Each further change restarts the window, so a burst leads to one rebuild: changes at 0,
        // 100 and 200 ms end the wait at 450 ms.
        auto deadline = std::chrono::steady_clock::now() + kDebounce;
        std::optional<std::uint64_t> start_number;
        for (;;) {
            const auto cmd = channel_->receive(deadline, kSteadyClock);
            if (!cmd) break;  // window over
            if (*cmd == Cmd::DeviceChanged) {
                deadline = std::chrono::steady_clock::now() + kDebounce;
                continue;
            }
            if (*cmd == Cmd::Start) {
                // Counted here but answered only after the rebuild below, so that the outcome is
                // in the status first.
                start_number = ++starts_seen_;
                update([](Status& s) { s.wanted = true; });
                break;
            }
            if (*cmd == Cmd::Stop) {
                update([](Status& s) { s.wanted = false; });
                stop();
                break;
            }
            // Shutdown, or the channel closed.
            if (channel_->closed_seen()) return false;
            stop();
            return false;
        }
        bool wanted = false;
        {
            std::lock_guard lock(state_->mutex);
            wanted = state_->status.wanted;
        }
        if (wanted) {
            // build() replaces session_ only when the new session is complete, so without this
            // stop two sessions would briefly hold taps and running devices together.
            stop();
            build();
        }
        if (start_number) answered(*start_number);
        return true;
    }

    // Listens for default-output changes for the supervisor's whole life, so
    // a build that failed for want of an output device is retried when one
    // appears (a session's own listener exists only while it runs).
    void install_route_listener() {
        route_queue_ = dispatch::Queue::create(kRouteQueue);
        auto notify = notifier_;
        route_block_ =
            hal::ListenerBlock([notify](std::uint32_t, const hal::PropertyAddress*) { notify(); });
        const hal::PropertyAddress addr{hal::kDefaultOutputDevice, hal::kScopeGlobal,
                                        hal::kElementMain};
        if (hal::add_property_listener(hal::kSystemObject, addr, route_queue_, route_block_) !=
            hal::kNoError) {
            // An empty block marks the listener as not installed, which remove_route_listener()
            // checks. The service carries on without it.
            route_block_ = {};
            route_queue_ = {};
        }
    }
    void remove_route_listener() {
        if (!route_block_) return;
        const hal::PropertyAddress addr{hal::kDefaultOutputDevice, hal::kScopeGlobal,
                                        hal::kElementMain};
        (void)hal::remove_property_listener(hal::kSystemObject, addr, route_queue_, route_block_);
        route_block_ = {};
        route_queue_ = {};
    }

    std::shared_ptr<CommandChannel> channel_;
    std::optional<std::vector<std::uint8_t>> model_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<Service::State> state_;
    SessionBuilder builder_;
    Notifier notifier_;
    // Null while nothing runs. Only the supervisor thread touches it, so it needs no lock.
    std::unique_ptr<macos::Session> session_;
    std::uint64_t starts_seen_ = 0;
    dispatch::Queue route_queue_;
    hal::ListenerBlock route_block_;
};

}  // namespace

Service::Service(std::optional<std::vector<std::uint8_t>> model, SessionBuilder builder)
    : shared_(std::make_shared<Shared>()), state_(std::make_shared<State>()) {
    auto channel = std::make_shared<CommandChannel>();
    state_->channel = channel;
    commands_ = CommandSender(channel);
    // An empty builder selects the real macOS session; a caller may pass its own to replace it.
    if (!builder) builder = &macos::Session::build;
    auto supervisor = std::make_shared<Supervisor>(
        channel, CommandSender(channel), std::move(model), shared_, state_, std::move(builder));
    thread_ = spawn_supervisor(kThreadName, "spawning the supervisor thread", std::move(supervisor),
                               channel);
}

Service::~Service() {
    shutdown();
}

void Service::shutdown() {
    // Makes a second call harmless, such as the destructor's after an explicit shutdown.
    if (!thread_.joinable()) return;
    commands_.send(Cmd::Shutdown);
    thread_.join();
}

Status Service::status() const {
    std::lock_guard lock(state_->mutex);
    return state_->status;
}

// Returns the last snapshot on timeout too, so the caller must check running itself. A zero
// timeout still makes one check, and a change may be noticed up to one poll interval late.
Status Service::wait_until(bool want, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Only an outcome of a Start sent before this call may end the wait with
    // an error; an older error says nothing about the build now under way.
    const std::uint64_t target = state_->channel->starts_sent();
    for (;;) {
        Status s = status();
        const bool fresh = state_->starts_done.load(std::memory_order_acquire) >= target;
        if (s.running == want) return s;
        if (!s.running && s.error && fresh) return s;
        if (std::chrono::steady_clock::now() >= deadline) return s;
        std::this_thread::sleep_for(kPoll);
    }
}

}  // namespace velmo_system
