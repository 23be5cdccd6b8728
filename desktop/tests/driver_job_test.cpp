// The driver job end to end on the stand-in: the administrator script runs
// through the script host stand-in as an unprivileged user, copies the
// bundle into the simulated world's plug-in folder and restarts the
// simulated audio server, whose driver devices then appear; the real
// filter and microphone services come back afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>

#include "hal/sim.hpp"
#include "privacy/privacy.hpp"
#include "velmo_desktop/app.hpp"
#include "velmo_desktop/commands.hpp"
#include "velmo_desktop/driver.hpp"
#include "velmo_desktop/handover.hpp"

namespace velmo_desktop {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hal::sim::World;
using Outcome = CommandReply::Outcome;

// The job joins its sentences with a single space, so the tests build the expected message from
// these pieces. They are compared byte for byte, curly quotes included.
constexpr const char* kMicOn =
    "Driver loaded. Microphone is on: choose “velmo Microphone” in your call app.";
constexpr const char* kFilterBack =
    "The music filter paused while macOS reloaded audio and is back on.";

// A file that cannot be opened reads as an empty string, not as an error.
std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Polls every 5 ms for up to 10 seconds of real time; the fixture's skewed clock has no effect
// here. The last call after the loop gives the condition one more chance if this thread was held
// up past the deadline.
bool eventually(const std::function<bool()>& f) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return f();
}

// The job phases in the order the job's own calls saw them.
class PhaseLog {
public:
    // Stays empty until make_app sets it, so calls made while the first App is being created log
    // nothing.
    std::function<const char*()> phase;
    // Asks for the phase before taking the lock, so the log's mutex is never held while calling
    // into the App. No running job means a null phase, which is skipped. A repeat of the last
    // entry is dropped, so many polls in "loading" leave one entry; the comparison is by text,
    // since back() is a std::string.
    void note() {
        const char* p = phase ? phase() : nullptr;
        std::lock_guard lock(mutex_);
        if (p && (seen_.empty() || seen_.back() != p)) seen_.emplace_back(p);
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> seen_;
};

// The real device directory; notes the phase of each driver poll.
class LoggingDirectory final : public mic::MicDirectory {
public:
    explicit LoggingDirectory(std::shared_ptr<PhaseLog> log)
        : log_(std::move(log)), real_(mic::make_mic_directory()) {}
    // Notes the phase first, then asks the real directory, so an entry shows the phase in which
    // the question was put. The fixture's devices() also comes through here, which is harmless
    // outside a job because the phase is then null.
    std::uint8_t driver_state() override {
        log_->note();
        return real_->driver_state();
    }
    velmo_system::Permission mic_permission() override { return real_->mic_permission(); }
    std::vector<mic::InputDevice> inputs() override { return real_->inputs(); }

private:
    std::shared_ptr<PhaseLog> log_;
    std::shared_ptr<mic::MicDirectory> real_;
};

// The real microphone service; notes the phase of each command.
class LoggingMic final : public mic::MicPort {
public:
    explicit LoggingMic(std::shared_ptr<PhaseLog> log)
        : log_(std::move(log)), real_(mic::make_mic_service({})) {}
    // Of the forwarded calls only this one logs, so status queries and meter reads made by a test
    // leave no trace in the phase order.
    bool send(const mic::Cmd& cmd) override {
        log_->note();
        return real_->send(cmd);
    }
    mic::MicStatus status() const override { return real_->status(); }
    mic::MicStatus wait_until(bool running, std::chrono::milliseconds t) const override {
        return real_->wait_until(running, t);
    }
    void set_monitor(bool on) override { real_->set_monitor(on); }
    void set_input(std::optional<std::string> uid) override { real_->set_input(std::move(uid)); }
    void set_strength(float s) override { real_->set_strength(s); }
    float strength() const override { return real_->strength(); }
    bool monitor_wanted() const override { return real_->monitor_wanted(); }
    mic::MicMeters meters() const override { return real_->meters(); }

private:
    std::shared_ptr<PhaseLog> log_;
    std::shared_ptr<mic::MicPort> real_;
};

// Stands in for the real handover and only writes down the names of the calls in order, leaving
// the default input alone. The mutex is needed because jobs run on worker threads while the test
// reads or clears the list.
class RecordingHandover final : public HandoverPort {
public:
    explicit RecordingHandover(std::shared_ptr<PhaseLog> log) : log_(std::move(log)) {}
    void prepare_capture(App&) override { add("prepare"); }
    void engage_default(App&) override { add("engage"); }
    void release_default(App&) override {
        log_->note();
        add("release");
    }
    void undo_capture_override(App&) override { add("undo"); }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

private:
    void add(const char* what) {
        std::lock_guard lock(mutex_);
        calls_.emplace_back(what);
    }
    std::shared_ptr<PhaseLog> log_;
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

// Each test gets its own temporary folder tree, a fresh simulated world and, through make_app, an
// App wired to the logging wrappers. The world and the environment variables belong to the whole
// process, so these tests cannot run side by side in one process, and whatever a test sets must be
// undone in TearDown.
class DriverJobTest : public testing::Test {
protected:
    void SetUp() override {
        privacy::testing::reset();
        // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer that it can edit,
        // not a constant string.
        std::string t = (fs::temp_directory_path() / "velmo-driver-job.XXXXXX").string();
        root_ = ::mkdtemp(t.data());
        // The script runs as another user when the tests run as root.
        for (const char* sub : {"", "hal", "server", "home"}) {
            fs::create_directories(root_ / sub);
            fs::permissions(root_ / sub, fs::perms::all);
        }
        if (::geteuid() == 0) ::setenv("VELMO_OSASCRIPT_RUN_AS", "65534", 1);
        ::setenv("VELMO_SIM_HAL_FOLDER", (root_ / "hal").c_str(), 1);
        ::setenv("VELMO_SIM_AUDIO_SERVER", (root_ / "server").c_str(), 1);
        // Values inherited from the calling environment would otherwise reach the job; a leftover
        // cancel or dry-run setting would change every result.
        for (const char* name : {"VELMO_ADMIN_TEST_HAL", "VELMO_ADMIN_TEST_BIN",
                                 "VELMO_DRIVER_DRYRUN", "VELMO_OSASCRIPT_CANCEL"}) {
            ::unsetenv(name);
        }
        // Must come after the folder variables are set, because the world takes its folders from
        // the environment.
        reset_world();
    }
    void TearDown() override {
        // Workers have to finish before the App, the variables and the folders go away. A test
        // that failed before make_app has no App, hence the check.
        if (app_) {
            EXPECT_TRUE(app_->wait_workers(20s));
        }
        app_.reset();
        for (const char* name :
             {"VELMO_OSASCRIPT_RUN_AS", "VELMO_SIM_HAL_FOLDER", "VELMO_SIM_AUDIO_SERVER",
              "VELMO_DRIVER_DRYRUN", "VELMO_OSASCRIPT_CANCEL"}) {
            ::unsetenv(name);
        }
        // With the variables already unset, this reset detaches the world from the temporary
        // folders before they are deleted.
        World::get().reset({.mode = hal::sim::ClockMode::Manual, .world_id = {}});
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // The world with speakers and a USB microphone, the folders from the
    // environment.
    void reset_world() {
        auto& w = World::get();
        w.reset({.mode = hal::sim::ClockMode::Manual, .world_id = {}});
        hal::sim::DeviceSpec spk;
        spk.uid = "spk";
        spk.name = "Speakers";
        w.set_default_output(w.add_device(spk));
        hal::sim::DeviceSpec usb;
        usb.uid = "usb-mic";
        usb.name = "USB Mic";
        usb.input_channels = 1;
        usb.output_channels = 0;
        usb.transport = hal::kTransportUsb;
        w.set_default_input(w.add_device(usb));
    }

    // Builds the App from real services behind the logging wrappers, with the recording handover
    // in place of the real one. Its settings live under the temporary home folder, so the user's
    // own are not touched. An empty resources argument means no resource folder is offered; a test
    // passes one to plant its own driver archive.
    void make_app(std::optional<fs::path> resources = std::nullopt) {
        AppParts parts;
        parts.paths = settings_paths(root_ / "home");
        parts.service = std::make_shared<velmo_system::Service>(std::nullopt);
        parts.mic = std::make_shared<LoggingMic>(log_);
        parts.directory = std::make_shared<LoggingDirectory>(log_);
        parts.resource_dir = [resources] { return resources; };
        parts.settings = Settings::fresh();
        // Real time plus an offset the test can raise, so a long wait inside the App can be ended
        // at once by moving its clock forward.
        parts.clock = [this] { return std::chrono::steady_clock::now() + skew_.load(); };
        parts.ports.handover = handover_;
        app_ = App::create(std::move(parts));
        // The log is held by the microphone and directory wrappers, which the App holds in turn. A
        // shared pointer here would close that circle and app_.reset() would no longer destroy the
        // App. Once it is gone the weak pointer yields null and note() logs nothing.
        log_->phase = [app = std::weak_ptr<App>(app_)]() -> const char* {
            auto a = app.lock();
            return a ? a->driver_job().phase : nullptr;
        };
    }

    // Returns as soon as the command is accepted; the job itself goes on in a worker. Tests call
    // finish() before they look at the result.
    CommandReply call(std::string_view name) { return handle_command({app_}, name, "{}"); }
    void finish() { ASSERT_TRUE(app_->wait_workers(20s)); }
    // Reads the file on disk, not the App's memory, so it shows what a restart of the program
    // would find. Nothing is returned if no settings have been written yet.
    std::optional<Settings> saved() const {
        const fs::path f = app_->paths()->settings;
        if (!fs::exists(f)) return std::nullopt;
        return parse_settings(slurp(f));
    }
    // As the program sees them, through the layer.
    bool devices() const { return app_->directory().driver_state() == 0; }
    // The phase is null when no job runs, so it is checked before the text is compared.
    bool phase_is(const char* phase) const {
        const char* p = app_->driver_job().phase;
        return p != nullptr && std::string_view(p) == phase;
    }
    std::string action() const {
        const char* a = app_->driver_job().action;
        return a ? a : "";
    }
    fs::path bundle() const { return root_ / "hal" / "velmo.driver"; }
    // Waits until the filter really runs, because the job reports that the filter came back only
    // if there was one to pause.
    void filter_on() {
        app_->set_filter(true);
        ASSERT_TRUE(eventually([&] { return app_->service().status().running; }));
    }

    fs::path root_;
    // Declared before app_, so it is destroyed after it: the App's clock reads this value through
    // the fixture.
    std::atomic<std::chrono::nanoseconds> skew_{std::chrono::nanoseconds(0)};
    std::shared_ptr<PhaseLog> log_ = std::make_shared<PhaseLog>();
    // Built from log_, which therefore has to be declared above it.
    std::shared_ptr<RecordingHandover> handover_ = std::make_shared<RecordingHandover>(log_);
    std::shared_ptr<App> app_;
};

TEST_F(DriverJobTest, InstallAndStartFromMissingRunsTheMicrophoneThenUninstallStopsIt) {
    make_app();
    ASSERT_TRUE(driver::find_bundled(std::nullopt).ok()) << "the build packs the driver archive";
    filter_on();
    ASSERT_FALSE(devices());
    ASSERT_EQ(call("install_driver_and_start").outcome, Outcome::Ok);
    // The action is already set when the command returns, so the interface can show the job at
    // once.
    EXPECT_EQ(action(), "install");
    finish();

    // Nothing was logged by the devices() check above, as no job ran then; these three entries
    // come from the job alone.
    EXPECT_EQ(log_->seen(), (std::vector<std::string>{"prompt", "loading", "starting"}));
    const DriverJob job = app_->driver_job();
    EXPECT_EQ(job.action, nullptr);
    EXPECT_EQ(job.phase, nullptr);
    EXPECT_FALSE(job.error);
    EXPECT_EQ(job.message, std::string(kMicOn) + " " + kFilterBack);
    EXPECT_TRUE(fs::is_regular_file(bundle() / "Contents" / "Info.plist"));
    EXPECT_TRUE(devices());
    EXPECT_TRUE(app_->mic().status().running) << app_->mic().status().error.value_or("");
    EXPECT_TRUE(saved()->mic_was_on);
    EXPECT_FALSE(app_->mic_pending());
    // 0 means no restart is outstanding; the tests below bring out 1, 2 and 3.
    EXPECT_EQ(app_->driver_flags().restart, 0);
    EXPECT_TRUE(app_->ports().driver->folder_present());
    EXPECT_EQ(handover_->calls().front(), "release");

    ASSERT_EQ(call("uninstall_driver").outcome, Outcome::Ok);
    finish();
    EXPECT_EQ(app_->driver_job().message, std::string("Driver removed. ") + kFilterBack);
    EXPECT_FALSE(fs::exists(bundle()));
    EXPECT_FALSE(devices());
    // Uninstalling also clears the saved wish for the microphone, so it is not turned on again at
    // the next start.
    EXPECT_FALSE(saved()->mic_was_on);
    EXPECT_TRUE(eventually([&] { return !app_->mic().status().wanted; }));
    EXPECT_EQ(handover_->calls().back(), "release");
}

// Refusing the password is not an error: the message says what was left undone and the error flag
// stays false. A cancelled restart leaves state 3, since the restart is still needed, while a
// cancelled install leaves 0.
TEST_F(DriverJobTest, CancelledPasswordPrompt) {
    struct Row {
        const char* command;
        const char* message;
        std::uint8_t restart;
        bool mic_was_on;
    };
    const Row rows[] = {
        {"install_driver_and_start", "Cancelled. Nothing was installed, and Microphone stays off.",
         0, false},
        {"install_driver", "Cancelled. Nothing was changed.", 0, false},
        {"restart_audio", "Cancelled. Audio was not restarted.", 3, false},
        {"restart_audio_and_start", "Cancelled. Audio was not restarted.", 3, false},
    };
    ::setenv("VELMO_OSASCRIPT_CANCEL", "1", 1);
    make_app();
    for (const Row& r : rows) {
        // The rows share one App, so the flags a job may change are put back before each one.
        app_->set_restart(0);
        app_->set_mic_pending(true);
        ASSERT_EQ(call(r.command).outcome, Outcome::Ok);
        finish();
        const DriverJob job = app_->driver_job();
        EXPECT_EQ(job.message, r.message) << r.command;
        EXPECT_FALSE(job.error) << r.command;
        EXPECT_EQ(app_->driver_flags().restart, r.restart) << r.command;
        // A cancelled job may never have written the settings file; fresh settings stand in for it
        // then.
        EXPECT_EQ(saved().value_or(Settings::fresh()).mic_was_on, r.mic_was_on) << r.command;
        // Only a job that was to start the microphone gives up the wait.
        const bool starts = std::string_view(r.command).ends_with("_and_start");
        EXPECT_EQ(app_->mic_pending(), !starts) << r.command;
        EXPECT_FALSE(fs::exists(bundle())) << r.command;
    }
}

TEST_F(DriverJobTest, RestartWhoseDevicesNeverAppearWaitsForTheWatcher) {
    // No audio server to restart: the script succeeds, the driver never loads.
    ::unsetenv("VELMO_SIM_AUDIO_SERVER");
    reset_world();
    make_app();
    ASSERT_EQ(call("restart_audio_and_start").outcome, Outcome::Ok);
    // The clock may jump only once the job is in its loading phase. A skew set earlier would move
    // the start of the wait along with its end and shorten nothing.
    ASSERT_TRUE(eventually([&] { return phase_is("loading"); }));
    skew_.store(10s);
    finish();
    const DriverJob job = app_->driver_job();
    EXPECT_EQ(job.message, std::string("Driver installed, waiting for macOS to load it. Press "
                                       "“Restart audio” to try again. ") +
                               driver::HELP_TAIL + " Microphone turns on as soon as it loads.");
    EXPECT_FALSE(job.error);
    // State 1 is the waiting state: the script succeeded but the devices are absent. It is no
    // error, and the pending microphone and the saved setting are kept so that the watcher can
    // finish the work.
    EXPECT_EQ(app_->driver_flags().restart, 1);
    EXPECT_TRUE(app_->mic_pending());
    EXPECT_TRUE(saved()->mic_was_on);

    // macOS loads the driver later: the watcher starts the microphone.
    World::get().driver_install("1.0.0");
    World::get().driver_load();
    // A real Handover, unlike the recording one inside the App. One look at the loaded driver is
    // enough to clear the pending flag and start the microphone, in a worker that finish() waits
    // for.
    Handover watcher;
    watcher.watch_driver(*app_);
    finish();
    EXPECT_FALSE(app_->mic_pending());
    EXPECT_EQ(app_->driver_flags().restart, 0);
    EXPECT_TRUE(app_->mic().wait_until(true, 6s).running);
}

// Taking away write permission works only because the script runs unprivileged; root would ignore
// the permission bits, which is why SetUp names another user in that case. Unlike a driver that is
// merely slow to load, this is reported as an error, with state 2.
TEST_F(DriverJobTest, AudioServerThatDoesNotComeBackIsRestartStateTwo) {
    // The script may not touch the server: killall and launchctl fail.
    fs::permissions(root_ / "server", fs::perms::owner_read | fs::perms::owner_exec |
                                          fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
    make_app();
    ASSERT_EQ(call("restart_audio").outcome, Outcome::Ok);
    finish();
    const DriverJob job = app_->driver_job();
    EXPECT_EQ(job.message, std::string("macOS did not restart its audio. ") + driver::HELP_TAIL);
    EXPECT_TRUE(job.error);
    EXPECT_EQ(app_->driver_flags().restart, 2);
}

// The later commands still answer Ok, but they neither queue nor replace the running job. The
// action stays "uninstall", the final message is the uninstall's, and no bundle appears.
TEST_F(DriverJobTest, SecondRequestWhileAJobRunsIsDropped) {
    make_app();
    ASSERT_EQ(call("uninstall_driver").outcome, Outcome::Ok);
    ASSERT_EQ(call("install_driver").outcome, Outcome::Ok);
    ASSERT_EQ(call("restart_audio_and_start").outcome, Outcome::Ok);
    EXPECT_EQ(action(), "uninstall");
    finish();
    EXPECT_EQ(app_->driver_job().message, "The driver was not installed.");
    EXPECT_FALSE(fs::exists(bundle()));
    // Both releases belong to the one uninstall; an install or restart that ran as well would add
    // its own.
    EXPECT_EQ(handover_->calls(), (std::vector<std::string>{"release", "release"}));
}

TEST_F(DriverJobTest, DryRunOnlyWhenTheVariableSaysSo) {
    struct Row {
        const char* value;
        bool dry;
    };
    // An empty value and "0" count as unset, so only the first two rows are dry. Each row gets a
    // new world and App, and the handover list is cleared because the recorder outlives the App.
    for (const Row r : {Row{"1", true}, Row{"yes", true}, Row{"0", false}, Row{"", false}}) {
        ::setenv("VELMO_DRIVER_DRYRUN", r.value, 1);
        if (app_) {
            finish();
            app_.reset();
        }
        handover_->clear();
        reset_world();
        make_app();
        ASSERT_EQ(call("uninstall_driver").outcome, Outcome::Ok);
        finish();
        const std::string message = app_->driver_job().message.value_or("");
        // The two messages exclude each other: a dry run prints the script it would have run, a
        // real one finds no driver to remove.
        EXPECT_EQ(message.starts_with("Dry run, nothing executed: do shell script "), r.dry)
            << r.value << ": " << message;
        EXPECT_EQ(message == "The driver was not installed.", !r.dry) << r.value;
        // A real run hands the default input back before the script.
        EXPECT_EQ(handover_->calls().empty(), r.dry) << r.value;
    }
    handover_->clear();
    // A dry run that was to start the microphone turns it off again.
    ::setenv("VELMO_DRIVER_DRYRUN", "1", 1);
    // Uses the App left by the last row, which was created while the variable was empty, so the
    // variable has to be read when the job runs.
    ASSERT_EQ(call("install_driver_and_start").outcome, Outcome::Ok);
    finish();
    EXPECT_FALSE(fs::exists(bundle()));
    EXPECT_FALSE(saved()->mic_was_on);
    // The single release comes from turning the microphone off again; the dry uninstalls above
    // made no handover call at all.
    EXPECT_EQ(handover_->calls(), std::vector<std::string>{"release"});
}

// The archive is checked before the installed bundle is touched, so a bad one must leave the old
// driver in place: same plist bytes, devices still present, version still 1.0.0.
TEST_F(DriverJobTest, FailedInstallLeavesTheInstalledDriverLoaded) {
    auto& w = World::get();
    w.driver_install("1.0.0");
    w.driver_load();
    const fs::path plist = bundle() / "Contents" / "Info.plist";
    const std::string before = slurp(plist);
    const fs::path resources = root_ / "Resources";
    fs::create_directories(resources);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // App can read it.
    std::ofstream(resources / driver::kTarName) << "not the archive this build was made with";
    fs::permissions(resources, fs::perms::all);
    make_app(resources);
    ASSERT_EQ(call("install_driver").outcome, Outcome::Ok);
    finish();
    const DriverJob job = app_->driver_job();
    EXPECT_TRUE(job.error);
    EXPECT_TRUE(
        job.message->starts_with("The driver could not be installed. The bundled driver "
                                 "failed its integrity check"))
        << *job.message;
    EXPECT_EQ(slurp(plist), before);
    EXPECT_TRUE(devices());
    EXPECT_EQ(w.driver().version, "1.0.0");
}

}  // namespace
}  // namespace velmo_desktop
