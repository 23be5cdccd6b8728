// The parts of the program that later builds supply, as place-holders that
// say so.
#include "velmo_desktop/ports.hpp"

namespace velmo_desktop {
namespace {

class DriverStandIn final : public DriverPort {
public:
    bool folder_present() override { return false; }
    std::optional<std::string> installed_version() override { return std::nullopt; }
    DriverFreshness freshness(const std::optional<std::string>&,
                              const std::optional<std::string>&) override {
        return DriverFreshness::Current;
    }
    std::optional<DriverStatusView> status_view(std::uint8_t, std::uint8_t, bool) override {
        return std::nullopt;
    }
    velmo::Result<void, std::string> run(const std::shared_ptr<App>&, DriverPlan, bool) override {
        return velmo::Err(std::string(kDriverNotBuilt));
    }
};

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
    return Ports{std::make_shared<DriverStandIn>(), std::make_shared<UpdateStandIn>(),
                 std::make_shared<HandoverStandIn>(), std::make_shared<OpenStandIn>()};
}

}  // namespace velmo_desktop
