// The application state behind the window: the user's settings, both
// services, the device cache of the status view, the driver flags and job
// record, and the default-input state.
//
// One `App` lives from start-up to the end of the process, always behind a
// std::shared_ptr (worker threads hold a share, as the shell's state lookup
// would). Commands, the tray and the start-up call it on the main thread;
// worker threads, the watcher and the driver job call it from theirs.
//
// Locks that nest are taken in this order: the default-input lock, then the
// default-input state lock, then the settings lock; separately the
// device-cache lock, then the driver-flags lock. The driver-job lock is
// taken alone. Every lock is held for a copy, an assignment, (settings)
// one save or (default-input state) probing or starting the guard process;
// nothing waits for a service or a permission under a lock except the
// default-input lock across a whole handover. Holders never throw, so a
// lock is never left half-changed.
//
// `set_filter` and `set_mic` return at once: the permission prompt (up to
// 300 s) and the microphone's 6 s wait run on detached worker threads. Each
// worker re-reads the saved intent just before it sends Start, so a switch
// turned off during the prompt stays off.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "process/process.hpp"
#include "velmo_desktop/mic_port.hpp"
#include "velmo_desktop/ports.hpp"
#include "velmo_desktop/settings.hpp"
#include "velmo_system/service.hpp"

namespace velmo_desktop {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

struct DriverFlags {
    bool mic_pending = false;
    // 0 none, 1 waiting for the driver to load, 2 audio did not restart,
    // 3 restart cancelled.
    std::uint8_t restart = 0;
};

inline constexpr std::uint8_t kNoDriverStatus = 255;

struct DeviceCache {
    std::vector<mic::InputDevice> inputs;
    std::optional<std::chrono::steady_clock::time_point> refreshed_at;  // none: stale
    std::uint8_t driver_state = 3;
    std::uint8_t status_code = kNoDriverStatus;
    std::uint8_t status_reason = 0;
};

// A switch to "velmo Microphone" that the system had not shown yet: the
// default input it still showed (none when it could not be read).
struct WatchRecord {
    std::optional<std::string> uid;
    bool operator==(const WatchRecord&) const = default;
};

struct DefaultInputState {
    // The real input the microphone was told to capture from; none while
    // the capture follows Settings::mic_input.
    std::optional<std::string> capture_override;
    std::optional<std::string> note;
    std::optional<WatchRecord> watched;
    // Switch time + 10 s; meaningful only while `watched` is present.
    std::chrono::steady_clock::time_point deadline{};
    // The guard process; copies share the handle, only the handover probes
    // or reaps it.
    std::shared_ptr<process::Child> guard;
    bool engaged = false;
};

struct DriverJob {
    const char* action = nullptr;  // "install", "uninstall", "restart"
    const char* phase = nullptr;   // "prompt", "loading", "starting"
    std::optional<std::string> message;
    bool starting_mic = false;
    bool error = false;
};

// What the start-up hands to App.
struct AppParts {
    std::string model_label;
    std::string mic_model_label;
    std::optional<SettingsPaths> paths;
    std::optional<std::filesystem::path> hq_path;
    std::optional<std::string> bundled_driver_version;
    bool driver_bundled = false;
    std::shared_ptr<velmo_system::Service> service;
    std::shared_ptr<mic::MicPort> mic;
    std::shared_ptr<mic::MicDirectory> directory;
    // The shell's resource folder, asked anew by each driver job; empty: none.
    std::function<std::optional<std::filesystem::path>()> resource_dir;
    Ports ports;
    Settings settings;
    std::optional<std::string> default_input_note;
    Clock clock;  // empty: the monotonic clock
};

class App : public std::enable_shared_from_this<App> {
public:
    static std::shared_ptr<App> create(AppParts parts);
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // ---- Settings ----
    Settings settings() const;
    // Changes the settings under the settings lock, then saves.
    void change_settings(const std::function<void(Settings&)>& change);
    // Writes settings.json from memory; failures keep the in-memory values
    // and are seen only as the returned text (callers may ignore it).
    std::optional<std::string> save();
    bool default_input_wanted() const;

    // ---- Small records ----
    void set_note(std::optional<std::string> note);
    bool mic_pending() const;
    void set_mic_pending(bool pending);
    void set_restart(std::uint8_t state);
    DriverFlags driver_flags() const;
    void refresh_devices();
    DefaultInputState default_input() const;  // a copy, state lock only
    // Changes the default-input state under the state lock; `change` must
    // not block (the status view waits for this lock).
    void change_default_input(const std::function<void(DefaultInputState&)>& change);
    DriverJob driver_job() const;
    // Changes the driver-job record under its lock (taken alone). A job runs
    // while `DriverJob::action` is set; the watcher starts no pending
    // microphone meanwhile.
    void change_driver_job(const std::function<void(DriverJob&)>& change);

    // ---- Switching the features (main thread; return at once) ----
    void set_filter(bool on);
    void set_mic(bool on);

    // ---- The driver job (driver_job.cpp) ----
    // Starts a job on its own thread unless one runs: a request while one
    // runs is dropped. Main thread; returns at once.
    void run_driver(DriverPlan plan, bool start_mic);
    // The job thread's steps: the phase of the running job, and its end.
    void set_driver_phase(const char* phase);
    void finish_driver_job(std::string message, bool failed);
    std::optional<std::filesystem::path> resource_folder() const;

    // ---- Parts ----
    const std::string& model_label() const { return model_label_; }
    const std::string& mic_model_label() const { return mic_model_label_; }
    const std::optional<SettingsPaths>& paths() const { return paths_; }
    const std::optional<std::filesystem::path>& hq_path() const { return hq_path_; }
    const std::optional<std::string>& bundled_driver_version() const { return bundled_version_; }
    bool driver_bundled() const { return driver_bundled_; }
    velmo_system::Service& service() const { return *service_; }
    mic::MicPort& mic() const { return *mic_; }
    mic::MicDirectory& directory() const { return *directory_; }
    const Ports& ports() const { return ports_; }
    std::chrono::steady_clock::time_point now() const;

    // The device cache's refresh when due, then a copy (status view).
    DeviceCache devices_for_view();

    // Starts a detached worker that holds a share of App; fatal when no
    // thread can be started.
    void spawn_worker(std::function<void()> work);
    // Waits until no worker runs (tests and an orderly exit); false on
    // time-out.
    bool wait_workers(std::chrono::milliseconds timeout);

    // Locks the handover operations serialise on.
    std::mutex& default_input_lock() { return default_input_lock_; }

private:
    explicit App(AppParts parts);
    void filter_start_worker(std::uint64_t request);

    std::string model_label_;
    std::string mic_model_label_;
    std::optional<SettingsPaths> paths_;
    std::optional<std::filesystem::path> hq_path_;
    std::optional<std::string> bundled_version_;
    bool driver_bundled_;
    std::shared_ptr<velmo_system::Service> service_;
    std::shared_ptr<mic::MicPort> mic_;
    std::shared_ptr<mic::MicDirectory> directory_;
    std::function<std::optional<std::filesystem::path>()> resource_dir_;
    Ports ports_;
    Clock clock_;

    std::mutex default_input_lock_;
    mutable std::mutex default_input_mutex_;
    DefaultInputState default_input_;
    mutable std::mutex settings_mutex_;
    Settings settings_;
    std::mutex devices_mutex_;
    DeviceCache devices_;
    mutable std::mutex flags_mutex_;
    DriverFlags flags_;
    mutable std::mutex job_mutex_;
    DriverJob job_;

    // Numbers each filter switch, so a worker whose prompt outlived a later
    // switch knows it is stale.
    std::atomic<std::uint64_t> filter_request_{0};
    std::atomic<std::uint64_t> mic_request_{0};

    // Outlives App: a worker reports its end after letting go of App.
    struct WorkerCount {
        std::mutex mutex;
        std::condition_variable idle;
        int running = 0;
        void started();
        void finished();
        bool wait(std::chrono::milliseconds timeout);
    };
    std::shared_ptr<WorkerCount> workers_ = std::make_shared<WorkerCount>();

    friend void start_mic_blocking(const std::shared_ptr<App>& app, std::uint64_t request);
};

// Runs on a worker thread: the microphone permission (prompting when
// undecided), then Start, and the default-input take-over when it is wanted.
// Blocks up to the prompt plus 6 s. `request` numbers the switch that asked
// for it; 0 means "whatever the saved intent is" (watcher, driver job).
void start_mic_blocking(const std::shared_ptr<App>& app, std::uint64_t request = 0);

// Restarts the filter after a driver job when it was and still is wanted;
// blocks up to 3 s. True when it sent Start.
bool resume_filter(App& app, bool was_wanted);

// The worker of "set_mic_default_input".
void set_mic_default_input(const std::shared_ptr<App>& app, bool on, bool running);

}  // namespace velmo_desktop
