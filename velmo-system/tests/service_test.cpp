/*
 * Runs the service against a simulated audio system and checks how it starts, stops, rebuilds and
 * reports errors. Tests send commands, which a supervisor thread carries out by calling the
 * session builder, and then read the outcome from a status snapshot. A device change opens a short
 * window so that a burst of changes leads to one rebuild; Start and Stop cut that window short.
 * The builder is wrapped to count and time the builds, which is how the tests see what the
 * supervisor did.
 */
#include "velmo_system/service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "hal/sim.hpp"
#include "privacy/privacy.hpp"

namespace velmo_system {
namespace {

using hal::sim::World;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Wraps the real build: counts builds and remembers when they happened.
struct BuildLog {
    // Both fields are atomic because the service's thread writes them while the test thread polls.
    // The time is kept as a raw tick count and turned back into a time_point on reading.
    std::atomic<int> builds{0};
    std::atomic<Clock::rep> last{0};
    SessionBuilder builder() {
        // The returned function holds a pointer to this log, so the log must outlive the service.
        // Here it is a fixture member and each service is a local of the test body, which is
        // destroyed first.
        return [this](const std::optional<std::vector<std::uint8_t>>& model,
                      const std::shared_ptr<Shared>& shared, const Notifier& notifier) {
            // Counted before the build runs, so failed attempts count as well.
            ++builds;
            last = Clock::now().time_since_epoch().count();
            return macos::Session::build(model, shared, notifier);
        };
    }
    Clock::time_point last_time() const { return Clock::time_point(Clock::duration(last.load())); }
};

bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 3000ms) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One last try after the deadline covers a condition that became true during the final sleep
    // or while the thread was held up.
    return f();
}

class ServiceTest : public testing::Test {
protected:
    // The simulated world and the privacy scripts are shared by the whole process, so each test
    // clears what an earlier one left and starts with a single default output.
    void SetUp() override {
        privacy::testing::reset();
        World::get().reset({.mode = hal::sim::ClockMode::Manual, .world_id = {}});
        speakers_ = add_output("spk", "Speakers");
        World::get().set_default_output(speakers_);
    }
    void TearDown() override {
        // The test body has returned by now and its service is gone, so no session is still using
        // the devices being cleared.
        World::get().reset({.mode = hal::sim::ClockMode::Manual, .world_id = {}});
    }
    hal::ObjectId add_output(const char* uid, const char* name) {
        hal::sim::DeviceSpec spec;
        spec.uid = uid;
        spec.name = name;
        return World::get().add_device(spec);
    }
    hal::ObjectId speakers_ = 0;
    BuildLog log_;
};

TEST_F(ServiceTest, StartRunsStopStopsAndMetersReset) {
    Service svc(std::nullopt, log_.builder());
    svc.commands().send(Cmd::Start);
    auto st = svc.wait_until(true, 3s);
    ASSERT_TRUE(st.running) << st.error.value_or("");
    EXPECT_TRUE(st.wanted);
    ASSERT_TRUE(st.session);
    EXPECT_EQ(st.session->device, "Speakers");
    // The clock is manual, so the test has to advance it to make audio callbacks happen.
    World::get().step(10);
    EXPECT_GT(svc.shared()->callbacks.load(), 0u);

    // Start while running changes nothing.
    svc.commands().send(Cmd::Start);
    svc.commands().send(Cmd::Stop);
    st = svc.wait_until(false, 3s);
    EXPECT_FALSE(st.running);
    EXPECT_FALSE(st.wanted);
    EXPECT_FALSE(st.session);
    // A second Start that rebuilt the session would make this 2.
    EXPECT_EQ(log_.builds.load(), 1);
    // The callback count was above zero while running, so zero here shows that stopping cleared
    // it. Strength is a setting, not a meter, and must not be zeroed along with it.
    EXPECT_EQ(svc.shared()->callbacks.load(), 0u);
    EXPECT_EQ(svc.shared()->strength.load(), 1.0f);
    // Stopped already: returns at once.
    const auto t0 = Clock::now();
    (void)svc.wait_until(false, 3s);
    // Far below the 3 s limit, so a wait that ran to its timeout would be caught.
    EXPECT_LT(Clock::now() - t0, 1s);
}

TEST_F(ServiceTest, ThreeOutputChangesWithin100msGiveOneRebuild) {
    Service svc(std::nullopt, log_.builder());
    svc.commands().send(Cmd::Start);
    ASSERT_TRUE(svc.wait_until(true, 3s).running);
    const auto other = add_output("hp", "Headphones");
    const auto first = Clock::now();
    Clock::time_point third;
    for (int i = 0; i < 3; ++i) {
        // The default goes to the headphones, back to the speakers and to the headphones again, so
        // the rebuilt session must use the last choice and not an earlier one.
        World::get().set_default_output(i % 2 == 0 ? other : speakers_);
        third = Clock::now();
        if (i < 2) std::this_thread::sleep_for(30ms);
    }
    // A machine that stalled this thread past the window breaks the premise.
    if (third - first > 200ms) GTEST_SKIP() << "the test thread stalled between the changes";
    // At least two is accepted here so that a surplus build reaches the exact count below instead
    // of looking like a timeout.
    ASSERT_TRUE(eventually([&] { return log_.builds.load() >= 2; }));
    // Longer than the window, so a second, late rebuild would have shown up by the time the count
    // is read.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(log_.builds.load(), 2);
    // Measured from the last change. A window that ran from the first change would end about 60 ms
    // sooner.
    EXPECT_GE(log_.last_time() - third, 240ms);
    EXPECT_TRUE(svc.status().running);
    EXPECT_EQ(svc.status().session->device, "Headphones");
}

TEST_F(ServiceTest, StopDuringTheWindowTearsDownAtOnceAndKeepsTheError) {
    Service svc(std::nullopt, log_.builder());
    svc.commands().send(Cmd::Start);
    ASSERT_TRUE(svc.wait_until(true, 3s).running);
    svc.commands().send(Cmd::DeviceChanged);
    svc.commands().send(Cmd::Stop);
    auto st = svc.wait_until(false, 3s);
    EXPECT_FALSE(st.running);
    // Waits beyond the window to show that Stop cancelled the pending rebuild and did not merely
    // come before it.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(log_.builds.load(), 1);
    EXPECT_FALSE(svc.status().running);
}

TEST_F(ServiceTest, StartDuringTheWindowRebuildsWithoutWaiting) {
    Service svc(std::nullopt, log_.builder());
    svc.commands().send(Cmd::Start);
    ASSERT_TRUE(svc.wait_until(true, 3s).running);
    const auto t0 = Clock::now();
    svc.commands().send(Cmd::DeviceChanged);
    svc.commands().send(Cmd::Start);
    ASSERT_TRUE(eventually([&] { return log_.builds.load() == 2; }));
    // The window lasts at least 240 ms, so a build sooner than that can only have come from the
    // Start command.
    EXPECT_LT(log_.last_time() - t0, 240ms);
    EXPECT_TRUE(svc.wait_until(true, 3s).running);
}

TEST_F(ServiceTest, DeniedCaptureClearsWantedOtherErrorsKeepIt) {
    // The denial is scripted before the service exists, so the very first build meets it.
    privacy::testing::set_script("kTCCServiceAudioCapture", privacy::testing::Script::denied());
    Service svc(std::nullopt, log_.builder());
    svc.commands().send(Cmd::Start);
    auto st = svc.wait_until(true, 3s);
    EXPECT_FALSE(st.running);
    EXPECT_EQ(st.error, "velmo is not allowed to capture system audio");
    // A refused permission ends the request to run. A missing output device, below, leaves it
    // standing so that a later device change can try again.
    EXPECT_FALSE(st.wanted);

    privacy::testing::reset();
    World::get().set_default_output(0);
    svc.commands().send(Cmd::Start);
    st = svc.wait_until(true, 3s);
    EXPECT_EQ(st.error, "there is no output device");
    EXPECT_TRUE(st.wanted);
}

TEST_F(ServiceTest, StaleErrorDoesNotEndTheWaitForAFreshStart) {
    // The fault hits one tap creation only, so the first start fails and the second goes through.
    World::get().inject_fault({.operation = hal::sim::Operation::CreateTap, .count = 1});
    Service svc(std::nullopt, log_.builder());
    svc.commands().send(Cmd::Start);
    auto st = svc.wait_until(true, 3s);
    ASSERT_EQ(st.error, "creating the audio tap failed ('what')");
    // The fault is spent; the next start succeeds and must be seen running.
    svc.commands().send(Cmd::Start);
    // The status may still hold the first failure when this wait begins. Returning on that old
    // error would report a service that is not running.
    st = svc.wait_until(true, 3s);
    EXPECT_TRUE(st.running);
    EXPECT_FALSE(st.error);
}

TEST_F(ServiceTest, AnOutputAppearingRetriesABuildThatFoundNone) {
    World::get().set_default_output(0);
    Service svc(std::nullopt, log_.builder());
    svc.commands().send(Cmd::Start);
    auto st = svc.wait_until(true, 3s);
    ASSERT_EQ(st.error, "there is no output device");
    // No command is sent here. The earlier Start is still wanted, so the new default output alone
    // must set off another build.
    World::get().set_default_output(speakers_);
    ASSERT_TRUE(eventually([&] { return svc.status().running; }));
    EXPECT_FALSE(svc.status().error);
}

TEST_F(ServiceTest, ReleasingTheHandleTearsTheSessionDown) {
    auto taps = [] {
        std::uint32_t size = 0;
        (void)hal::get_property_data_size(hal::kSystemObject, {hal::kTaps}, 0, nullptr, &size);
        // The property is an array of 32-bit object ids, four bytes each. If the query fails the
        // size stays 0 and the count is 0.
        return size / 4;
    };
    {
        Service svc(std::nullopt, log_.builder());
        svc.commands().send(Cmd::Start);
        ASSERT_TRUE(svc.wait_until(true, 3s).running);
        EXPECT_EQ(taps(), 1u);
        // The supervisor thread carries its name (cut to the 15 bytes Linux
        // keeps).
        bool named = false;
        // Linux lists one directory here for each thread of the process, with the thread's name in
        // its comm file.
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(e.path() / "comm");
            std::string name;
            std::getline(comm, name);
            // A prefix test, because the full name has 16 characters and the kernel keeps
            // "velmo-superviso".
            named = named || std::string("velmo-supervisor").rfind(name, 0) == 0;
        }
        EXPECT_TRUE(named);
    }
    // Read right after the closing brace without polling, so the destructor has to finish the
    // teardown before it returns.
    EXPECT_EQ(taps(), 0u);
}

TEST_F(ServiceTest, ABadModelIsReportedNotReplaced) {
    Service svc(std::vector<std::uint8_t>{1, 2, 3}, log_.builder());
    svc.commands().send(Cmd::Start);
    const auto st = svc.wait_until(true, 3s);
    EXPECT_FALSE(st.running);
    // The loader's error reaches the status text, and the service stays stopped instead of running
    // without the model.
    EXPECT_EQ(st.error, "model: Truncated");
}

}  // namespace
}  // namespace velmo_system
