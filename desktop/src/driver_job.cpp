// The driver job: runs the administrator script for a plan, waits for the
// driver's devices, and brings the filter and the microphone back.
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include "velmo_desktop/app.hpp"
#include "velmo_desktop/driver.hpp"

namespace velmo_desktop {
namespace {

using namespace std::chrono_literals;

// At this pace the wait allows roughly 40 looks at the devices before it gives up.
constexpr auto kLoadPoll = 250ms;
constexpr auto kLoadWait = 10s;
// Lets the audio server settle before the filter builds its session again.
constexpr auto kSettle = 500ms;
constexpr auto kMicStopWait = 3s;
constexpr auto kMicRunWait = 6s;

constexpr const char* kDryRunPrefix = "Dry run, nothing executed: ";
constexpr const char* kRestarted = "Core Audio restarted and velmo Microphone is loaded.";
constexpr const char* kFilterBack =
    "The music filter paused while macOS reloaded audio and is back on.";
constexpr const char* kMicOn =
    "Driver loaded. Microphone is on: choose “velmo Microphone” in your call app.";
constexpr const char* kNotLoadedInTime =
    "Driver installed, waiting for macOS to load it. Press “Restart audio” to try again. ";
constexpr const char* kMicTurnsOnLater = " Microphone turns on as soon as it loads.";
constexpr const char* kNoRestart = "macOS did not restart its audio. ";
constexpr const char* kRestartCancelled = "Cancelled. Audio was not restarted.";

// The job shows "prompt" from its start until a later phase is set; an uninstall keeps it to the
// end.
constexpr const char* kPhasePrompt = "prompt";
constexpr const char* kPhaseLoading = "loading";
constexpr const char* kPhaseStarting = "starting";

bool dry_run_wanted() {
    const char* v = std::getenv("VELMO_DRIVER_DRYRUN");
    // Unset, empty and exactly "0" mean no. Any other value turns the dry run on, even "false".
    return v != nullptr && *v != '\0' && std::string_view(v) != "0";
}

// What the job read when it began.
struct Before {
    DriverPlan plan;
    bool start_mic;
    bool filter_wanted;
    bool mic_wanted;
    // True if the microphone was wanted, is requested by this job, or was still pending from an
    // earlier one. Read before the script runs, so what the job itself stops or releases does not
    // change the answer.
    bool mic_afterwards;
};

void mic_off_for_driver(App& app) {
    // Clears the saved wish and the pending flag before the stop, so the watcher finds no reason
    // to start the microphone again. After a dry run this is also the first release of the default
    // input, since driver_flow skips its own.
    app.change_settings([](Settings& s) { s.mic_was_on = false; });
    app.set_mic_pending(false);
    app.ports().handover->release_default(app);
    (void)app.mic().send(mic::Cmd::stop());
}

// The watcher starts the microphone once both devices appear.
void mic_waits_for_driver(App& app) {
    (void)app.mic().send(mic::Cmd::stop());
    // The watcher leaves this flag alone while a job has an action, so it takes effect once
    // finish_driver_job has run.
    app.set_mic_pending(true);
    app.change_settings([](Settings& s) { s.mic_was_on = true; });
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += ' ';
        out += p;
    }
    return out;
}

bool restart_failed(const driver::DriverError& e) {
    // DriverError::install_message tests the same two words; a new restart kind has to be added in
    // both places.
    return e.kind() == driver::DriverError::Kind::Script &&
           (e.script_kind() == "restart" || e.script_kind() == "restart-timeout");
}

void job_failed(const std::shared_ptr<App>& app, const Before& b, const driver::DriverError& e) {
    // The files are in place, but the audio server did not restart.
    if (b.plan != DriverPlan::Uninstall && restart_failed(e)) {
        // Restart states set by the job: 0 when the devices are loaded or the driver is removed, 1
        // when they did not appear in time, 2 when the script could not restart audio, 3 when the
        // user cancelled a restart.
        app->set_restart(2);
        if (b.mic_afterwards) mic_waits_for_driver(*app);
        (void)resume_filter(*app, b.filter_wanted);
        app->finish_driver_job(b.plan == DriverPlan::Install
                                   ? e.install_message()
                                   : std::string(kNoRestart) + driver::HELP_TAIL,
                               true);
        return;
    }
    const bool cancelled = e.kind() == driver::DriverError::Kind::Cancelled;
    if (cancelled && b.plan == DriverPlan::Restart) app->set_restart(3);
    // The microphone was to be turned on by this job, which failed, so it goes off. Otherwise a
    // microphone that is still running gets the default input back.
    if (b.start_mic) {
        mic_off_for_driver(*app);
    } else if (b.mic_wanted && app->default_input_wanted() && app->mic().status().running) {
        // The job handed the default input back before the script ran.
        app->ports().handover->engage_default(*app);
    }
    std::string message;
    switch (b.plan) {
        case DriverPlan::Install:
            // The install text for a cancel says that Microphone stays off, which may be untrue if
            // this job was not asked to start it. The neutral text is used then.
            message = cancelled && !b.start_mic ? e.display() : e.install_message();
            break;
        case DriverPlan::Uninstall:
            message = e.display();
            break;
        case DriverPlan::Restart:
            message = cancelled ? std::string(kRestartCancelled)
                                : std::string(kNoRestart) + driver::HELP_TAIL;
            break;
    }
    // A cancel is the user's decision, so the job does not end as failed.
    app->finish_driver_job(std::move(message), !cancelled);
}

// Polls for both devices; false when they did not come within the wait
// (the job has then ended).
bool wait_for_devices(const std::shared_ptr<App>& app, const Before& b,
                      std::vector<std::string>& messages) {
    app->set_driver_phase(kPhaseLoading);
    const auto start = app->now();
    for (;;) {
        if (app->directory().driver_state() == 0) {
            app->refresh_devices();
            app->set_restart(0);
            app->set_mic_pending(false);
            // Replaces the runner's text, so messages must hold at least one entry on entry.
            if (b.plan == DriverPlan::Restart) messages.front() = kRestarted;
            return true;
        }
        // The cast drops fractions: 9.9 s counts as 9, so the wait ends at the first check at or
        // after 10 s. The devices are tested first, so a driver that appears by that check still
        // counts as loaded.
        if (std::chrono::duration_cast<std::chrono::seconds>(app->now() - start) >= kLoadWait) {
            app->refresh_devices();
            app->set_restart(1);
            if (b.mic_afterwards) mic_waits_for_driver(*app);
            (void)resume_filter(*app, b.filter_wanted);
            std::string message = std::string(kNotLoadedInTime) + driver::HELP_TAIL;
            if (b.mic_afterwards) message += kMicTurnsOnLater;
            // Not a failure: the files are installed, and if the microphone is wanted the watcher
            // starts it when the driver loads.
            app->finish_driver_job(std::move(message), false);
            return false;
        }
        std::this_thread::sleep_for(kLoadPoll);
    }
}

// Runs on a worker thread, since the script and the waits block. Each way out must end in
// finish_driver_job, directly or through job_failed or wait_for_devices; otherwise the action
// stays set and run_driver ignores later requests.
void driver_flow(const std::shared_ptr<App>& app, DriverPlan plan, bool start_mic) {
    Before b{plan, start_mic, app->service().status().wanted, app->mic().status().wanted, false};
    // Example: an install timed out and left the microphone pending. A later restart job has
    // start_mic false, yet still brings the microphone up.
    b.mic_afterwards = b.mic_wanted || start_mic || app->mic_pending();

    // A missing or damaged archive is the runner's to report.
    const auto bundled = driver::find_bundled(app->resource_folder());
    const bool dry_run = dry_run_wanted();
    // The script restarts the audio server, which would take the virtual
    // microphone away while it is the default input.
    if (!dry_run) app->ports().handover->release_default(*app);
    const auto outcome = driver::run(plan, bundled, dry_run);
    if (!outcome) {
        job_failed(app, b, outcome.error());
        return;
    }
    if (outcome->dry_run) {
        // No driver was installed, so a microphone requested together with it cannot start.
        if (start_mic) mic_off_for_driver(*app);
        app->finish_driver_job(kDryRunPrefix + outcome->message, false);
        return;
    }

    std::vector<std::string> messages{outcome->message};
    if (plan == DriverPlan::Uninstall) {
        // An uninstall has no devices to wait for; the microphone loses its device, so its saved
        // wish is cleared too.
        mic_off_for_driver(*app);
        app->set_restart(0);
    } else if (!wait_for_devices(app, b, messages)) {
        return;
    }
    std::this_thread::sleep_for(kSettle);
    if (resume_filter(*app, b.filter_wanted)) messages.emplace_back(kFilterBack);
    if (plan != DriverPlan::Uninstall && b.mic_afterwards) {
        // The old run is stopped and given time to end before the new start, so the later wait for
        // a running microphone does not see the old one.
        app->set_driver_phase(kPhaseStarting);
        (void)app->mic().send(mic::Cmd::stop());
        (void)app->mic().wait_until(false, kMicStopWait);
        app->change_settings([](Settings& s) { s.mic_was_on = true; });
        start_mic_blocking(app);
        // If it is not running in time, the earlier message stays and the job still ends without
        // an error.
        if (app->mic().wait_until(true, kMicRunWait).running) messages.front() = kMicOn;
    }
    app->finish_driver_job(joined(messages), false);
}

}  // namespace

void App::run_driver(DriverPlan plan, bool start_mic) {
    {
        std::lock_guard lock(job_mutex_);
        // Test and assignment share one lock, so two callers cannot both start a job. A call
        // during a running job is dropped without a message.
        if (job_.action) return;
        job_ = DriverJob{driver::plan_word(plan), kPhasePrompt, std::nullopt, start_mic, false};
    }
    // The worker holds this pointer, which keeps the App alive until the flow has ended.
    auto self = shared_from_this();
    spawn_worker([self, plan, start_mic] { driver_flow(self, plan, start_mic); });
}

void App::set_driver_phase(const char* phase) {
    std::lock_guard lock(job_mutex_);
    job_.phase = phase;
}

void App::finish_driver_job(std::string message, bool failed) {
    {
        std::lock_guard lock(job_mutex_);
        // The null action frees the slot for the next job. The device refresh comes after the lock
        // is dropped, so readers of the job do not wait for it.
        job_ = DriverJob{nullptr, nullptr, std::move(message), false, failed};
    }
    refresh_devices();
}

std::optional<std::filesystem::path> App::resource_folder() const {
    return resource_dir_ ? resource_dir_() : std::nullopt;
}

}  // namespace velmo_desktop
