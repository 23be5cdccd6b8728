// The ports of this build: the driver's own, and place-holders that say so
// for the parts later builds supply.
#include "velmo_desktop/driver.hpp"
#include "velmo_desktop/ports.hpp"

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

class OpenStandIn final : public OpenPort {
public:
    velmo::Result<void, std::string> open(const std::string&) override {
        return velmo::Err(std::string(kOpenNotBuilt));
    }
};

}  // namespace

Ports make_standin_ports() {
    return Ports{driver::make_port(), std::make_shared<UpdateStandIn>(),
                 std::make_shared<HandoverStandIn>(), std::make_shared<OpenStandIn>()};
}

}  // namespace velmo_desktop
