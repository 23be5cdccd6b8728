/*
 * Adapts the driver functions to the DriverPort interface, so that App can reach them through a
 * pointer from make_port. The queries forward to the free functions, and run goes back into App.
 */
#include "velmo_desktop/app.hpp"
#include "velmo_desktop/driver.hpp"

namespace velmo_desktop::driver {
namespace {

class Port final : public DriverPort {
public:
    bool folder_present() override { return driver_folder_present(); }
    // The driver:: prefix is needed: the bare name would find this member and call itself without
    // end.
    std::optional<std::string> installed_version() override { return driver::installed_version(); }
    DriverFreshness freshness(const std::optional<std::string>& installed,
                              const std::optional<std::string>& archive) override {
        return driver::freshness(installed, archive);
    }
    std::optional<DriverStatusView> status_view(std::uint8_t code, std::uint8_t reason,
                                                bool bundled) override {
        return driver::status_view(code, reason, bundled);
    }
    velmo::Result<void, std::string> run(const std::shared_ptr<App>& app, DriverPlan plan,
                                         bool start_mic) override {
        app->run_driver(plan, start_mic);
        // Always success: the outcome of run_driver is not carried in this result.
        return {};
    }
};

}  // namespace

std::shared_ptr<DriverPort> make_port() {
    return std::make_shared<Port>();
}

}  // namespace velmo_desktop::driver
