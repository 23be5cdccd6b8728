// App's side of the default-input handover: capture override, engage,
// release, notes, the guard child, the start-up repair and the watcher.
#include "velmo_desktop/handover.hpp"

#include <system_error>
#include <thread>

#include "velmo_system/mic_devices.hpp"

namespace velmo_desktop {
namespace {

namespace fs = std::filesystem;
namespace di = velmo_system::default_input;
using velmo_system::default_input::Engaged;
using velmo_system::default_input::Loaded;
using velmo_system::default_input::ReleaseOutcome;
using Kind = ReleaseOutcome::Kind;

constexpr const char* kEngageFailed = "Could not make velmo Microphone the default input: ";
constexpr const char* kAlreadyOurs =
    "velmo Microphone already is your default input; velmo leaves that setting as it is.";
constexpr const char* kAfterCrash = "velmo did not quit normally last time, so ";
constexpr const char* kRestored = "your default input was put back to ";
constexpr const char* kFellBack = "your previous microphone is not connected; the default input is now ";
constexpr const char* kUserChoice =
    "You chose another default input, so velmo stopped changing it. Your choice stays.";
constexpr const char* kReleaseFailed = "Could not put your previous default input back (";
constexpr const char* kReleaseFailedEnd = "). Choose it in System Settings > Sound > Input.";
constexpr const char* kDriverLoaded =
    "macOS loaded the driver. Microphone is on: choose \u201cvelmo Microphone\u201d in your call app.";

// Without paths there is no state file, and prepare_capture, engage_default, release_locked and
// watch_once then do nothing with the default input.
std::optional<fs::path> state_path(const App& app) {
    if (!app.paths()) return std::nullopt;
    return app.paths()->default_input;
}

bool file_exists(const fs::path& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link at this path still counts as a
    // file. A status that cannot be read counts as no file.
    return fs::exists(fs::symlink_status(path, ec)) && !ec;
}

bool is_our_mic(const std::optional<std::string>& uid) {
    return uid && *uid == velmo_system::macos_mic::kMicUid;
}

}  // namespace

// ---- Notes ---------------------------------------------------------------------

std::optional<std::string> release_note(const ReleaseOutcome& outcome, bool after_crash) {
    // The prefix goes on the two texts that complete its sentence: "velmo did not quit normally
    // last time, so your default input was put back to USB Mic." The user-choice and failure texts
    // stand alone.
    const std::string prefix = after_crash ? kAfterCrash : "";
    switch (outcome.kind) {
        case Kind::Nothing:
        case Kind::OtherInstance:
            return std::nullopt;
        case Kind::Restored:
            // Putting the old input back is the expected end of a normal release and needs no
            // note; after a crash the user is told.
            if (!after_crash) return std::nullopt;
            return prefix + kRestored + outcome.text + ".";
        case Kind::FellBack:
            return prefix + kFellBack + outcome.text + ".";
        case Kind::UserChoice:
            return std::string(kUserChoice);
        case Kind::Failed:
            return std::string(kReleaseFailed) + outcome.text + kReleaseFailedEnd;
    }
    return std::nullopt;
}

std::string input_name(App& app, const std::string& uid) {
    for (const auto& device : app.directory().inputs()) {
        if (device.uid == uid) return device.name;
    }
    // A device that is not in the list is shown by its uid.
    return uid;
}

// ---- The guard child ------------------------------------------------------------

void reap_guard(std::shared_ptr<process::Child> child, const Sleep& sleep) {
    if (!child || child->exited()) return;
    auto pause = [&](std::chrono::milliseconds d) {
        if (sleep) {
            sleep(d);
        } else {
            std::this_thread::sleep_for(d);
        }
    };
    // The guard sees the state file gone within 250 ms and ends by itself;
    // the kill is the fallback after about a second.
    process::Child::State state = child->try_wait();
    // One look was taken before the loop, so it pauses at most kReapChecks - 1 times; the pause
    // before the kill is one more.
    for (int check = 1; check < kReapChecks && state == process::Child::State::Running; ++check) {
        pause(kReapPause);
        state = child->try_wait();
    }
    if (state != process::Child::State::Running) return;
    pause(kReapPause);
    // The wait after the kill collects the exit status; without it the dead child would remain as
    // a zombie.
    child->kill();
    (void)child->wait();
}

void Handover::ensure_guard(DefaultInputState& state, const fs::path& state_file) {
    // A guard that still runs is kept, so repeated engages do not pile up children. One that has
    // ended is dropped and replaced.
    if (state.guard && state.guard->try_wait() == process::Child::State::Running) return;
    state.guard.reset();
    const auto program = options_.guard_program ? options_.guard_program
                                                : process::own_executable();
    if (!program) return;
    // The guard goes on waiting only while this process is alive and is its parent, so the id must
    // be that of the process that spawns it. An option of 0 means the real id.
    const std::uint32_t pid = options_.self_pid ? options_.self_pid : process::self_id();
    auto child = process::Child::spawn(
        *program, {program->string(), kGuardMode, std::to_string(pid), state_file.string()});
    // Without a guard the handover only loses its safety net for a crash;
    // nothing to tell the user.
    if (child) state.guard = std::make_shared<process::Child>(std::move(*child));
}

// ---- The handover -----------------------------------------------------------------

Handover::Handover(HandoverOptions options)
    : options_(std::move(options)), devices_(options_.devices) {
    if (!devices_) devices_ = std::make_shared<velmo_system::macos_mic::CoreAudioDevices>();
}

void Handover::pause(std::chrono::milliseconds d) const {
    if (options_.sleep) {
        options_.sleep(d);
    } else {
        std::this_thread::sleep_for(d);
    }
}

bool Handover::usable(const std::string& uid) {
    return devices_->input_present(uid);
}

std::optional<std::string> Handover::current_default() {
    return devices_->default_input();
}

// Pins the capture to a real microphone before velmo's own device becomes the default. A capture
// that went on following the default would then listen to velmo itself.
void Handover::prepare_capture(App& app) {
    const auto path = state_path(app);
    if (!path) return;
    if (app.settings().mic_input) return;  // the user chose a device: it stays
    std::optional<std::string> candidate = current_default();
    if (!candidate || !usable(*candidate)) {
        // After a crash the default may still be ours; the file names the
        // microphone it replaced.
        candidate.reset();
        const Loaded loaded = di::load(*path);
        // Both conditions count: the file must name a previous microphone, and that one must still
        // be connected.
        if (loaded.kind == Loaded::Kind::Saved && loaded.saved.previous &&
            usable(*loaded.saved.previous)) {
            candidate = loaded.saved.previous;
        }
    }
    // With no usable microphone found, no override is set and the capture keeps its present input.
    if (!candidate) return;
    (void)app.mic().send(mic::Cmd::set_input(candidate));
    app.change_default_input([&](DefaultInputState& s) { s.capture_override = candidate; });
}

void Handover::undo_capture_override(App& app) {
    std::optional<std::string> had;
    // Takes the override out in one step under the state lock, so a second call finds nothing and
    // sends no command. The microphone then goes back to the input in the settings, which is empty
    // if the user chose none.
    app.change_default_input([&](DefaultInputState& s) { had = std::exchange(s.capture_override, {}); });
    if (!had) return;
    (void)app.mic().send(mic::Cmd::set_input(app.settings().mic_input));
}

void Handover::engage_default(App& app) {
    // Held for the whole handover, so an engage, a release and the watcher's upkeep cannot
    // interleave. The state lock inside change_default_input is taken within it, for short
    // updates.
    std::lock_guard handover(app.default_input_lock());
    const auto path = state_path(app);
    if (!path) return;
    // Checked under the lock, because the setting or the microphone may have been switched off
    // while this call waited for it.
    if (!app.default_input_wanted() || !app.mic().status().wanted) {
        undo_capture_override(app);
        return;
    }
    const std::uint32_t pid = options_.self_pid ? options_.self_pid : process::self_id();
    auto engaged = di::engage(*path, pid, *devices_);
    if (!engaged) {
        app.set_note(kEngageFailed + engaged.error());
        undo_capture_override(app);
        return;
    }
    bool now_engaged = true;
    std::optional<WatchRecord> watched;
    std::optional<std::string> note;
    switch (engaged->kind) {
        case Engaged::Kind::AlreadyOurs:
            // The default was velmo's device already, so there is nothing to put back later: the
            // handover is not engaged and gets no guard.
            now_engaged = false;
            note = kAlreadyOurs;
            break;
        case Engaged::Kind::Adopted:
            break;
        case Engaged::Kind::Switched: {
            auto shown = current_default();
            // The system may show the new default late. What it shows meanwhile is remembered: if
            // it still reports the USB microphone, upkeep takes that as a switch in progress until
            // the deadline, not as a choice by the user.
            if (!is_our_mic(shown)) watched = WatchRecord{std::move(shown)};
            break;
        }
    }
    const auto deadline = app.now() + kWatchDeadline;
    app.change_default_input([&](DefaultInputState& s) {
        s.engaged = now_engaged;
        s.watched = watched;
        if (watched) s.deadline = deadline;
        s.note = note;
        // Started after the engage, because a guard that finds no state file ends at once.
        if (now_engaged) ensure_guard(s, *path);
    });
    // While engaged the capture must not follow the default: that is us.
    if (!now_engaged) undo_capture_override(app);
}

void Handover::release_default(App& app) {
    std::lock_guard handover(app.default_input_lock());
    release_locked(app);
}

// The caller must hold default_input_lock, as release_default and the watcher do.
void Handover::release_locked(App& app) {
    const auto path = state_path(app);
    if (!path) return;
    const bool engaged = app.default_input().engaged;
    // A state file counts even when this run is not engaged, so one left behind is still released.
    // With neither flag nor file, just the capture override is undone.
    if (!engaged && !file_exists(*path)) {
        undo_capture_override(app);
        return;
    }
    const ReleaseOutcome outcome = di::release(*path, *devices_);
    const auto note = release_note(outcome, false);
    const bool gone = !file_exists(*path);
    std::shared_ptr<process::Child> guard;
    app.change_default_input([&](DefaultInputState& s) {
        s.engaged = false;
        s.watched.reset();
        s.note = note;
        // The guard is given up only once the file is gone. If the release failed and left the
        // file, the guard stays to hand the input back after the application ends.
        if (gone) guard = std::exchange(s.guard, {});
    });
    // Outside the state lock: the status view must not wait for the reap.
    reap_guard(std::move(guard), options_.sleep);
    undo_capture_override(app);
}

// ---- Start-up repair --------------------------------------------------------------

SavedDefaultInput Handover::load_state(const fs::path& state_file) {
    const Loaded loaded = di::load(state_file);
    SavedDefaultInput out;
    switch (loaded.kind) {
        case Loaded::Kind::Missing:
            out.kind = SavedDefaultInput::Kind::Missing;
            break;
        case Loaded::Kind::Invalid:
            out.kind = SavedDefaultInput::Kind::Invalid;
            break;
        case Loaded::Kind::Saved:
            out.kind = SavedDefaultInput::Kind::Saved;
            // The process id is copied for a saved file alone; in the other two cases pid keeps
            // its default.
            out.pid = loaded.saved.pid;
            break;
    }
    return out;
}

std::optional<std::string> Handover::release_after_crash(const fs::path& state_file) {
    return release_note(di::release(state_file, *devices_), true);
}

// ---- The watcher --------------------------------------------------------------------

void Handover::watch_loop(std::shared_ptr<App> app) {
    // Never returns, and its shared pointer keeps the App alive as long as the thread runs.
    for (;;) {
        pause(kWatchPeriod);
        watch_once(*app);
    }
}

void Handover::watch_once(App& app) {
    {
        std::lock_guard handover(app.default_input_lock());
        // This test is what lets upkeep use the path without checking it; the lock is held during
        // upkeep because it can reach release_locked.
        if (state_path(app) && app.default_input().engaged) upkeep(app);
    }
    watch_driver(app);
}

void Handover::upkeep(App& app) {
    const fs::path path = *state_path(app);
    const DefaultInputState copy = app.default_input();
    // With the file gone there is no saved input to hand back, so what remains is to check the
    // microphone and the capture device.
    if (di::load(path).kind == Loaded::Kind::Missing) return keep_or_undo(app);
    const std::optional<std::string> shown = current_default();
    if (is_our_mic(shown)) return keep_or_undo(app);
    // Both sides are optional, so "no default input" then and now also counts as unchanged.
    if (copy.watched && copy.watched->uid == shown) {
        if (app.now() < copy.deadline) return keep_or_undo(app);
        // The system never showed the switch: make what it shows the
        // default explicitly, so it is a choice and not a half-done change.
        if (shown && usable(*shown)) {
            auto set = devices_->set_default_input(*shown);
            if (!set) return apply_outcome(app, {Kind::Failed, std::move(set).error()});
        }
        // The late switch may have arrived while the default was being set, so it is read once
        // more before the handover is given up.
        if (is_our_mic(current_default())) return keep_or_undo(app);
        std::error_code ec;
        // The input on show is now the default and nothing is left to restore. Removing the file
        // also ends the guard, which looks for it in a loop.
        fs::remove(path, ec);
        return apply_outcome(app, {Kind::Nothing, {}});
    }
    // The default is neither velmo's device nor the one seen at the switch. Example: the USB
    // microphone was remembered and a headset shows now, so somebody chose it and release decides
    // what to report.
    apply_outcome(app, di::release(path, *devices_));
}

void Handover::apply_outcome(App& app, const ReleaseOutcome& outcome) {
    const auto note = release_note(outcome, false);
    const bool gone = !file_exists(*state_path(app));
    const bool failed = outcome.kind == Kind::Failed;
    std::shared_ptr<process::Child> guard;
    app.change_default_input([&](DefaultInputState& s) {
        // A missing file means the handover is over, whatever the outcome says, so the guard is
        // taken out and collected below.
        if (gone) {
            s.engaged = false;
            s.watched.reset();
            guard = std::exchange(s.guard, {});
        } else {
            // A failure that keeps the file stays engaged: tried again in
            // 500 ms.
            s.engaged = failed;
            if (!failed) s.watched.reset();
        }
        // An outcome without a text clears an earlier note, such as one from a failed attempt that
        // has now succeeded.
        s.note = note;
    });
    reap_guard(std::move(guard), options_.sleep);
    undo_capture_override(app);
}

void Handover::keep_or_undo(App& app) {
    if (!app.mic().status().wanted) {
        release_locked(app);  // the microphone is off, so the default goes back
        return;
    }
    const auto override_uid = app.default_input().capture_override;
    // Without an override, or while its microphone is connected, nothing changes. Otherwise the
    // override is dropped and the capture goes to the input from the settings; the default input
    // itself is left alone.
    if (!override_uid || usable(*override_uid)) return;
    app.change_default_input([](DefaultInputState& s) { s.capture_override.reset(); });
    (void)app.mic().send(mic::Cmd::set_input(app.settings().mic_input));
}

void Handover::watch_driver(App& app) {
    // The flag is set by a driver job that ended before the devices appeared.
    if (!app.mic_pending()) return;
    if (app.driver_job().action) return;  // the job brings the microphone back itself
    if (app.directory().driver_state() != 0) return;
    // Cleared before the start, so the next pass does not launch a second worker for the same
    // microphone.
    app.set_mic_pending(false);
    app.set_restart(0);
    app.refresh_devices();
    // No job is running at this point, so its message is replaced with the good news and an
    // earlier error mark is removed.
    app.change_driver_job([](DriverJob& job) {
        job.message = kDriverLoaded;
        job.error = false;
    });
    app.change_settings([](Settings& s) { s.mic_was_on = true; });
    auto self = app.shared_from_this();
    // Starting blocks, so it runs on a worker and the watcher can keep its period; self keeps the
    // App alive until then.
    app.spawn_worker([self] { start_mic_blocking(self); });
}

}  // namespace velmo_desktop
