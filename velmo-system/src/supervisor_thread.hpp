// Starting a service's supervisor thread, the same way for every service.
#pragma once

#include <memory>
#include <system_error>
#include <thread>

#include "thread_name.hpp"
#include "velmo/fatal.hpp"

namespace velmo_system {

// Starts the thread `name` that runs `supervisor->run()` and then closes
// the receiving end of `channel`, so that sends after the supervisor ended
// fail instead of piling up. Both stay alive as long as the thread needs
// them. A thread that cannot be started is the fatal assertion `on_failure`.
template <class Supervisor, class Channel>
std::thread spawn_supervisor(const char* name, const char* on_failure,
                             std::shared_ptr<Supervisor> supervisor,
                             std::shared_ptr<Channel> channel) {
    try {
        return std::thread(
            [name, supervisor = std::move(supervisor), channel = std::move(channel)] {
                set_thread_name(name);
                supervisor->run();
                channel->close_receiver();
            });
    } catch (const std::system_error&) {
        velmo::fatal(on_failure);
    }
}

}  // namespace velmo_system
