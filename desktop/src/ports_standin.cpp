// The ports an App gets for what it was not given: the driver's own, the
// system's "open", and place-holders for the update component and the
// handover, which start-up supplies (tests of other parts go without).
#include "velmo_desktop/ports.hpp"

#include <system_error>
#include <thread>

#include "process/process.hpp"
#include "shell_tools/shell_tools.hpp"
#include "velmo_desktop/driver.hpp"

namespace velmo_desktop {
namespace {

// For an App made without the update component (tests of other parts):
// a check does nothing and the status stays "idle".
class UpdateStandIn final : public UpdatePort {
public:
    UpdateView view() const override { return {}; }
    void check(const std::shared_ptr<App>&) override {}
    velmo::Result<void, std::string> install(const std::shared_ptr<App>&) override {
        return velmo::Err(std::string(kUpdateNotBuilt));
    }
};

// Nothing is ever engaged here, so there is nothing to hand back.
class HandoverStandIn final : public HandoverPort {
public:
    void prepare_capture(App&) override {}
    void engage_default(App&) override {}
    void release_default(App&) override {}
    void undo_capture_override(App&) override {}
};

// Starts the system's "open" with the address and lets it run; whether it
// starts at all is not the page's concern, as with a click on a link.
class SystemOpen final : public OpenPort {
public:
    velmo::Result<void, std::string> open(const std::string& address) override {
        auto child =
            process::Child::spawn(shell_tools::tool_path(shell_tools::Tool::Open), {"open", address});
        if (!child) return {};
        try {
            // Collected on a thread of its own so that no exited child lingers.
            std::thread([c = std::move(*child)]() mutable { (void)c.wait(); }).detach();
        } catch (const std::system_error&) {
            // Without a thread the child is collected by nobody until exit.
        }
        return {};
    }
};

}  // namespace

Ports make_standin_ports() {
    return Ports{driver::make_port(), std::make_shared<UpdateStandIn>(),
                 std::make_shared<HandoverStandIn>(), std::make_shared<SystemOpen>()};
}

}  // namespace velmo_desktop
