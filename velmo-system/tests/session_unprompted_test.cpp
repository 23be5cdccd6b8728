// Sessions on a system without the privacy framework: the build cannot ask,
// so it waits up to 500 ms for the first IO callback as the sign that the
// capture is allowed. The framework is looked up once per process, so every
// test here runs without it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "hal/sim.hpp"
#include "privacy/privacy.hpp"
#include "velmo_system/service.hpp"
#include "velmo_system/session.hpp"

namespace velmo_system::macos {
namespace {

using hal::sim::World;
using Clock = std::chrono::steady_clock;

std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

std::uint32_t taps() {
    std::uint32_t size = 0;
    (void)hal::get_property_data_size(hal::kSystemObject, {hal::kTaps}, 0, nullptr, &size);
    return size / 4;
}

class Unprompted : public testing::Test {
protected:
    void SetUp() override {
        privacy::testing::reset();
        privacy::testing::set_framework({.loadable = false, .preflight = false, .request = false});
        World::get().reset({.mode = hal::sim::ClockMode::Realtime, .world_id = {}});
        hal::sim::DeviceSpec spec;
        spec.uid = "spk";
        spec.name = "Speakers";
        World::get().set_default_output(World::get().add_device(spec));
    }
    void TearDown() override {
        World::get().reset({.mode = hal::sim::ClockMode::Manual, .world_id = {}});
        privacy::testing::reset();
    }
};

TEST_F(Unprompted, SilentRefusalFailsAfter500msAndLeavesNothing) {
    World::get().set_capture_allowed(false);
    const auto threads = thread_count();
    const auto t0 = Clock::now();
    auto s = Session::build(std::nullopt, std::make_shared<Shared>(), [] {});
    const auto took = Clock::now() - t0;
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().is_system_audio_denied());
    EXPECT_GE(took, std::chrono::milliseconds(500));
    EXPECT_EQ(taps(), 0u);
    EXPECT_EQ(thread_count(), threads);
}

TEST_F(Unprompted, CallbacksWithinTheWaitMeanTheCaptureRuns) {
    auto s = Session::build(std::nullopt, std::make_shared<Shared>(), [] {});
    ASSERT_TRUE(s) << s.error().to_string();
}

TEST_F(Unprompted, ServiceReportsTheRefusalAndDropsWanted) {
    World::get().set_capture_allowed(false);
    Service svc(std::nullopt);
    svc.commands().send(Cmd::Start);
    const auto st = svc.wait_until(true, std::chrono::seconds(5));
    EXPECT_FALSE(st.running);
    EXPECT_EQ(st.error, "velmo is not allowed to capture system audio");
    EXPECT_FALSE(st.wanted);
}

}  // namespace
}  // namespace velmo_system::macos
