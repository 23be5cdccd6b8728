// Self-update: the application-wide update status, the check and install
// tasks that drive the update component (platform/include/updater), and
// the view the page reads under "update".
//
// `Updates` lives from start-up to the end of the process behind a
// std::shared_ptr. The main thread only reads `view` and starts tasks;
// `check` and `install` return at once and run their work on a detached
// thread of their own (network, signature check, unpacking: seconds to
// minutes). Two locks, never held together: the state lock (every status
// change, also once per received chunk) and the pending lock (the update
// the last check found). A task starts only when no check, download or
// install runs; that test and the first status change are one step under
// the state lock, so two clicks never start two installs.
//
// After a successful install the task calls `UpdatesEnv::relaunch` with
// the new program's path; the application ends through its quit cleanup
// and starts it. The status then stays "installing".
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "updater/updater.hpp"
#include "velmo_desktop/ports.hpp"

namespace velmo_desktop::updates {

inline constexpr const char* kIdle = "idle";
inline constexpr const char* kChecking = "checking";
inline constexpr const char* kCurrent = "current";
inline constexpr const char* kUnpublished = "unpublished";
inline constexpr const char* kAvailable = "available";
inline constexpr const char* kDownloading = "downloading";
inline constexpr const char* kInstalling = "installing";
inline constexpr const char* kError = "error";

struct UpdatesEnv {
    // What each task builds its updater from.
    updater::Settings settings;
    // The running program's path; none when it cannot be had.
    std::function<std::optional<std::filesystem::path>()> current_executable =
        updater::current_executable;
    // Ends the application through its quit cleanup and starts `executable`.
    std::function<void(const std::filesystem::path& executable)> relaunch;
};

// The update component's settings of this build: the configured server
// (https) and key, the running version, the 20 s feed time-out. Nothing is
// taken from the environment: only test programs loosen these.
updater::Settings release_settings();

// The running program sits inside an application bundle
// (".app/Contents/MacOS/"), so an update can replace that bundle.
bool can_install_in_place(const std::optional<std::filesystem::path>& executable);
// The bundle and the program's path inside it; none outside a bundle.
std::optional<updater::InstallTarget> install_target(const std::filesystem::path& executable);

class Updates final : public UpdatePort, public std::enable_shared_from_this<Updates> {
public:
    static std::shared_ptr<Updates> create(UpdatesEnv env);

    UpdateView view() const override;
    // A check, download or install runs.
    bool busy() const;

    // Start the task on a detached thread and return at once. `install`
    // never fails: an install that cannot run ends without effect.
    void check(const std::shared_ptr<App>& app) override;
    velmo::Result<void, std::string> install(const std::shared_ptr<App>& app) override;

    // The tasks' bodies, on the calling thread.
    void run_check();
    void run_install();

    // Waits until no task runs; false on time-out (tests, orderly exits).
    bool wait_tasks(std::chrono::milliseconds timeout);

private:
    explicit Updates(UpdatesEnv env) : env_(std::move(env)) {}
    // The busy test and the task's first status change, in one section.
    bool begin(const char* status, bool clear_version);
    void set(const std::function<void(UpdateView&)>& change);
    void spawn(void (Updates::*task)());

    struct Pending {
        updater::Updater updater;
        updater::Update update;
    };

    UpdatesEnv env_;
    mutable std::mutex state_mutex_;
    UpdateView state_;
    std::mutex pending_mutex_;
    std::optional<Pending> pending_;

    std::mutex tasks_mutex_;
    std::condition_variable tasks_idle_;
    int tasks_ = 0;
};

}  // namespace velmo_desktop::updates
