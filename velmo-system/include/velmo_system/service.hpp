// The system-audio filter service.
//
// Service is the handle through which the application runs the system-wide
// filter. Creating it starts the supervisor thread "velmo-supervisor", the
// only owner of the running Session and the only writer of the Status. The
// application sends commands (never blocking), writes Shared::strength and
// Shared::enabled, arms the self-test capture and reads Status copies.
// Destroying the handle sends Shutdown and joins the supervisor, which tears
// the session down first.
//
// Threads: every method may be called from any thread but an audio thread;
// status() and wait_until() take the status lock only to copy.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "velmo/result.hpp"
#include "velmo_system/command_channel.hpp"
#include "velmo_system/error.hpp"
#include "velmo_system/session.hpp"
#include "velmo_system/shared.hpp"

namespace velmo_system {

enum class Cmd : std::uint8_t { Start = 0, Stop = 1, DeviceChanged = 2, Shutdown = 3 };

struct Status {
    std::optional<SessionInfo> session;
    std::optional<std::string> error;  // display text of the last build error
    bool wanted = false;
    bool running = false;
};

}  // namespace velmo_system

template <>
struct velmo_system::command::Traits<velmo_system::Cmd> {
    static bool is_start(velmo_system::Cmd cmd) { return cmd == velmo_system::Cmd::Start; }
    static velmo_system::Cmd closed() { return velmo_system::Cmd::Shutdown; }
};

namespace velmo_system {

// Any thread sends; only the supervisor receives.
using CommandChannel = command::Channel<Cmd>;
using CommandSender = command::Sender<Cmd>;

// How the supervisor builds a session; tests wrap Session::build with it.
using SessionBuilder = std::function<velmo::Result<std::unique_ptr<macos::Session>, Error>(
    const std::optional<std::vector<std::uint8_t>>& model, const std::shared_ptr<Shared>& shared,
    const Notifier& notifier)>;

class Service {
public:
    // Starts the supervisor; model: the voice-mask model file's bytes.
    explicit Service(std::optional<std::vector<std::uint8_t>> model, SessionBuilder builder = {});
    ~Service();  // shutdown()
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    Status status() const;
    // Polls every 20 ms until running == want, or the service is not running
    // and a build that answers a Start sent before this call has failed, or
    // the time is up; returns the last copy.
    Status wait_until(bool want, std::chrono::milliseconds timeout) const;
    // Sends Shutdown and joins the supervisor; idempotent.
    void shutdown();

    const CommandSender& commands() const noexcept { return commands_; }
    const std::shared_ptr<Shared>& shared() const noexcept { return shared_; }

    // Status and bookkeeping shared with the supervisor (defined in the
    // implementation).
    struct State;

private:
    CommandSender commands_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace velmo_system
