/*
 * Drives the microphone service with commands against a simulated audio world and checks the
 * status, meters and progress counts it gives back. The fixture prepares the world and the
 * configuration first, then start_service() hands the service a counting session builder and a
 * clock that the test steps. Commands take effect on another thread, so a test waits for a status,
 * a count of handled commands or a count of closed debounce windows before it checks a result.
 * Debounce time moves when a test advances the fake clock, while the waits themselves run on real
 * time.
 */
#include "velmo_system/mic_service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "hal/sim.hpp"
#include "privacy/privacy.hpp"
#include "velmo_core/zkr.hpp"

namespace velmo_system::mic_service {
namespace {

using namespace std::chrono_literals;
using hal::sim::World;
using Kind = MonitorState::Kind;

using velmo_core::zkr::pass_through_model;

// The debounce window's clock, stepped by the test. `reads` tells the test
// that the supervisor has looked at the time since the last step.
struct FakeClock {
    std::atomic<std::int64_t> ns{0};
    std::atomic<std::uint64_t> reads{0};
    // The returned function keeps a pointer to this object, so the FakeClock must outlive every
    // service that was given it.
    Clock clock() {
        return [this] {
            // Counted before ns is loaded: whoever sees the higher count knows that the matching
            // read cannot have used a time older than the one set before the count was sampled.
            // seen() rests on this order.
            reads.fetch_add(1);
            return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns.load()));
        };
    }
    void advance(std::chrono::milliseconds d) { ns.fetch_add(std::chrono::nanoseconds(d).count()); }
    // Waits until the supervisor has compared the current time with its
    // deadline at least once more.
    bool seen() {
        // Call this after advance(). The first read past r already gets the stepped time, but its
        // comparison may still be under way; the second read shows that the supervisor has
        // finished with the first and come round again.
        const auto r = reads.load();
        for (int i = 0; i < 10000; ++i) {
            if (reads.load() >= r + 2) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
};

template <class Pred>
bool wait_for(Pred done) {
    // Gives up after 10000 sleeps of 1 ms, so at least ten seconds. The condition is evaluated
    // once more for the return value, so it must be free of side effects and stay true once it has
    // become true.
    for (int i = 0; i < 10000 && !done(); ++i) std::this_thread::sleep_for(1ms);
    return done();
}

hal::ObjectId add_input(const std::string& uid, const std::string& name, std::uint32_t transport) {
    hal::sim::DeviceSpec mic;
    mic.uid = uid;
    mic.name = name;
    mic.input_channels = 1;
    // Without output channels the device can serve as a microphone but not as a playback device.
    // The rate stays at the simulator's default, which InputListAndDriverState reads back as
    // 48000.
    mic.output_channels = 0;
    mic.transport = transport;
    return World::get().add_device(mic);
}

class MicServiceTest : public testing::Test {
protected:
    void SetUp() override {
        privacy::testing::reset();
        auto& w = World::get();
        // The reset comes before the driver and the devices are added, so each test starts from
        // the same world: driver loaded, one USB microphone and one USB output, both set as
        // defaults.
        w.reset({.mode = hal::sim::ClockMode::Manual, .world_id = {}});
        w.driver_install("1.0.0");
        w.driver_load();
        usb_ = add_input("usb-mic", "USB Mic", hal::kTransportUsb);
        w.set_default_input(usb_);
        hal::sim::DeviceSpec phones;
        phones.uid = "phones";
        phones.name = "Phones";
        phones.transport = hal::kTransportUsb;
        phones_ = w.add_device(phones);
        w.set_default_output(phones_);
        config_.model = pass_through_model();
    }
    void TearDown() override {
        // The service goes first, so that its session lets go of its devices while the world they
        // belong to still exists.
        service_.reset();
        World::get().reset({.mode = hal::sim::ClockMode::Manual, .world_id = {}});
    }

    // Tests change the world and config_ before this call when the service has to see the change
    // from its first command on.
    MicService& start_service() {
        service_ = std::make_unique<MicService>(
            config_, 1.0f,
            [this](const MicConfig& c, const std::shared_ptr<MicShared>& s,
                   std::optional<Notifier> n) {
                // Counts attempts, not successes: the step comes before the build, so a failed
                // build is included.
                ++builds_;
                return MicSession::build(c, s, std::move(n));
            },
            clock_.clock());
        return *service_;
    }
    // The count runs from the start of the service and covers every command, including the one
    // that set_input() sends. Callers therefore pass the total so far: Start, Stop, Stop makes 3.
    bool handled(std::uint64_t commands) {
        return wait_for([&] { return service_->progress().commands >= commands; });
    }
    // Steps the window clock until the condition holds (the listeners'
    // reports arrive on their own queues, in their own time).
    template <class Pred>
    bool until(Pred done) {
        for (int i = 0; i < 2000 && !done(); ++i) {
            // A step of 300 ms is longer than the 250 ms window, so one step is enough to expire a
            // window that is already open. The short real sleep gives listeners and supervisor
            // time to act before the next step.
            clock_.advance(300ms);
            std::this_thread::sleep_for(2ms);
        }
        return done();
    }

    hal::ObjectId usb_ = 0;
    hal::ObjectId phones_ = 0;
    MicConfig config_;
    FakeClock clock_;
    std::atomic<int> builds_{0};
    // Declared last and so destroyed first: the service uses clock_ and builds_ through its
    // callbacks.
    std::unique_ptr<MicService> service_;
};

TEST_F(MicServiceTest, StartBuildsStopTearsDownAndResetsTheMeters) {
    MicService& svc = start_service();
    svc.commands().send(Cmd::start());
    MicStatus st = svc.wait_until(true, 6s);
    ASSERT_TRUE(st.running) << st.error.value_or("");
    ASSERT_TRUE(st.session);
    EXPECT_EQ(st.session->device, "USB Mic");
    EXPECT_TRUE(st.wanted);
    // Values a fresh session would not show, so that the reset by Stop can be seen. Slack goes
    // back to 256, not to zero.
    svc.shared()->underruns.store(7);
    svc.shared()->slack.store(1024);
    svc.commands().send(Cmd::stop());
    st = svc.wait_until(false, 3s);
    EXPECT_FALSE(st.running);
    EXPECT_FALSE(st.wanted);
    EXPECT_FALSE(st.session);
    EXPECT_EQ(svc.shared()->underruns.load(), 0u);
    EXPECT_EQ(svc.shared()->slack.load(), 256u);
    // A Stop without a session still resets the meters.
    svc.shared()->overflow.store(3);
    svc.commands().send(Cmd::stop());
    // The number of handled commands does not by itself prove that the meters are reset, so the
    // overflow meter is polled afterwards.
    ASSERT_TRUE(handled(3));
    ASSERT_TRUE(wait_for([&] { return svc.shared()->overflow.load() == 0; }));
}

TEST_F(MicServiceTest, WaitUntilEndedAtOnceOnAStaleErrorFromAnEarlierStart) {
    World::get().driver_unload();
    MicService& svc = start_service();
    svc.commands().send(Cmd::start());
    MicStatus st = svc.wait_until(true, 6s);
    EXPECT_FALSE(st.running);
    EXPECT_TRUE(st.driver_missing);
    EXPECT_EQ(st.error, std::string(Error::kDriverMissingText));
    // The driver comes; the error of the first Start must not answer the
    // second.
    World::get().driver_load();
    svc.commands().send(Cmd::start());
    // At this point the status may still hold the first error, because the new Start may not have
    // been taken yet. If the wait accepted that error as its answer, running would be false here.
    st = svc.wait_until(true, 6s);
    EXPECT_TRUE(st.running) << st.error.value_or("");
    EXPECT_FALSE(st.driver_missing);
    EXPECT_FALSE(st.error);
}

TEST_F(MicServiceTest, MicrophoneDeniedClearsWantedAndStaysNoted) {
    privacy::testing::set_script("kTCCServiceMicrophone", privacy::testing::Script::denied());
    MicService& svc = start_service();
    svc.commands().send(Cmd::start());
    MicStatus st = svc.wait_until(true, 6s);
    EXPECT_FALSE(st.running);
    // A refusal withdraws the wish to run, so the service does not stay in a state of wanting a
    // session it may not open.
    EXPECT_FALSE(st.wanted);
    EXPECT_TRUE(st.mic_denied);
    EXPECT_EQ(mic_permission(), Permission::Denied);
    privacy::testing::reset();
    svc.commands().send(Cmd::start());
    st = svc.wait_until(true, 6s);
    EXPECT_TRUE(st.running);
    // The flag outlives the successful second Start: it records that access was refused earlier,
    // not that the current session lacks it.
    EXPECT_TRUE(st.mic_denied);
}

TEST_F(MicServiceTest, DevicesChangedBurstDelaysTheCheckUntil250msAfterTheLast) {
    MicService& svc = start_service();
    svc.commands().send(Cmd::start());
    ASSERT_TRUE(svc.wait_until(true, 6s).running);
    // The Start above is command 1, so the four reports in the loop are commands 2 to 5.
    std::uint64_t sent = 1;
    for (int i = 0; i < 4; ++i) {
        svc.commands().send(Cmd::devices_changed());
        // Time may move only after the report has been handled; otherwise its window would be
        // counted from a later fake time and the sums below would not hold.
        ASSERT_TRUE(handled(++sent));
        clock_.advance(100ms);
        ASSERT_TRUE(clock_.seen());
        // The reports come at 0, 100, 200 and 300 ms. If a report did not push the deadline back,
        // the first window would end at 250 ms and this check would fail in the third round, at
        // 300 ms.
        EXPECT_EQ(svc.progress().windows_closed, 0u);
    }
    clock_.advance(100ms);  // 200 ms after the last
    ASSERT_TRUE(clock_.seen());
    EXPECT_EQ(svc.progress().windows_closed, 0u);
    // Fake time is now 550 ms, exactly 250 ms after the last report at 300 ms. The four reports
    // share one window, so the count goes to 1.
    clock_.advance(50ms);
    ASSERT_TRUE(wait_for([&] { return svc.progress().windows_closed == 1; }));
    // Nothing changed: the session stays.
    EXPECT_EQ(builds_.load(), 1);
    EXPECT_TRUE(svc.status().running);
}

TEST_F(MicServiceTest, StartAndSetInputInsideAWindow) {
    MicService& svc = start_service();
    svc.commands().send(Cmd::start());
    ASSERT_TRUE(svc.wait_until(true, 6s).running);
    // The same input outside a window does nothing.
    svc.set_input(std::nullopt);
    ASSERT_TRUE(handled(2));
    EXPECT_EQ(builds_.load(), 1);
    // A Start closes the window at once; the check finds nothing to do.
    svc.commands().send(Cmd::devices_changed());
    svc.commands().send(Cmd::start());
    // The clock is not stepped in this test, so a window that closes here was closed by a command
    // and not by its deadline.
    ASSERT_TRUE(wait_for([&] { return svc.progress().windows_closed == 1; }));
    EXPECT_EQ(builds_.load(), 1);
    // Inside a window the same input rebuilds.
    svc.commands().send(Cmd::devices_changed());
    svc.set_input(std::nullopt);
    ASSERT_TRUE(wait_for([&] { return svc.progress().windows_closed == 2; }));
    // Read once, without waiting: this relies on the window count going up no earlier than the
    // rebuild is done.
    EXPECT_EQ(builds_.load(), 2);
    EXPECT_TRUE(svc.status().running);
}

TEST_F(MicServiceTest, StopInsideAWindowKeepsTheError) {
    World::get().driver_unload();
    MicService& svc = start_service();
    svc.commands().send(Cmd::start());
    ASSERT_TRUE(svc.wait_until(true, 6s).error);
    svc.commands().send(Cmd::devices_changed());
    svc.commands().send(Cmd::stop());
    // Fake time stands still, so it is the Stop that ends the window. It withdraws the wish but
    // leaves the failed Start's error readable.
    ASSERT_TRUE(wait_for([&] { return svc.progress().windows_closed == 1; }));
    const MicStatus st = svc.status();
    EXPECT_FALSE(st.wanted);
    EXPECT_TRUE(st.error);
    EXPECT_TRUE(st.driver_missing);
}

TEST_F(MicServiceTest, MonitorFollowsTheWishAndTheOutput) {
    MicService& svc = start_service();
    svc.commands().send(Cmd::start());
    ASSERT_TRUE(svc.wait_until(true, 6s).running);
    // Not wanted: an output change does nothing.
    svc.commands().send(Cmd::output_changed());
    ASSERT_TRUE(handled(2));
    EXPECT_EQ(svc.status().monitor, MonitorState::off());
    svc.set_monitor(true);
    ASSERT_TRUE(wait_for([&] { return svc.status().monitor == MonitorState::on("Phones"); }));
    // The output becomes an HDMI display: the default-output listener
    // reports it and the monitor is reopened there.
    hal::sim::DeviceSpec tv;
    tv.uid = "tv";
    tv.name = "TV";
    tv.transport = hal::kTransportHdmi;
    auto& w = World::get();
    w.set_default_output(w.add_device(tv));
    // (The new device also opens a debounce window, which the clock closes.)
    ASSERT_TRUE(
        until([&] { return svc.status().monitor == MonitorState::needs_headphones("TV"); }));
    svc.set_monitor(false);
    ASSERT_TRUE(wait_for([&] { return svc.status().monitor == MonitorState::off(); }));
    // A new session opens the monitor while it is wanted.
    w.set_default_output(phones_);
    svc.set_monitor(true);
    svc.commands().send(Cmd::stop());
    svc.commands().send(Cmd::start());
    ASSERT_TRUE(wait_for([&] { return svc.status().monitor == MonitorState::on("Phones"); }));
}

TEST_F(MicServiceTest, UnpluggingTheInputRebuildsOnTheFallbackAndPluggingItBackReturns) {
    auto& w = World::get();
    const auto builtin = add_input("builtin-mic", "Built-in Mic", hal::kTransportBuiltIn);
    // The system default input is our own microphone: the session listens
    // to a real one and says so.
    w.set_default_input(*w.find_device(hal::sim::kDriverMicUid));
    MicService& svc = start_service();
    svc.commands().send(Cmd::start());
    MicStatus st = svc.wait_until(true, 6s);
    ASSERT_TRUE(st.running) << st.error.value_or("");
    // The built-in microphone wins over the USB one, although the USB one was added first.
    EXPECT_EQ(st.session->device, "Built-in Mic");
    w.remove_device(builtin);
    ASSERT_TRUE(until([&] {
        const MicStatus s = svc.status();
        // During a rebuild there may be no session, so running is tested before session is
        // dereferenced. Both come from one status copy and therefore belong together.
        return s.running && s.session->device == "USB Mic";
    }));
    EXPECT_NE(svc.status().session->detail.find(
                  "; the default input is velmo Microphone, so velmo listens to USB Mic"),
              std::string::npos);
    // The device comes back with the same uid but as a newly added object. The service chooses its
    // input afresh and does not hold on to the USB microphone that still works.
    add_input("builtin-mic", "Built-in Mic", hal::kTransportBuiltIn);
    ASSERT_TRUE(until([&] {
        const MicStatus s = svc.status();
        return s.running && s.session->device == "Built-in Mic";
    }));
}

TEST_F(MicServiceTest, QualityChoiceAndItsNotes) {
    MicService& svc = start_service();
    svc.commands().send(Cmd::set_quality(true));
    ASSERT_TRUE(handled(1));
    ASSERT_TRUE(wait_for([&] { return svc.status().quality_wanted; }));
    MicStatus st = svc.status();
    ASSERT_TRUE(st.quality_note);
    EXPECT_EQ(st.quality_note->kind(), HqError::Kind::NotInstalled);
    // The wish is kept in quality_wanted although the model is not installed; use_hq, which
    // selects the engine, stays off.
    EXPECT_FALSE(svc.shared()->use_hq.load());
    EXPECT_FALSE(st.quality_running);
    const auto generation = svc.shared()->generation.load();
    svc.commands().send(Cmd::set_quality(false));
    ASSERT_TRUE(wait_for([&] { return !svc.status().quality_wanted; }));
    EXPECT_FALSE(svc.status().quality_note);
    // Switching off raises the generation by exactly one, even though use_hq was false before as
    // well.
    EXPECT_EQ(svc.shared()->generation.load(), generation + 1);
}

TEST_F(MicServiceTest, AFailedHighQualityStartShowsUnknownErrorWithoutText) {
    config_.hq = std::nullopt;
    MicService& svc = start_service();
    // The model loads (preloaded weights): no stored note.
    {
        std::ifstream in(VELMO_TEST_HQ_ARCHIVE, std::ios::binary);
        // The extra parentheses around the first argument are needed: without them the line would
        // declare a function instead of a vector.
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                              std::istreambuf_iterator<char>());
        auto model = mic_engine::HqModel::from_bytes(bytes);
        ASSERT_TRUE(model);
        // The weights must be in place before quality is asked for, or the choice would find no
        // model and store a note.
        svc.shared()->set_hq_model(*model);
    }
    svc.commands().send(Cmd::set_quality(true));
    ASSERT_TRUE(wait_for([&] { return svc.status().quality_wanted; }));
    EXPECT_FALSE(svc.status().quality_note);
    EXPECT_TRUE(svc.shared()->use_hq.load());
    // No session runs in this test, so the test plays the engine's part and reports the failure
    // itself. No command follows, which shows that status() derives the note from hq_state at each
    // call.
    svc.shared()->hq_state.store(mic::kHqStateStartFailed);
    const MicStatus st = svc.status();
    ASSERT_TRUE(st.quality_note);
    EXPECT_EQ(st.quality_note->kind(), HqError::Kind::StartFailed);
    EXPECT_EQ(st.quality_note->text(), "unknown error");
}

TEST_F(MicServiceTest, StatusLatencyFollowsTheRunningEngine) {
    MicService& svc = start_service();
    svc.commands().send(Cmd::start());
    const MicStatus st = svc.wait_until(true, 6s);
    ASSERT_TRUE(st.running);
    EXPECT_EQ(st.session->engine_latency_ms, 20.0f);
    // Stands in for an engine switch. With a 48 kHz microphone and 256-frame buffers the route
    // grows from 1728 samples (36 ms) to 2688 (56 ms); the 960 samples between them are the 20 ms
    // checked below.
    svc.shared()->running_kind.store(
        static_cast<std::uint8_t>(mic_engine::MicEngineKind::HighQuality));
    const MicStatus hq = svc.status();
    EXPECT_TRUE(hq.quality_running);
    EXPECT_EQ(hq.session->engine_latency_ms, 40.0f);
    EXPECT_FLOAT_EQ(hq.session->latency_ms, st.session->latency_ms + 20.0f);
}

TEST_F(MicServiceTest, InputListAndDriverState) {
    auto& w = World::get();
    const auto builtin = add_input("builtin-mic", "Built-in Mic", hal::kTransportBuiltIn);
    w.set_default_input(builtin);  // listed after the USB microphone
    const auto list = inputs();
    // The driver is loaded, so velmo's own microphone exists too, but it is left out of the list.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].uid, "builtin-mic");
    EXPECT_TRUE(list[0].is_default);
    EXPECT_EQ(list[1].name, "USB Mic");
    EXPECT_EQ(list[1].rate, 48000u);
    EXPECT_EQ(driver_state(), 0);
    w.driver_unload();
    // The driver is unloaded but was installed in SetUp; that state gives 1, a loaded driver 0.
    EXPECT_EQ(driver_state(), 1);
}

}  // namespace
}  // namespace velmo_system::mic_service
