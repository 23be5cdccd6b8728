// The default-input handover: while the clean microphone runs and the user
// asked for it, "velmo Microphone" is the system default input, and the
// previous default comes back when the microphone stops, the setting goes
// off, a driver job needs it, the application quits, or the application
// dies (through the guard process).
//
// Three pieces:
//   - `Handover`, App's `HandoverPort`: points the capture at the real
//     microphone before a switch (the capture override), engages, releases,
//     ends the override, writes the notes the microphone card shows, starts
//     and reaps the guard child, repairs what an earlier run left at
//     start-up, and runs the watcher thread;
//   - `default_input_guard`, the body of `velmo --default-input-guard PID
//     FILE`: a second process that hands the default input back once the
//     application process is gone while the state file still exists;
//   - the watcher (`Handover::watch_loop`, one round `watch_once`): every
//     500 ms, under App's default-input lock, it checks the handover against
//     the system (the state file, the current default, a switch the system
//     had not shown yet, the wish to run the microphone, the capture
//     override's device), and starts a microphone that waited for the driver
//     once both driver devices appear and no driver job runs.
//
// Threads and cost: engage, release and the watcher's upkeep hold App's
// default-input lock across Core Audio work (1.5 s or more) and run on
// worker threads, the watcher's thread, or (quit) the main thread. The
// default-input state lock is held only for copies, assignments, and
// probing or starting the guard child; the guard is reaped (up to about
// 1 s) after that lock is let go, so the status view never waits for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "velmo_desktop/app.hpp"
#include "velmo_desktop/ports.hpp"
#include "velmo_system/default_input.hpp"

namespace velmo_desktop {

inline constexpr const char* kGuardMode = "--default-input-guard";
inline constexpr auto kWatchPeriod = std::chrono::milliseconds(500);
inline constexpr auto kWatchDeadline = std::chrono::seconds(10);
inline constexpr auto kGuardPeriod = std::chrono::milliseconds(250);
inline constexpr auto kGuardRetryPause = std::chrono::milliseconds(300);
inline constexpr int kGuardRetries = 10;
inline constexpr auto kReapPause = std::chrono::milliseconds(50);
inline constexpr int kReapChecks = 20;

using Sleep = std::function<void(std::chrono::milliseconds)>;

struct HandoverOptions {
    // The program started as the guard; none: this program's executable.
    std::optional<std::filesystem::path> guard_program;
    // The id written into the state file and given to the guard; 0: this
    // process's.
    std::uint32_t self_pid = 0;
    // The waits of the watcher and of reaping the guard; empty: sleeping.
    Sleep sleep;
    // The device operations; empty: Core Audio's.
    std::shared_ptr<velmo_system::DeviceApi> devices;
};

class Handover final : public HandoverPort {
public:
    explicit Handover(HandoverOptions options = {});

    void prepare_capture(App& app) override;
    void engage_default(App& app) override;
    void release_default(App& app) override;
    void undo_capture_override(App& app) override;
    SavedDefaultInput load_state(const std::filesystem::path& state_file) override;
    std::optional<std::string> release_after_crash(const std::filesystem::path& state_file) override;
    // Never returns: one `watch_once` every 500 ms.
    void watch_loop(std::shared_ptr<App> app) override;

    // The caller holds App's default-input lock.
    void release_locked(App& app);
    // One round of the watcher: the upkeep under App's default-input lock,
    // then `watch_driver`.
    void watch_once(App& app);
    // The pending microphone's step (without the default-input lock).
    void watch_driver(App& app);

private:
    void upkeep(App& app);
    void apply_outcome(App& app, const velmo_system::default_input::ReleaseOutcome& outcome);
    void keep_or_undo(App& app);
    void ensure_guard(DefaultInputState& state, const std::filesystem::path& state_file);
    bool usable(const std::string& uid);
    std::optional<std::string> current_default();
    void pause(std::chrono::milliseconds d) const;

    HandoverOptions options_;
    std::shared_ptr<velmo_system::DeviceApi> devices_;
};

// The note for the microphone card about a hand-back; `after_crash` when it
// comes from the start-up repair after an abnormal end.
std::optional<std::string> release_note(const velmo_system::default_input::ReleaseOutcome& outcome,
                                        bool after_crash);

// The device's name in the microphone list, else the UID itself.
std::string input_name(App& app, const std::string& uid);

// Ends the guard child: waits for it up to 20 checks 50 ms apart, then
// kills it and waits. `sleep` empty: sleeping.
void reap_guard(std::shared_ptr<process::Child> child, const Sleep& sleep = {});

// ---- The guard process ----

// How the guard watches the application and waits; tests give their own.
struct GuardEnv {
    std::function<bool(std::uint32_t pid)> alive;  // empty: a signal-0 probe
    std::function<std::uint32_t()> parent;         // empty: the parent process id
    Sleep sleep;                                   // empty: sleeping
    std::shared_ptr<velmo_system::DeviceApi> devices;  // empty: Core Audio's
};

// Why the guard refuses `state_file`: it is not named "default-input.state",
// or it exists and is not a state file. None when the guard may watch it.
std::optional<std::string> guard_refusal(const std::filesystem::path& state_file);

// The guard loop: 0 when the file went away (the application handed back
// itself) or the hand-back after the application ended succeeded; 1 after
// 10 failed retries, when the file vanished during the retries, or when
// the guard refuses the file (which it then leaves untouched).
int default_input_guard(std::int32_t app_pid, const std::filesystem::path& state_file,
                        const GuardEnv& env = {});

}  // namespace velmo_desktop
