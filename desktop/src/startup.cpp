/*
 * Brings an App up, resumes what ran last time and winds it down at quit. start_app takes the
 * folder lock, reads and migrates the settings, loads the models, repairs a default input left by
 * a crash and hands all parts to App::create. resume follows once the App exists, starting the
 * watcher and whatever the settings say was on. The tray functions turn the service's status into
 * a check mark and a tooltip, and menu clicks into calls on the App or the shell.
 */
#include "velmo_desktop/startup.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "process/process.hpp"
#include "velmo/fatal.hpp"
#include "velmo_desktop/driver.hpp"
#include "velmo_desktop/handover.hpp"
#include "velmo_desktop/models.hpp"
#include "velmo_system/tcc.hpp"

namespace velmo_desktop {
namespace {

namespace fs = std::filesystem;
using velmo_system::Permission;

constexpr auto kQuitWait = std::chrono::seconds(3);

bool starts_high_quality(const Settings& s, bool archive_found) {
    // No stored choice follows the archive: high if it was found. A stored choice other than the
    // two high names means not high.
    if (!s.mic_quality) return archive_found;
    return *s.mic_quality == kQualityHigh || *s.mic_quality == "hq";
}

std::optional<fs::path> resources(const StartupEnv& env) {
    return env.resource_dir ? env.resource_dir() : std::nullopt;
}

// A state file is another instance's only while its process is alive and
// runs this program: a recycled id would otherwise block the repair for good.
std::optional<std::string> repair_default_input(const StartupEnv& env, const Ports& ports,
                                                const SettingsPaths& paths) {
    const SavedDefaultInput saved = ports.handover->load_state(paths.default_input);
    if (saved.kind == SavedDefaultInput::Kind::Missing) return std::nullopt;
    // A state with this process's own id was left by an earlier process whose id was used again,
    // so it is repaired. Without a runs_this_program function, a state from any process is treated
    // as left over.
    if (saved.kind == SavedDefaultInput::Kind::Saved && saved.pid != env.self_pid &&
        saved.pid > 0 && env.runs_this_program && env.runs_this_program(saved.pid)) {
        return std::nullopt;  // another running instance's: left alone, no note
    }
    // Also reached when the state is neither missing nor saved. The text returned becomes the
    // App's default input note.
    return ports.handover->release_after_crash(paths.default_input);
}

Ports fill_standins(Ports ports) {
    const Ports standins = make_standin_ports();
    // Each gap is filled by itself, so a test can supply one port and get place-holders for the
    // rest.
    if (!ports.driver) ports.driver = standins.driver;
    if (!ports.updates) ports.updates = standins.updates;
    if (!ports.handover) ports.handover = standins.handover;
    if (!ports.opener) ports.opener = standins.opener;
    return ports;
}

}  // namespace

StartupEnv StartupEnv::from_system() {
    StartupEnv env;
    // The update port and the resource folder are not set here; run_with fills them in when they
    // are empty.
    env.home = home_folder();
    env.self_pid = process::self_id();
    env.runs_this_program = process::runs_this_program;
    env.ports.handover = std::make_shared<Handover>();
    return env;
}

// ---- The folder lock -----------------------------------------------------------

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        // The lock held so far is given up before the new one is taken over. Setting the other's
        // descriptor to -1 leaves one owner, so it is closed once.
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

InstanceLock::~InstanceLock() {
    // Closing the descriptor is what releases the flock; the lock file itself stays in the folder.
    if (fd_ >= 0) ::close(fd_);
}

velmo::Result<InstanceLock, std::string> lock_settings_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    // Close-on-exec: a child such as the guard process must not inherit the
    // lock and keep it after this instance ended.
    const int fd = ::open((folder / kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // Only a lock held by someone else refuses the start. If the file cannot be opened or locked
    // for another reason, the App runs with an empty lock.
    if (fd < 0) return InstanceLock();
    // LOCK_NB makes a second instance fail at once instead of waiting for the first to quit.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved before close, which may overwrite errno.
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return velmo::Err(std::string(kAlreadyRunning));
        return InstanceLock();
    }
    return InstanceLock(fd);
}

// ---- Start-up ------------------------------------------------------------------

velmo::Result<Started, std::string> start_app(const StartupEnv& env) {
    Started started;
    const Ports ports = fill_standins(env.ports);

    // 1. Settings paths, and the folder to ourselves.
    const auto paths = settings_paths(env.home);
    if (paths) {
        auto lock = lock_settings_folder(paths->settings.parent_path());
        // Leaves before the settings are read, so a refused second instance neither renames nor
        // migrates the first one's file.
        if (!lock) return velmo::Err(lock.error());
        started.lock = std::move(*lock);
    }
    // 2.
    Settings settings = read_settings(paths ? std::optional(paths->settings) : std::nullopt);
    // 3.
    ModelFile model = load_model(resources(env));
    auto service = std::make_shared<velmo_system::Service>(std::move(model.data));
    // A stored 1.7 runs as 1.0 and -0.2 as 0.0; the settings keep the stored number.
    service->shared()->strength.store(std::clamp(settings.strength, 0.0f, 1.0f));
    // 4, 5.
    ModelFile mic_model = load_mic_model(resources(env));
    const auto hq = find_mic_hq(resources(env));
    // 6, 7.
    started.migrated = migrate_settings(settings, hq.has_value());
    // Must follow the migration, which may clear the choice: old settings with an unknown quality
    // then start high if the archive was found.
    const bool high = starts_high_quality(settings, hq.has_value());
    // 8.
    MicStart mic_start{settings.mic_input, std::move(mic_model.data), hq, high,
                       settings.mic_strength};
    auto mic = env.make_mic ? env.make_mic(mic_start) : mic::make_mic_service(std::move(mic_start));
    // 9.
    std::optional<std::string> note;
    // Done after the lock is held and before the App exists, because the note is one of its parts.
    if (paths) note = repair_default_input(env, ports, *paths);
    // 10.
    const auto bundled = driver::find_bundled(resources(env));
    // 11.
    AppParts parts;
    parts.model_label = model.label;
    parts.mic_model_label = mic_model.label;
    parts.paths = paths;
    parts.hq_path = hq;
    parts.service = std::move(service);
    parts.mic = std::move(mic);
    parts.directory = env.directory;
    parts.resource_dir = env.resource_dir;
    parts.driver_bundled = bundled.ok();
    // The version is read only on success; otherwise the part keeps its default.
    if (bundled) parts.bundled_driver_version = bundled->version;
    parts.ports = ports;
    parts.settings = std::move(settings);
    parts.default_input_note = std::move(note);
    // The settings belong to the App from here on, so migrated ones are saved through it. The
    // result is ignored: if the save fails, the file keeps its old version and is migrated again
    // at the next start.
    started.app = App::create(std::move(parts));
    // 12.
    if (started.migrated) (void)started.app->save();
    return started;
}

void resume(const std::shared_ptr<App>& app, const StartupEnv&) {
    // 15. The watcher lives as long as the process.
    try {
        // The thread's own shared pointer keeps the App alive for as long as the watcher runs.
        std::thread([app] { app->ports().handover->watch_loop(app); }).detach();
    } catch (const std::system_error&) {
        velmo::fatal("failed to spawn thread");
    }
    // A copy, so the decisions below rest on the state at start even if set_filter or set_mic
    // changes the stored values.
    const Settings s = app->settings();
    // 16. An unavailable privacy framework does not count as denied.
    if (s.was_on && velmo_system::macos::tcc_permission(velmo_system::macos::kAudioCaptureService) !=
                        Permission::Denied) {
        app->set_filter(true);
    }
    // 17.
    if (s.mic_was_on) {
        const bool devices = app->directory().driver_state() == 0;
        if (devices) {
            // With permission denied the microphone stays off, but the stored wish is not cleared
            // here.
            if (app->directory().mic_permission() != Permission::Denied) app->set_mic(true);
        } else if (app->ports().driver->folder_present()) {
            app->set_mic_pending(true);  // the watcher starts it when the devices appear
        } else {
            // No devices and no driver folder: there is nothing to wait for, so the wish is
            // dropped and the next start does not try again.
            app->change_settings([](Settings& st) { st.mic_was_on = false; });
        }
    }
    // 18.
    if (s.check_updates) app->ports().updates->check(app);
}

void quit_cleanup(App& app) {
    // Handed back before the microphone is told to stop. Both stops are sent before either wait,
    // so the two wind down together. Each wait ends after kQuitWait, so they take at most 6
    // seconds in all, and a timeout does not hold up the quit.
    app.ports().handover->release_default(app);
    (void)app.mic().send(mic::Cmd::stop());
    (void)app.service().commands().send(velmo_system::Cmd::Stop);
    (void)app.service().wait_until(false, kQuitWait);
    (void)app.mic().wait_until(false, kQuitWait);
}

// ---- The tray ------------------------------------------------------------------

shell::TraySpec tray_spec() {
    using shell::ItemKind;
    shell::TraySpec spec;
    spec.id = kTrayId;
    spec.tooltip = "velmo";
    spec.icon_png = tray_icon_png();
    // macOS recolours a template image to suit a light or dark menu bar.
    spec.icon_is_template = true;
    // The ids must be those on_tray_menu compares with; the toggle's is also used by the refresher
    // to set the check mark.
    spec.items = {
        {ItemKind::Check, kItemToggle, "Filter music", false, true},
        {ItemKind::Item, kItemOpen, "Open velmo\u2026", false, true},
        {ItemKind::Separator, "", "", false, true},
        {ItemKind::Item, kItemQuit, "Quit velmo", false, true},
    };
    return spec;
}

std::string tray_tooltip(const velmo_system::Status& status) {
    // An error goes before the running state, so it shows even while the filter runs.
    if (status.error) return "velmo: " + *status.error;
    if (status.running) {
        return "velmo: filtering \u2192 " + (status.session ? status.session->device : "output");
    }
    // Wanted but not yet running reads as starting; neither reads as off.
    return status.wanted ? "velmo: starting\u2026" : "velmo: off";
}

std::optional<TrayRefresh::Change> TrayRefresh::next(const velmo_system::Status& status) {
    // last_ is empty at the first call, so that one yields a change and the tray gets its real
    // state.
    if (last_ && last_->wanted == status.wanted && last_->running == status.running &&
        last_->error == status.error) {
        return std::nullopt;
    }
    last_ = Applied{status.wanted, status.running, status.error};
    return Change{status.wanted, tray_tooltip(status)};
}

void on_tray_menu(App& app, shell::Shell& shell, std::string_view item_id) {
    if (item_id == kItemOpen) {
        shell.show_window();
    } else if (item_id == kItemQuit) {
        // Cleanup is left to the exit handler in run_with, so quitting from here needs no steps of
        // its own.
        shell.exit(0);
    } else if (item_id == kItemToggle) {
        // Follows the wish, not whether it runs: a filter still starting is
        // switched off.
        app.set_filter(!app.service().status().wanted);
    }
}

}  // namespace velmo_desktop
