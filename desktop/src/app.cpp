/*
 * Holds the state that the page, the tray and the workers share, with each record behind a mutex
 * and handed out as a copy, and turns the filter and microphone switches into service commands. A
 * switch takes a new request number and saves the wish; a worker that switches something on then
 * asks for permission and goes on only if its number is still the latest, so a late answer has no
 * effect. Workers are detached threads that hold a share of App, and a separate count lets a
 * caller wait for them.
 */
#include "velmo_desktop/app.hpp"

#include <system_error>
#include <thread>

#include "velmo/fatal.hpp"
#include "velmo_system/tcc.hpp"

namespace velmo_desktop {
namespace {

using velmo_system::Permission;
namespace macos = velmo_system::macos;

constexpr auto kMicStartWait = std::chrono::seconds(6);
constexpr auto kFilterStopWait = std::chrono::seconds(3);
// The cache ages out after exactly this much, strictly more.
constexpr auto kDeviceCacheAge = std::chrono::seconds(1);

// Prompts only when the answer is not decided yet (or unknown); a denial is
// never asked again: the session build reports it.
void ask_permission(std::string_view service) {
    if (macos::tcc_permission(service) == Permission::Unknown) {
        (void)macos::tcc_request(service);
    }
}

}  // namespace

// App has to be owned by a shared_ptr: spawn_worker and set_mic call shared_from_this, which
// throws without one.
std::shared_ptr<App> App::create(AppParts parts) {
    return std::shared_ptr<App>(new App(std::move(parts)));
}

App::App(AppParts parts)
    : model_label_(std::move(parts.model_label)),
      mic_model_label_(std::move(parts.mic_model_label)),
      paths_(std::move(parts.paths)),
      hq_path_(std::move(parts.hq_path)),
      bundled_version_(std::move(parts.bundled_driver_version)),
      driver_bundled_(parts.driver_bundled),
      service_(std::move(parts.service)),
      mic_(std::move(parts.mic)),
      directory_(std::move(parts.directory)),
      resource_dir_(std::move(parts.resource_dir)),
      ports_(std::move(parts.ports)),
      clock_(std::move(parts.clock)),
      settings_(std::move(parts.settings)) {
    default_input_.note = std::move(parts.default_input_note);
    // Each missing service, directory and port is filled in here, so the methods below use the
    // pointers without a null test.
    if (!service_) service_ = std::make_shared<velmo_system::Service>(std::nullopt);
    if (!mic_) mic_ = mic::make_mic_service({});
    if (!directory_) directory_ = mic::make_mic_directory();
    const Ports standins = make_standin_ports();
    if (!ports_.driver) ports_.driver = standins.driver;
    if (!ports_.updates) ports_.updates = standins.updates;
    if (!ports_.handover) ports_.handover = standins.handover;
    if (!ports_.opener) ports_.opener = standins.opener;
}

std::chrono::steady_clock::time_point App::now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

// ---- Settings ---------------------------------------------------------------

Settings App::settings() const {
    std::lock_guard lock(settings_mutex_);
    return settings_;
}

// Runs the change under the settings lock and lets go of it before save, which locks the same
// mutex. A failed write is dropped here and the new values stay in memory; a caller that has to
// report the error calls save itself.
void App::change_settings(const std::function<void(Settings&)>& change) {
    {
        std::lock_guard lock(settings_mutex_);
        change(settings_);
    }
    (void)save();
}

std::optional<std::string> App::save() {
    std::lock_guard lock(settings_mutex_);
    // Without paths nothing is written, and the caller sees the same empty result as after a
    // successful write.
    if (!paths_) return std::nullopt;
    // Held through the write: two saves never interleave and each writes one
    // consistent set of values.
    auto written = write_file_atomic(paths_->settings, serialize_settings(settings_));
    if (!written) return written.error();
    return std::nullopt;
}

bool App::default_input_wanted() const {
    std::lock_guard lock(settings_mutex_);
    return settings_.mic_default_input;
}

// ---- Small records ----------------------------------------------------------

void App::set_note(std::optional<std::string> note) {
    std::lock_guard lock(default_input_mutex_);
    default_input_.note = std::move(note);
}

bool App::mic_pending() const {
    std::lock_guard lock(flags_mutex_);
    return flags_.mic_pending;
}

void App::set_mic_pending(bool pending) {
    std::lock_guard lock(flags_mutex_);
    flags_.mic_pending = pending;
}

void App::set_restart(std::uint8_t state) {
    std::lock_guard lock(flags_mutex_);
    flags_.restart = state;
}

DriverFlags App::driver_flags() const {
    std::lock_guard lock(flags_mutex_);
    return flags_;
}

// Drops only the time stamp; the old values stay until the next devices_for_view reads everything
// again.
void App::refresh_devices() {
    std::lock_guard lock(devices_mutex_);
    devices_.refreshed_at.reset();
}

DefaultInputState App::default_input() const {
    std::lock_guard lock(default_input_mutex_);
    return default_input_;
}

void App::change_default_input(const std::function<void(DefaultInputState&)>& change) {
    std::lock_guard lock(default_input_mutex_);
    change(default_input_);
}

DriverJob App::driver_job() const {
    std::lock_guard lock(job_mutex_);
    return job_;
}

void App::change_driver_job(const std::function<void(DriverJob&)>& change) {
    std::lock_guard lock(job_mutex_);
    change(job_);
}

// The lock is held through the slow reads, so callers that arrive together wait for one refresh
// instead of each starting their own. With the stamp at 10.0 s, a call at 11.0 s still gets the
// cached copy and one at 11.001 s reads again.
DeviceCache App::devices_for_view() {
    std::lock_guard lock(devices_mutex_);
    const auto t = now();
    const bool due = !devices_.refreshed_at || t - *devices_.refreshed_at > kDeviceCacheAge;
    if (due) {
        const std::uint8_t state = directory_->driver_state();
        const bool folder = ports_.driver->folder_present();
        DriverFreshness fresh = DriverFreshness::Current;
        if (folder && bundled_version_) {
            fresh = ports_.driver->freshness(ports_.driver->installed_version(), bundled_version_);
        }
        // The flags lock is dropped at the end of this block because set_restart below takes it
        // again.
        std::uint8_t restart = 0;
        {
            std::lock_guard flags(flags_mutex_);
            restart = flags_.restart;
        }
        std::uint8_t code = 0;
        std::uint8_t reason = 0;
        // State 0 gives code 2 with the freshness as the reason. Any other state gives the
        // freshness as the code, or 4 without a driver folder, and the restart flag as the reason:
        // state 1, no folder and restart 2 end as code 4, reason 2.
        if (state == 0) {
            code = 2;
            reason = static_cast<std::uint8_t>(fresh);
            // Both devices exist: whatever a driver job was waiting for has
            // happened.
            if (restart != 0) set_restart(0);
        } else {
            code = folder ? static_cast<std::uint8_t>(fresh) : 4;
            reason = restart;
        }
        devices_.refreshed_at = t;
        devices_.inputs = directory_->inputs();
        devices_.driver_state = state;
        devices_.status_code = code;
        devices_.status_reason = reason;
    }
    return devices_;
}

// ---- Workers ----------------------------------------------------------------

void App::spawn_worker(std::function<void()> work) {
    // Counted before the thread exists, so a wait that begins right after spawn_worker returns
    // cannot see zero while the work is still to run. The thread keeps its own share of the count,
    // because finished runs when App may already be gone.
    workers_->started();
    try {
        std::thread([self = shared_from_this(), count = workers_,
                     work = std::move(work)]() mutable {
            work();
            // Let go of App before saying so: whoever waits for the workers
            // may then drop the last share on its own thread.
            work = nullptr;
            self.reset();
            count->finished();
        }).detach();
    } catch (const std::system_error&) {
        velmo::fatal("failed to spawn thread");
    }
}

bool App::wait_workers(std::chrono::milliseconds timeout) {
    return workers_->wait(timeout);
}

void App::WorkerCount::started() {
    std::lock_guard lock(mutex);
    ++running;
}

void App::WorkerCount::finished() {
    std::lock_guard lock(mutex);
    if (--running == 0) idle.notify_all();
}

bool App::WorkerCount::wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return idle.wait_for(lock, timeout, [&] { return running == 0; });
}

// ---- The filter ------------------------------------------------------------

void App::set_filter(bool on) {
    // The raised number makes a start worker that is still at its prompt give up. Off needs no
    // permission and is sent from the calling thread. The raw this in the on case stays valid
    // because spawn_worker's thread holds a share of App until the work is done.
    const std::uint64_t request = ++filter_request_;
    change_settings([&](Settings& s) { s.was_on = on; });
    if (on) {
        spawn_worker([this, request] { filter_start_worker(request); });
    } else {
        (void)service_->commands().send(velmo_system::Cmd::Stop);
    }
}

void App::filter_start_worker(std::uint64_t request) {
    ask_permission(macos::kAudioCaptureService);
    // The prompt may have taken minutes: a later switch decides.
    if (filter_request_.load() != request || !settings().was_on) return;
    (void)service_->commands().send(velmo_system::Cmd::Start);
}

// was_wanted comes from the caller, while the second test asks the service now, so a filter
// switched off in the meantime is not started again. The wait blocks the calling thread for up to
// 3 s, and Start is sent even when the stop took longer.
bool resume_filter(App& app, bool was_wanted) {
    if (!was_wanted) return false;
    if (!app.service().status().wanted) return false;
    (void)app.service().commands().send(velmo_system::Cmd::Stop);
    (void)app.service().wait_until(false, kFilterStopWait);
    (void)app.service().commands().send(velmo_system::Cmd::Start);
    return true;
}

// ---- The microphone --------------------------------------------------------

void App::set_mic(bool on) {
    const std::uint64_t request = ++mic_request_;
    change_settings([&](Settings& s) { s.mic_was_on = on; });
    set_mic_pending(false);
    auto self = shared_from_this();
    if (on) {
        spawn_worker([self, request] { start_mic_blocking(self, request); });
    } else {
        // The default input is handed back before the microphone stops, the same order as in the
        // quit cleanup. It runs on a worker because a handover can take seconds.
        spawn_worker([self] {
            self->ports().handover->release_default(*self);
            (void)self->mic().send(mic::Cmd::stop());
        });
    }
}

// A request of 0 belongs to no switch and skips the number test; the saved setting must still say
// on.
void start_mic_blocking(const std::shared_ptr<App>& app, std::uint64_t request) {
    ask_permission(macos::kMicrophoneService);
    // The user may have switched the microphone off while the prompt was up.
    if (request != 0 && app->mic_request_.load() != request) return;
    if (!app->settings().mic_was_on) return;
    if (!app->default_input_wanted()) {
        (void)app->mic().send(mic::Cmd::start());
        return;
    }
    // The capture is prepared before the start, and the default input is engaged only once the
    // microphone runs. A start that is not running after 6 s, or a switch-off during the wait,
    // undoes the prepared override instead.
    app->ports().handover->prepare_capture(*app);
    (void)app->mic().send(mic::Cmd::start());
    const mic::MicStatus status = app->mic().wait_until(true, kMicStartWait);
    if (status.running && app->mic().status().wanted) {
        app->ports().handover->engage_default(*app);
    } else {
        app->ports().handover->undo_capture_override(*app);
    }
}

// Switching on with the microphone stopped does nothing here, since start_mic_blocking reads the
// saved wish at the next start. With it running, both handover steps follow without a restart. The
// setting itself is not changed here.
void set_mic_default_input(const std::shared_ptr<App>& app, bool on, bool running) {
    if (!on) {
        app->ports().handover->release_default(*app);
    } else if (running) {
        app->ports().handover->prepare_capture(*app);
        app->ports().handover->engage_default(*app);
    }
}

}  // namespace velmo_desktop
