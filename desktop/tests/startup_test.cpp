// Start-up in its order on the stand-in hardware, the settings-folder lock,
// the tray's contents and the refresher's choice of what to show.
#include "velmo_desktop/startup.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "hal/sim.hpp"
#include "privacy/privacy.hpp"
#include "velmo_system/tcc.hpp"

namespace velmo_desktop {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hal::sim::World;
using Kind = SavedDefaultInput::Kind;

// Made-up process ids, judged by runs_this_program in env(): it answers true for 1000 and 2000,
// and false for 3000 and 4000.
constexpr std::uint32_t kSelf = 1000;
constexpr std::uint32_t kOtherCopy = 2000;  // a running copy of this program
constexpr std::uint32_t kUnrelated = 3000;  // alive, but another program
constexpr std::uint32_t kDead = 4000;
// Returned by FakeHandover::release_after_crash and expected again in the app's
// default_input().note, which shows that the text was passed on.
constexpr const char* kCrashNote = "handed back after a crash";

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Polls a condition that another thread brings about, every 5 ms for up to 10 s, and returns as
// soon as it holds. The last call after the deadline catches a change made during the final sleep.
// The steady clock keeps the limit unaffected by changes to the system time.
bool eventually(const std::function<bool()>& f) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return f();
}

// Answers for a machine whose microphone permission is granted. The flag changes just the driver
// state, 0 with devices and 1 without; the list of inputs is empty in both cases.
class FakeDirectory final : public mic::MicDirectory {
public:
    explicit FakeDirectory(bool devices) : devices_(devices) {}
    std::uint8_t driver_state() override { return devices_ ? 0 : 1; }
    velmo_system::Permission mic_permission() override {
        return velmo_system::Permission::Granted;
    }
    std::vector<mic::InputDevice> inputs() override { return {}; }

private:
    bool devices_;
};

// Varies in one point, whether the driver folder exists. The other answers are fixed, and run()
// fails, so no test can install or remove a driver through it.
class FakeDriver final : public DriverPort {
public:
    explicit FakeDriver(bool folder) : folder_(folder) {}
    bool folder_present() override { return folder_; }
    std::optional<std::string> installed_version() override { return std::nullopt; }
    DriverFreshness freshness(const std::optional<std::string>&,
                              const std::optional<std::string>&) override {
        return DriverFreshness::Current;
    }
    std::optional<DriverStatusView> status_view(std::uint8_t, std::uint8_t, bool) override {
        return std::nullopt;
    }
    velmo::Result<void, std::string> run(const std::shared_ptr<App>&, DriverPlan, bool) override {
        return velmo::Err(std::string("no"));
    }

private:
    bool folder_;
};

// A state file as the test describes it; records hand-backs.
class FakeHandover final : public HandoverPort {
public:
    explicit FakeHandover(SavedDefaultInput saved) : saved_(saved) {}
    void prepare_capture(App&) override {}
    void engage_default(App&) override {}
    // The hand-back on quitting and the repair after a crash are the two calls that leave a trace;
    // the other handover steps do nothing and are not recorded.
    void release_default(App&) override { add("release"); }
    void undo_capture_override(App&) override {}
    // The path is ignored, so a test describes the state file by value and does not have to write
    // one.
    SavedDefaultInput load_state(const fs::path&) override { return saved_; }
    std::optional<std::string> release_after_crash(const fs::path&) override {
        add("repair");
        return kCrashNote;
    }
    // Returns a copy made under the lock, so the test can compare it while the app's threads may
    // still add calls.
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    void add(const char* what) {
        std::lock_guard lock(mutex_);
        calls_.emplace_back(what);
    }
    // Set in the constructor and not changed afterwards, so load_state reads it without the mutex.
    SavedDefaultInput saved_;
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

class StartupTest : public testing::Test {
protected:
    void SetUp() override {
        // The permission scripts and the simulated world are shared by the whole process. Without
        // a reset, one test's denied permission would carry over to the next.
        privacy::testing::reset();
        World::get().reset({.mode = hal::sim::ClockMode::Manual, .world_id = {}});
        home_ = fs::temp_directory_path() /
                ("velmo-startup-" + std::to_string(getpid()) + "-" +
                 testing::UnitTest::GetInstance()->current_test_info()->name());
        // The folder is removed but not created again: tests without write_settings start with no
        // home folder on disk.
        fs::remove_all(home_);
    }
    void TearDown() override {
        // The order matters. Workers must finish before their apps are dropped, and the apps must
        // be gone before the world is reset and the folder removed. Some tests call this between
        // table rows, so it also has to work when started_ is empty.
        for (auto& s : started_) EXPECT_TRUE(s.app->wait_workers(10s));
        started_.clear();
        World::get().reset({.mode = hal::sim::ClockMode::Manual, .world_id = {}});
        fs::remove_all(home_);
    }

    fs::path settings_file() const { return settings_paths(home_)->settings; }
    void write_settings(const std::string& text) {
        fs::create_directories(settings_file().parent_path());
        // The temporary stream closes at the end of the statement, so the file is complete before
        // start_app reads it.
        std::ofstream(settings_file()) << text;
    }

    // Builds an environment in which the machine's state comes from the arguments. A test that
    // wants to inspect the recorded calls passes handover and receives the same object that the
    // app uses.
    StartupEnv env(bool devices, bool folder, SavedDefaultInput saved,
                   std::shared_ptr<FakeHandover>* handover = nullptr) {
        StartupEnv e;
        e.home = home_;
        e.self_pid = kSelf;
        // Stands for the check that a live process is a copy of this program. It also accepts
        // kSelf, so start-up has to tell its own id apart by self_pid.
        e.runs_this_program = [](std::uint32_t pid) { return pid == kOtherCopy || pid == kSelf; };
        e.directory = std::make_shared<FakeDirectory>(devices);
        e.ports.driver = std::make_shared<FakeDriver>(folder);
        auto h = std::make_shared<FakeHandover>(saved);
        e.ports.handover = h;
        if (handover) *handover = h;
        return e;
    }

    std::shared_ptr<App> start(const StartupEnv& e) {
        auto s = start_app(e);
        // A failure is recorded here with its error text and nullptr is returned, so callers
        // assert on the pointer before using it.
        EXPECT_TRUE(s) << (s ? "" : s.error());
        if (!s) return nullptr;
        // Copied before the move below, which would leave s->app empty.
        auto app = s->app;
        // Started also holds the settings-folder lock. Keeping it here holds the lock until
        // TearDown; dropping it at the end of this function would release it at once.
        started_.push_back(std::move(*s));
        return app;
    }

    fs::path home_;
    std::vector<Started> started_;
};

TEST_F(StartupTest, ResumesWhatWasOnAsTheMachineAllows) {
    struct Row {
        const char* name;
        const char* settings;
        bool capture_denied;
        bool devices;
        bool driver_folder;
        bool filter_wanted;  // after resume
        bool mic_pending;
        bool saved_was_on;
        bool saved_mic_was_on;
    };
    // A denied capture leaves the filter off but keeps was_on true in the file, so the wish
    // survives to a later start. A microphone with its driver folder but no devices stays pending
    // and saved. Without the folder the wish is cleared, and mic_was_on is saved as false.
    const Row rows[] = {
        {"filter on, capture allowed", R"({"was_on": true, "settings_version": 2})", false, false,
         false, true, false, true, false},
        {"filter on, capture denied", R"({"was_on": true, "settings_version": 2})", true, false,
         false, false, false, true, false},
        {"mic on, driver folder but no devices",
         R"({"mic_was_on": true, "settings_version": 2})", false, false, true, false, true, false,
         true},
        {"mic on, no driver folder", R"({"mic_was_on": true, "settings_version": 2})", false,
         false, false, false, false, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row needs a clean home folder and simulated world. Without this, the second
        // start_app would meet the lock still held by the first row's app.
        TearDown();
        SetUp();
        if (r.capture_denied) {
            // Has to come after SetUp, which resets the scripts, and before start_app and resume,
            // which run under the permission set here.
            privacy::testing::set_script(velmo_system::macos::kAudioCaptureService,
                                         privacy::testing::Script::denied());
        }
        write_settings(r.settings);
        const auto e = env(r.devices, r.driver_folder, {});
        auto app = start(e);
        ASSERT_TRUE(app);
        resume(app, e);
        if (r.filter_wanted) {
            // The wish is set on another thread, so the test waits for it.
            EXPECT_TRUE(eventually([&] { return app->service().status().wanted; }));
        } else {
            // For the negative case the workers must finish first; otherwise false could simply
            // mean that the request had not arrived yet.
            EXPECT_TRUE(app->wait_workers(10s));
            EXPECT_FALSE(app->service().status().wanted);
        }
        EXPECT_EQ(app->mic_pending(), r.mic_pending);
        // Read from the disk and not from the app, because the file is what the next start will
        // see.
        const auto saved = parse_settings(slurp(settings_file()));
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->was_on, r.saved_was_on);
        EXPECT_EQ(saved->mic_was_on, r.saved_mic_was_on);
    }
}

TEST_F(StartupTest, RepairsTheDefaultInputOnlyWhenNoOtherCopyOwnsIt) {
    struct Row {
        const char* name;
        SavedDefaultInput saved;
        bool repaired;
    };
    // Two rows leave the default input alone: no state file, and an owner that runs this program
    // under another id. The process's own id still means a repair, since this process has only
    // just started and the entry must come from an earlier one that had the same number. An
    // unreadable state is repaired as well.
    const Row rows[] = {
        {"no state file", {Kind::Missing, 0}, false},
        {"another running copy's", {Kind::Saved, kOtherCopy}, false},
        {"a dead process's", {Kind::Saved, kDead}, true},
        {"this process's own id", {Kind::Saved, kSelf}, true},
        {"pid 0", {Kind::Saved, 0}, true},
        {"unreadable", {Kind::Invalid, 0}, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        std::shared_ptr<FakeHandover> handover;
        auto app = start(env(false, false, r.saved, &handover));
        ASSERT_TRUE(app);
        EXPECT_EQ(handover->calls(), r.repaired ? std::vector<std::string>{"repair"}
                                                : std::vector<std::string>{});
        // The note is set together with the repair and stays empty otherwise.
        EXPECT_EQ(app->default_input().note,
                  r.repaired ? std::optional<std::string>(kCrashNote) : std::nullopt);
    }
}

// A saved id that the system gave to an unrelated process must not pass for
// another instance: the default input would never be handed back.
TEST_F(StartupTest, RecycledPidOfAnotherProgramDoesNotBlockTheRepair) {
    std::shared_ptr<FakeHandover> handover;
    auto app = start(env(false, false, {Kind::Saved, kUnrelated}, &handover));
    ASSERT_TRUE(app);
    EXPECT_EQ(handover->calls(), std::vector<std::string>{"repair"});
    EXPECT_EQ(app->default_input().note, std::optional<std::string>(kCrashNote));
}

TEST_F(StartupTest, OldSettingsAreSavedMigratedBeforeTheTrayExists) {
    // Without settings_version the file counts as version 0, so start_app has to migrate it and
    // save the result.
    write_settings(R"({"strength": 0.25, "was_on": false})");
    auto app = start(env(false, false, {}));
    ASSERT_TRUE(app);
    // start_app ends before the tray is built.
    const auto saved = parse_settings(slurp(settings_file()));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->settings_version, kSettingsVersion);
    EXPECT_EQ(saved->strength, 0.25f);
    // The strength must reach the filter's shared value too, not just the file. 0.25 has an exact
    // binary form, so plain equality is enough.
    EXPECT_EQ(app->service().shared()->strength.load(), 0.25f);
}

TEST_F(StartupTest, TheDriverArchiveInTheResourceFolderIsLookedUp) {
    const fs::path resources = home_ / "Resources";
    fs::create_directories(resources);
    std::ofstream(resources / "velmo-driver.tar") << "archive";
    // The space and the line end must be trimmed: the app is expected to report "2.5".
    std::ofstream(resources / "velmo-driver.version") << " 2.5\n";
    StartupEnv e = env(false, false, {});
    // Captures the path by value, so the function stays valid however long the environment is
    // kept.
    e.resource_dir = [resources] { return std::optional(resources); };
    auto app = start(e);
    ASSERT_TRUE(app);
    EXPECT_TRUE(app->driver_bundled());
    EXPECT_EQ(app->bundled_driver_version(), "2.5");
    EXPECT_EQ(app->resource_folder(), resources);
}

TEST_F(StartupTest, TwoInstancesNeverShareTheSettingsFolder) {
    // Calls start_app directly, because the second call must fail and the lock has to be within
    // reach. These instances are not in started_, so the test waits for their workers itself. Both
    // run in one process, so the lock must refuse a second holder there too.
    auto first = start_app(env(false, false, {}));
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->lock.held());
    auto second = start_app(env(false, false, {}));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), kAlreadyRunning);
    // The workers finish before the lock is given up, so nothing of the first instance still
    // writes when the third one takes the folder.
    EXPECT_TRUE(first->app->wait_workers(10s));
    // Assigning an empty lock releases the one held before. The first app object still exists,
    // which shows that the lock alone decides who may start.
    first->lock = InstanceLock();  // the first instance ends
    auto third = start_app(env(false, false, {}));
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->app->wait_workers(10s));
}

TEST_F(StartupTest, QuitHandsTheDefaultInputBackBeforeStopping) {
    std::shared_ptr<FakeHandover> handover;
    auto app = start(env(false, false, {}, &handover));
    ASSERT_TRUE(app);
    app->set_filter(true);
    // The filter must be on first; otherwise the later check that it is no longer wanted would
    // pass without any stop.
    ASSERT_TRUE(eventually([&] { return app->service().status().wanted; }));
    quit_cleanup(*app);
    // Checked without waiting, so the hand-back must be complete when quit_cleanup returns. It
    // must also happen exactly once, with no crash repair beside it.
    EXPECT_EQ(handover->calls(), std::vector<std::string>{"release"});
    // Stop was sent to both; the supervisors take it in their own time.
    EXPECT_TRUE(eventually([&] { return !app->service().status().wanted; }));
    EXPECT_TRUE(eventually([&] { return !app->mic().status().wanted; }));
}

// ---- The tray ----

velmo_system::Status status(bool wanted, bool running, std::optional<std::string> error = {},
                            std::optional<std::string> device = {}) {
    velmo_system::Status s;
    s.wanted = wanted;
    s.running = running;
    s.error = std::move(error);
    // A session exists only when a device is named. A running status without one therefore tests
    // the tooltip's fallback text "output".
    if (device) {
        s.session = velmo_system::SessionInfo{};
        s.session->device = *device;
    }
    return s;
}

TEST(Tray, TooltipFollowsTheFilterByPrecedence) {
    struct Row {
        velmo_system::Status status;
        const char* tooltip;
    };
    // From strongest to weakest: an error, then running, then wanted, then off. The first row has
    // an error, a running filter and a device at once, and the error wins; the second shows that
    // an error appears even when the filter is not wanted.
    const Row rows[] = {
        {status(true, true, "capture failed", "Speakers"), "velmo: capture failed"},
        {status(false, false, "capture failed"), "velmo: capture failed"},
        {status(true, true, std::nullopt, "Built-in Speakers"),
         "velmo: filtering \u2192 Built-in Speakers"},
        {status(true, true), "velmo: filtering \u2192 output"},
        {status(true, false), "velmo: starting\u2026"},
        {status(false, false), "velmo: off"},
    };
    for (const Row& r : rows) EXPECT_EQ(tray_tooltip(r.status), r.tooltip);
}

TEST(Tray, RefreshAppliesOnlyWhenWishStateOrErrorChange) {
    // Keeps what it last passed on and returns a value only when something relevant differs. The
    // first call has nothing to compare with, so it returns a value even for the plain off state.
    TrayRefresh refresh;
    auto first = refresh.next(status(false, false));
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->checked);
    EXPECT_EQ(first->tooltip, "velmo: off");
    EXPECT_FALSE(refresh.next(status(false, false)));
    auto starting = refresh.next(status(true, false));
    ASSERT_TRUE(starting);
    EXPECT_TRUE(starting->checked);
    ASSERT_TRUE(refresh.next(status(true, true, std::nullopt, "A")));
    // Only the device changed: the tooltip stays as it was.
    EXPECT_FALSE(refresh.next(status(true, true, std::nullopt, "B")));
    EXPECT_TRUE(refresh.next(status(true, true, "lost", "B")));
    // The error's text is compared, not just its presence, so a new message replaces the old one.
    EXPECT_TRUE(refresh.next(status(true, true, "lost again", "B")));
}

TEST(Tray, ItemsIconAndFirstTooltip) {
    const shell::TraySpec spec = tray_spec();
    EXPECT_EQ(spec.id, "velmo");
    EXPECT_EQ(spec.tooltip, "velmo");
    using shell::ItemKind;
    // Compared in order and field by field, so moving an entry or changing an id fails here as
    // well as a changed label.
    const std::vector<shell::TrayItem> items{
        {ItemKind::Check, "toggle", "Filter music", false, true},
        {ItemKind::Item, "open", "Open velmo\u2026", false, true},
        {ItemKind::Separator, "", "", false, true},
        {ItemKind::Item, "quit", "Quit velmo", false, true},
    };
    EXPECT_EQ(spec.items, items);
    // A PNG of 44 x 44 RGBA pixels.
    const std::string& png = spec.icon_png;
    // Makes sure that byte 25, the last one read below, exists before the string is indexed.
    ASSERT_GT(png.size(), 26u);
    // Byte 0 of the PNG signature is not a letter, so the name starts at byte 1.
    EXPECT_EQ(png.substr(1, 3), "PNG");
    // PNG stores its sizes with the highest byte first. Each char goes through uint8_t because
    // char may be signed, and a byte of 0x80 or more would otherwise fill the upper bits with
    // ones. The bytes 00 00 00 2C give 44.
    auto be32 = [&](std::size_t at) {
        return (std::uint32_t(std::uint8_t(png[at])) << 24) |
               (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
               (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint8_t(png[at + 3]);
    };
    // The 8-byte signature is followed by the header chunk's length and type, 4 bytes each, so the
    // width starts at 16 and the height at 20. Byte 24 is the bit depth and 25 the colour type.
    EXPECT_EQ(be32(16), 44u);
    EXPECT_EQ(be32(20), 44u);
    EXPECT_EQ(png[25], 6);  // colour type RGBA
}

}  // namespace
}  // namespace velmo_desktop
