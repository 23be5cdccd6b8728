// The default-input handover on the stand-in hardware (manual clocks):
// capture override, engage, release with its notes, the watcher's upkeep and
// pending microphone, and the guard child, which is the real program.
#include "velmo_desktop/handover.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "hal/sim.hpp"
#include "privacy/privacy.hpp"
#include "velmo_desktop/startup.hpp"
#include "velmo_system/mic_devices.hpp"

namespace velmo_desktop {
namespace {
namespace fs = std::filesystem;
namespace di = velmo_system::default_input;
using namespace std::chrono_literals;
using hal::sim::World;
using RK = di::ReleaseOutcome::Kind;

// Each test moves the handover through its calls (prepare_capture, engage_default, watch_once,
// release_default) and then compares what they left behind: the world's default input, the state
// file under a temporary home, the guard child and the snapshot from app->default_input(). The
// fixture joins an App and a Handover to a fake microphone, a fake directory and two hand-driven
// clocks. Tests play the user or the system by changing the world or the fakes between calls. The
// world is one shared object, so SetUp loads it afresh and TearDown resets it once the workers are
// done.
constexpr const char* kUsb = "usb-mic";
constexpr const char* kBuiltIn = "BuiltInMicrophoneDevice";
constexpr const char* kOurs = "ca.durnix.velmo.mic";

// The microphone service as the handover sees it: a wish the test sets and
// the commands it was sent.
class FakeMic final : public mic::MicPort {
public:
    bool send(const mic::Cmd& cmd) override {
        // Commands can arrive from a worker thread while the test reads them, so sent_ is touched
        // under the lock.
        std::lock_guard lock(mutex_);
        sent_.push_back(cmd);
        // Start and Stop also move the wish, so status() follows the commands. The other kinds are
        // just recorded.
        if (cmd.kind == mic::Cmd::Kind::Start) wanted = true;
        if (cmd.kind == mic::Cmd::Kind::Stop) wanted = false;
        return true;
    }
    mic::MicStatus status() const override {
        mic::MicStatus s;
        s.wanted = wanted;
        // Running mirrors the wish, so the fake has no state between asked for and started.
        s.running = wanted;
        return s;
    }
    // Nothing has to be waited for, because status() already shows the wish as fulfilled.
    mic::MicStatus wait_until(bool, std::chrono::milliseconds) const override { return status(); }
    void set_monitor(bool) override {}
    void set_input(std::optional<std::string>) override {}
    void set_strength(float) override {}
    float strength() const override { return 1.0f; }
    bool monitor_wanted() const override { return false; }
    mic::MicMeters meters() const override { return {}; }

    // The inputs of every SetInput, in order.
    std::vector<std::optional<std::string>> inputs() const {
        std::lock_guard lock(mutex_);
        // The result is a copy made under the lock, so a test compares a fixed list. An entry of
        // nullopt is a SetInput that names no device.
        std::vector<std::optional<std::string>> out;
        for (const auto& c : sent_)
            if (c.kind == mic::Cmd::Kind::SetInput) out.push_back(c.input);
        return out;
    }
    int starts() const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count_if(sent_.begin(), sent_.end(), [](const mic::Cmd& c) {
            return c.kind == mic::Cmd::Kind::Start;
        }));
    }
    // The wish begins as true, since an engage needs a wanted microphone. Tests write it directly
    // to change the wish without a command being recorded.
    std::atomic<bool> wanted{true};

private:
    mutable std::mutex mutex_;
    std::vector<mic::Cmd> sent_;
};

class FakeDirectory final : public mic::MicDirectory {
public:
    // Here 0 stands for a driver that is up and 1 for one that is not. The test of the pending
    // microphone switches between them.
    std::uint8_t driver_state() override { return devices ? 0 : 1; }
    velmo_system::Permission mic_permission() override {
        return velmo_system::Permission::Granted;
    }
    std::vector<mic::InputDevice> inputs() override {
        // This list is fixed and does not follow the world: a device removed there is still named
        // here.
        return {{kUsb, "USB Mic", 48000, true}, {kBuiltIn, "Built-in Microphone", 48000, false}};
    }
    std::atomic<bool> devices{true};
};

struct ManualClock {
    std::atomic<std::chrono::steady_clock::time_point> t{
        std::chrono::steady_clock::time_point(std::chrono::seconds(1000))};
    Clock clock() {
        // The returned function keeps a pointer to this object, so the clock must outlive whatever
        // holds it.
        return [this] { return t.load(); };
    }
    // Reading and writing are two separate steps, so one thread at a time may advance the clock.
    void advance(std::chrono::milliseconds d) { t = t.load() + d; }
};

class HandoverTest : public testing::Test {
protected:
    void SetUp() override {
        privacy::testing::reset();
        ASSERT_TRUE(w.load_default({.mode = hal::sim::ClockMode::Manual, .world_id = {}}));
        hal::sim::DeviceSpec usb;
        usb.uid = kUsb;
        usb.name = "USB Mic";
        usb.input_channels = 1;
        usb.output_channels = 0;
        usb.transport = hal::kTransportUsb;
        // The id is kept because removing the device later needs it.
        usb_id = w.add_device(usb);
        w.driver_install("1.0.0");
        w.driver_load();
        // The USB microphone becomes the default before any engage, so it is what a handover saves
        // and puts back.
        w.set_default_input(usb_id);
        // Process id and test name make the folder unique, so tests running side by side do not
        // share a state file.
        home = fs::temp_directory_path() /
               ("velmo-handover-" + std::to_string(getpid()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home);
        make_app();
    }
    void TearDown() override {
        // The app is null when the assertion in SetUp failed before make_app. Workers finish
        // first, so that none is still busy with the guard or the world while they are taken
        // apart.
        if (app) {
            EXPECT_TRUE(app->wait_workers(10s));
        }
        // No guard outlives its test.
        if (auto g = app ? app->default_input().guard : nullptr) {
            // Waiting after the kill collects the child, which would otherwise remain as a zombie.
            g->kill();
            (void)g->wait();
        }
        // The app is let go before the world is emptied and its folder is deleted.
        app.reset();
        w.reset({.mode = hal::sim::ClockMode::Manual, .world_id = {}});
        fs::remove_all(home);
    }

    // SetUp builds the usual app with this. A test that needs other options calls it again, which
    // replaces both the handover and the app.
    void make_app(HandoverOptions options = {}) {
        // A program set by the test is kept; otherwise the guard is the built executable.
        if (!options.guard_program) options.guard_program = VELMO_EXE;
        // Device waits read the world's time and sleep by advancing it, so they cost no real time.
        options.devices = std::make_shared<velmo_system::macos_mic::CoreAudioDevices>(
            velmo_system::macos_mic::CoreAudioDevices::Pacing{
                [this] { return std::chrono::nanoseconds(w.now_ns()); },
                [this](std::chrono::nanoseconds d) { w.advance(d); }});
        handover = std::make_shared<Handover>(std::move(options));
        AppParts parts;
        parts.paths = settings_paths(home);
        parts.service = std::make_shared<velmo_system::Service>(std::nullopt);
        parts.mic = mic;
        parts.directory = directory;
        parts.settings = Settings::fresh();
        // Handing over is switched on here, because engage_default does nothing to the default
        // without this setting.
        parts.settings.mic_default_input = true;
        // The app's deadlines run on this clock, which is separate from the world's: advancing one
        // does not move the other.
        parts.clock = clock.clock();
        // The fixture and the app share one handover, so direct calls in a test act on the app's
        // own state.
        parts.ports.handover = handover;
        app = App::create(std::move(parts));
    }

    fs::path state_file() const { return app->paths()->default_input; }
    std::optional<std::string> current() {
        // A new reader asks the world itself, so the check does not depend on what the app
        // believes.
        return velmo_system::macos_mic::CoreAudioDevices().default_input();
    }
    // The uid must exist in the world, as the lookup is dereferenced unchecked.
    void make_default(const std::string& uid) { w.set_default_input(*w.find_device(uid)); }
    void engage() {
        // The order matters: prepare_capture has to see the real microphone as the default before
        // engage_default puts kOurs in its place.
        handover->prepare_capture(*app);
        handover->engage_default(*app);
    }

    World& w = World::get();
    hal::ObjectId usb_id = 0;
    fs::path home;
    // The clock and the fakes are declared before the app, so they are destroyed after it and the
    // pointer inside the clock function stays valid.
    ManualClock clock;
    std::shared_ptr<FakeMic> mic = std::make_shared<FakeMic>();
    std::shared_ptr<FakeDirectory> directory = std::make_shared<FakeDirectory>();
    std::shared_ptr<Handover> handover;
    std::shared_ptr<App> app;
};

using Inputs = std::vector<std::optional<std::string>>;

// ---- Capture override -----------------------------------------------------------

TEST_F(HandoverTest, PrepareCapturePointsAtTheRealDefaultOnlyWithoutAChosenInput) {
    // With an input chosen by the user there is nothing to override, so no command may be sent at
    // all.
    app->change_settings([](Settings& s) { s.mic_input = kBuiltIn; });
    handover->prepare_capture(*app);
    EXPECT_EQ(mic->inputs(), Inputs{});
    EXPECT_FALSE(app->default_input().capture_override);

    // Once the choice is cleared, the same call follows the system default, which is the USB
    // microphone.
    app->change_settings([](Settings& s) { s.mic_input.reset(); });
    handover->prepare_capture(*app);
    EXPECT_EQ(mic->inputs(), Inputs{kUsb});
    EXPECT_EQ(app->default_input().capture_override, kUsb);
}

TEST_F(HandoverTest, AfterACrashPrepareCaptureTakesTheMicrophoneTheFileNames) {
    make_default(kOurs);
    // The file names the built-in microphone although the USB one is also connected, so the
    // expected answer can come from nowhere but the file. Capturing from the current default would
    // mean capturing from kOurs.
    ASSERT_TRUE(di::save(state_file(), {kBuiltIn, 1}));
    handover->prepare_capture(*app);
    EXPECT_EQ(mic->inputs(), Inputs{kBuiltIn});
}

// ---- Engage and release ------------------------------------------------------------

TEST_F(HandoverTest, EngageTwiceKeepsOneGuardAndReleaseRestoresAndEndsIt) {
    engage();
    EXPECT_EQ(current(), kOurs);
    DefaultInputState s = app->default_input();
    EXPECT_TRUE(s.engaged);
    // The world shows the switch at once here, so no unconfirmed switch is left for the watcher.
    EXPECT_FALSE(s.watched);
    EXPECT_FALSE(s.note);
    ASSERT_TRUE(s.guard);
    // This reference outlives the release, which drops the app's own, so the child's end can still
    // be checked.
    const auto guard = s.guard;
    EXPECT_EQ(guard->try_wait(), process::Child::State::Running);
    // The file holds the microphone that was replaced and the id of the process that replaced it.
    EXPECT_EQ(di::load(state_file()).saved, (di::Saved{kUsb, process::self_id()}));

    handover->engage_default(*app);
    EXPECT_EQ(app->default_input().guard, guard) << "a running guard is reused";

    handover->release_default(*app);
    EXPECT_EQ(current(), kUsb);
    EXPECT_FALSE(fs::exists(state_file()));
    // The state is read again because s is a copy taken before the release.
    s = app->default_input();
    EXPECT_FALSE(s.engaged);
    EXPECT_FALSE(s.guard);
    EXPECT_FALSE(s.note);
    // Ended (by itself once it sees the file gone, else by the reap's kill
    // while it is still starting up).
    EXPECT_TRUE(guard->exited());
    // Override to the USB microphone, then back to the user's choice.
    EXPECT_EQ(mic->inputs(), (Inputs{kUsb, std::nullopt}));
    EXPECT_FALSE(s.capture_override);
}

TEST_F(HandoverTest, ADeadGuardIsReplacedAtTheNextEngage) {
    engage();
    const auto first = app->default_input().guard;
    ASSERT_TRUE(first);
    first->kill();
    // Waiting makes sure the child has really ended before the next engage looks at it.
    ASSERT_TRUE(first->wait());
    handover->engage_default(*app);
    const auto second = app->default_input().guard;
    ASSERT_TRUE(second);
    // Since first still holds the old child, a new one cannot share its address, and differing
    // pointers prove a replacement.
    EXPECT_NE(second, first);
    EXPECT_EQ(second->try_wait(), process::Child::State::Running);
}

TEST_F(HandoverTest, QuitCleanupHandsBackAndEndsTheGuard) {
    engage();
    const auto guard = app->default_input().guard;
    ASSERT_TRUE(guard);
    // Only the app is passed, yet the result must equal that of release_default: default restored,
    // file gone, child ended.
    quit_cleanup(*app);
    EXPECT_EQ(current(), kUsb);
    EXPECT_FALSE(fs::exists(state_file()));
    EXPECT_TRUE(guard->exited());
}

TEST_F(HandoverTest, EngageThatMustNotHappenOnlyEndsTheOverride) {
    struct Row {
        const char* name;
        bool setting;
        bool mic_wanted;
    };
    // Each row breaks one condition and keeps the other, so either one alone must prevent the
    // switch.
    for (const Row& row : {Row{"setting off", false, true}, Row{"mic not wanted", true, false}}) {
        SCOPED_TRACE(row.name);
        make_default(kUsb);
        app->change_settings([&](Settings& s) { s.mic_default_input = row.setting; });
        mic->wanted = row.mic_wanted;
        engage();
        EXPECT_EQ(current(), kUsb);
        EXPECT_FALSE(fs::exists(state_file()));
        EXPECT_FALSE(app->default_input().engaged);
        EXPECT_FALSE(app->default_input().capture_override);
        // The list grows across the rows, so the last entry is the one that tells how this engage
        // ended.
        EXPECT_EQ(mic->inputs().back(), std::nullopt);
    }
}

TEST_F(HandoverTest, EngageWhenOursAlreadyIsTheDefaultLeavesItAndSaysSo) {
    make_default(kOurs);
    // With a chosen input, capture does not depend on the default, and engage_default is called
    // without prepare_capture.
    app->change_settings([](Settings& s) { s.mic_input = kUsb; });
    handover->engage_default(*app);
    const DefaultInputState s = app->default_input();
    EXPECT_FALSE(s.engaged);
    EXPECT_FALSE(s.guard);
    EXPECT_EQ(s.note,
              "velmo Microphone already is your default input; velmo leaves that setting as it is.");
    // No file is written, so a later release finds no earlier default to put back and leaves the
    // user's own setting alone.
    EXPECT_FALSE(fs::exists(state_file()));
}

TEST_F(HandoverTest, EngageWithoutTheDriverGivesTheNoteAndEndsTheOverride) {
    // Unloading takes our device out of the world after SetUp had made it available, so the engage
    // has no target.
    w.driver_unload();
    engage();
    const DefaultInputState s = app->default_input();
    EXPECT_EQ(s.note,
              "Could not make velmo Microphone the default input: velmo Microphone is not "
              "available (is the driver installed?)");
    EXPECT_FALSE(s.engaged);
    EXPECT_FALSE(s.capture_override);
    // The override was set before the engage failed and has to be undone by it, hence the two
    // entries.
    EXPECT_EQ(mic->inputs(), (Inputs{kUsb, std::nullopt}));
}

TEST_F(HandoverTest, ReleaseWhenNotEngagedOnlyEndsTheOverride) {
    handover->prepare_capture(*app);
    app->set_note("earlier");
    handover->release_default(*app);
    // A release that had nothing to release must not wipe a note set by something else.
    EXPECT_EQ(app->default_input().note, "earlier");
    EXPECT_EQ(mic->inputs(), (Inputs{kUsb, std::nullopt}));
}

TEST(ReleaseNote, EveryOutcomeWithAndWithoutTheAbnormalEnd) {
    const std::string after = "velmo did not quit normally last time, so ";
    const std::string user =
        "You chose another default input, so velmo stopped changing it. Your choice stays.";
    const std::string failed =
        "Could not put your previous default input back (boom). Choose it in System Settings > "
        "Sound > Input.";
    const std::string fell = "your previous microphone is not connected; the default input is now Built-in.";
    struct Row {
        RK kind;
        // This is the device name for Restored and FellBack, the error for Failed, and empty for
        // the rest.
        const char* text;
        std::optional<std::string> normal;
        std::optional<std::string> crash;
    };
    const std::vector<Row> rows{
        {RK::Nothing, "", std::nullopt, std::nullopt},
        {RK::Restored, "USB Mic", std::nullopt, after + "your default input was put back to USB Mic."},
        {RK::FellBack, "Built-in", fell, after + fell},
        {RK::UserChoice, "", user, user},
        {RK::OtherInstance, "", std::nullopt, std::nullopt},
        {RK::Failed, "boom", failed, failed},
    };
    // Restored is silent after a normal end and speaks after a crash. FellBack speaks in both and
    // gains the prefix after a crash, while UserChoice and Failed read the same either way.
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.kind));
        const di::ReleaseOutcome outcome{row.kind, row.text};
        EXPECT_EQ(release_note(outcome, false), row.normal);
        EXPECT_EQ(release_note(outcome, true), row.crash);
    }
}

TEST_F(HandoverTest, InputNamesComeFromTheMicrophoneList) {
    EXPECT_EQ(input_name(*app, kUsb), "USB Mic");
    // A uid that is not in the list is returned unchanged, so a note can still name a device that
    // has gone.
    EXPECT_EQ(input_name(*app, "gone-mic"), "gone-mic");
}

TEST_F(HandoverTest, RepairAfterACrashPutsTheDefaultBackWithItsNote) {
    make_default(kOurs);
    // The owner id recorded here is not this process's, as in a file left by an earlier run.
    ASSERT_TRUE(di::save(state_file(), {kUsb, 999999}));
    EXPECT_EQ(handover->load_state(state_file()).kind, SavedDefaultInput::Kind::Saved);
    // This call gets just the path and no app, so the note shows the uid "usb-mic" where a name
    // from the list would be "USB Mic".
    EXPECT_EQ(handover->release_after_crash(state_file()),
              "velmo did not quit normally last time, so your default input was put back to "
              "usb-mic.");
    EXPECT_EQ(current(), kUsb);
}

// ---- The guard child's end ------------------------------------------------------------

class StubbornGuard {
public:
    explicit StubbornGuard(const fs::path& dir) : path_(dir / "stubborn-guard") {
        fs::create_directories(dir);
        // The exec makes the sleep take over the shell's process, so a kill hits it directly and
        // leaves no orphan. The temporary stream closes at the end of the statement, before the
        // script is run.
        std::ofstream(path_) << "#!/bin/sh\nexec sleep 30\n";
        // The owner's rights include execution, without which the script could not be started.
        fs::permissions(path_, fs::perms::owner_all);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

TEST_F(HandoverTest, AGuardThatIgnoresTheReleaseIsKilledAfterTwentyChecks) {
    StubbornGuard stubborn(home);
    std::mutex mutex;
    std::vector<std::chrono::milliseconds> waits;
    HandoverOptions options;
    options.guard_program = stubborn.path();
    // Recording the pause and returning at once makes the whole reap run without real waiting. The
    // hook refers to locals of this test, so the guard must be gone before the body ends.
    options.sleep = [&](std::chrono::milliseconds d) {
        std::lock_guard lock(mutex);
        waits.push_back(d);
    };
    make_app(options);
    engage();
    const auto guard = app->default_input().guard;
    ASSERT_TRUE(guard);
    handover->release_default(*app);
    EXPECT_EQ(current(), kUsb);
    ASSERT_TRUE(guard->exited());
    // An end by signal is reported in the shell's way, as 128 plus the signal: 128 + 9 = 137.
    EXPECT_EQ(guard->exit_code(), 128 + SIGKILL);
    // 19 pauses between the 20 checks, one more before the kill.
    EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>(20, 50ms));
}

TEST_F(HandoverTest, StatePollsDoNotWaitForTheGuardBeingReaped) {
    StubbornGuard stubborn(home);
    std::promise<void> reaping;
    std::promise<void> go_on;
    // The hook waits on this at each pause; once the value is set, later pauses pass straight
    // through.
    auto go_on_future = go_on.get_future().share();
    bool first = true;
    HandoverOptions options;
    options.guard_program = stubborn.path();
    options.sleep = [&](std::chrono::milliseconds) {
        // A promise may be fulfilled once, and a second set_value would throw, so only the first
        // pause signals.
        if (std::exchange(first, false)) reaping.set_value();
        go_on_future.wait();
    };
    make_app(options);
    engage();
    // The release blocks inside the hook, so it needs a thread of its own.
    auto release = std::async(std::launch::async, [&] { handover->release_default(*app); });
    reaping.get_future().wait();
    // The reap is under way; the status view's lock must be free.
    auto poll = std::async(std::launch::async, [&] { return app->default_input().engaged; });
    // The time limit turns a blocked poll into a failed check where get() would hang.
    const bool answered = poll.wait_for(10s) == std::future_status::ready;
    // The release is let go before anything is asserted. Leaving the test earlier would block in
    // the destructor of the async future, which waits for its thread.
    go_on.set_value();
    release.get();
    ASSERT_TRUE(answered);
    // The engagement has already ended while the guard is still being reaped.
    EXPECT_FALSE(poll.get());
}

// ---- The watcher ------------------------------------------------------------------------

TEST_F(HandoverTest, TheUserChoosingAnotherInputIsRespected) {
    engage();
    const auto guard = app->default_input().guard;
    // The default changes without the handover being told, so the next watch has to notice it by
    // comparing.
    make_default(kBuiltIn);
    handover->watch_once(*app);
    const DefaultInputState s = app->default_input();
    EXPECT_EQ(s.note,
              "You chose another default input, so velmo stopped changing it. Your choice stays.");
    EXPECT_FALSE(s.engaged);
    EXPECT_FALSE(fs::exists(state_file()));
    // The release must drop the saved microphone here: putting the USB one back would overrule the
    // user.
    EXPECT_EQ(current(), kBuiltIn);
    EXPECT_FALSE(s.guard);
    EXPECT_TRUE(guard->exited());
    EXPECT_FALSE(s.capture_override);
    EXPECT_EQ(mic->inputs().back(), std::nullopt);
}

TEST_F(HandoverTest, ASwitchTheSystemNeverShowsIsMadeExplicitAtTheDeadline) {
    // Without a delay value the write is accepted but does not show up, so the default still reads
    // as the USB microphone.
    w.set_default_write_delay(std::nullopt);
    engage();
    DefaultInputState s = app->default_input();
    ASSERT_TRUE(s.engaged);
    // The unconfirmed switch is recorded with the microphone it was to replace.
    ASSERT_EQ(s.watched, WatchRecord{kUsb});
    ASSERT_TRUE(fs::exists(state_file()));

    // One millisecond short of the ten seconds nothing may change yet.
    clock.advance(9999ms);
    handover->watch_once(*app);
    s = app->default_input();
    EXPECT_TRUE(s.engaged);
    EXPECT_TRUE(fs::exists(state_file()));

    // Now exactly 10000 ms have passed since the engage, so the limit itself already counts as
    // reached.
    clock.advance(1ms);
    handover->watch_once(*app);
    s = app->default_input();
    EXPECT_FALSE(s.engaged);
    EXPECT_FALSE(s.watched);
    EXPECT_FALSE(s.note);
    EXPECT_FALSE(fs::exists(state_file()));
    EXPECT_EQ(current(), kUsb);
}

TEST_F(HandoverTest, TheOverridesDeviceGoingAwayMovesTheMicrophoneBack) {
    engage();
    ASSERT_EQ(app->default_input().capture_override, kUsb);
    // The first pass, with the device still present, shows that the watcher does not drop an
    // override without cause.
    handover->watch_once(*app);
    EXPECT_EQ(app->default_input().capture_override, kUsb) << "a usable override stays";
    w.remove_device(usb_id);
    handover->watch_once(*app);
    const DefaultInputState s = app->default_input();
    EXPECT_FALSE(s.capture_override);
    // Losing the captured device ends the override alone; our microphone remains the default.
    EXPECT_TRUE(s.engaged);
    EXPECT_EQ(mic->inputs(), (Inputs{kUsb, std::nullopt}));
}

TEST_F(HandoverTest, TheMicrophoneStoppingHandsTheDefaultBack) {
    engage();
    // The wish is cleared directly, so the watcher has to learn of it from the status.
    mic->wanted = false;
    handover->watch_once(*app);
    EXPECT_EQ(current(), kUsb);
    EXPECT_FALSE(app->default_input().engaged);
    EXPECT_FALSE(fs::exists(state_file()));
}

TEST_F(HandoverTest, WithNoMicrophoneLeftTheNoteSaysSo) {
    engage();
    w.remove_device(usb_id);
    // With both real microphones gone, neither the saved device nor a fallback can take over.
    w.remove_device(*w.find_device(kBuiltIn));
    mic->wanted = false;
    handover->watch_once(*app);
    const DefaultInputState s = app->default_input();
    EXPECT_FALSE(s.engaged) << "a release always ends the engagement";
    ASSERT_TRUE(s.note);
    EXPECT_NE(s.note->find("there is no other microphone to switch back to"), std::string::npos);
}

TEST_F(HandoverTest, AFailedExplicitSwitchStaysEngagedAndIsTriedAgain) {
    w.set_default_write_delay(std::nullopt);
    engage();
    // Each attempt to set the system's default input now fails, until clear_faults below.
    w.inject_fault({.operation = hal::sim::Operation::Set,
                    .selector = hal::kDefaultInputDevice,
                    .object = hal::kSystemObject,
                    .status = hal::kUnspecifiedError,
                    .count = -1});
    clock.advance(10s);
    handover->watch_once(*app);
    DefaultInputState s = app->default_input();
    EXPECT_TRUE(s.engaged);
    EXPECT_EQ(s.watched, WatchRecord{kUsb});
    ASSERT_TRUE(s.note);
    EXPECT_TRUE(s.note->starts_with("Could not put your previous default input back (")) << *s.note;
    // File, guard and watch record all stay, because the default has not been handed back and the
    // next pass needs them.
    EXPECT_TRUE(fs::exists(state_file()));
    EXPECT_TRUE(s.guard);

    w.clear_faults();
    // The clock is not advanced again: the deadline has already passed, so this pass retries at
    // once, and success also clears the failure note.
    handover->watch_once(*app);
    s = app->default_input();
    EXPECT_FALSE(s.engaged);
    EXPECT_FALSE(s.note);
    EXPECT_FALSE(fs::exists(state_file()));
}

TEST_F(HandoverTest, APendingMicrophoneStartsOnceTheDriverIsUpAndNoJobRuns) {
    mic->wanted = false;
    // Turning the handover off leaves the pending start as the one thing these passes can do.
    app->change_settings([](Settings& s) { s.mic_default_input = false; });
    app->set_mic_pending(true);
    app->set_restart(1);
    // Three passes follow: driver down, driver up with a job running, and driver up with no job.
    // Only the last may start the microphone.
    directory->devices = false;
    handover->watch_once(*app);
    EXPECT_TRUE(app->mic_pending());

    directory->devices = true;
    app->change_driver_job([](DriverJob& j) { j.action = "install"; });
    handover->watch_once(*app);
    EXPECT_TRUE(app->mic_pending()) << "the job brings the microphone back itself";

    // A null action means that no job is running.
    app->change_driver_job([](DriverJob& j) { j.action = nullptr; });
    handover->watch_once(*app);
    // The start happens on a worker, so its results may be read only after the wait.
    ASSERT_TRUE(app->wait_workers(10s));
    EXPECT_FALSE(app->mic_pending());
    EXPECT_EQ(mic->starts(), 1);
    EXPECT_TRUE(app->settings().mic_was_on);
    const DriverJob job = app->driver_job();
    EXPECT_EQ(job.message,
              "macOS loaded the driver. Microphone is on: choose \u201cvelmo Microphone\u201d in "
              "your call app.");
    EXPECT_FALSE(job.error);
    // Another pass must not send a second Start, since the pending mark was cleared by the first.
    handover->watch_once(*app);
    ASSERT_TRUE(app->wait_workers(10s));
    EXPECT_EQ(mic->starts(), 1);
}

}  // namespace
}  // namespace velmo_desktop
