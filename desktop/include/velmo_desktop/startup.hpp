// The desktop application's frame without its window: bringing the services
// up in their fixed order, the tray's contents and the refresher's choice of
// what to show, and the cleanup at quit.
//
//   StartupEnv env = StartupEnv::from_system();
//   auto started = start_app(env);        // settings .. App, saved migration
//   /* build the tray, start the refresher */
//   resume(*started->app, env);           // watcher, filter, microphone, updates
//   ...
//   quit_cleanup(*app);                    // at the loop's Exit
//
// `start_app` and `resume` run on the main thread and never wait for a
// service or a permission prompt (those go to App's workers);
// `quit_cleanup` waits up to 3 s for each service. None of it touches a
// window: `run` (run.hpp) puts these steps into the shell.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.hpp"
#include "velmo/result.hpp"
#include "velmo_desktop/app.hpp"

namespace velmo_desktop {

inline constexpr const char* kLockFile = "velmo.lock";
inline constexpr const char* kAlreadyRunning =
    "another velmo is already running with this settings folder";

// What the microphone service is built from (step 8).
using mic::MicStart;

// Everything start-up reads from the machine, so tests can give their own.
struct StartupEnv {
    std::optional<std::filesystem::path> home;
    // Asked anew before each step that uses it.
    std::function<std::optional<std::filesystem::path>()> resource_dir;
    Ports ports;  // empty members: the stand-ins
    // Empty: the real microphone service and directory.
    std::function<std::shared_ptr<mic::MicPort>(const MicStart&)> make_mic;
    std::shared_ptr<mic::MicDirectory> directory;
    std::uint32_t self_pid = 0;
    // A saved process id belongs to a running copy of this program.
    std::function<bool(std::uint32_t pid)> runs_this_program;

    static StartupEnv from_system();
};

// The advisory lock on the settings folder, held for the life of the
// process: two instances never share settings.json and the state file.
class InstanceLock {
public:
    InstanceLock() = default;
    explicit InstanceLock(int fd) : fd_(fd) {}
    InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Takes the lock in `folder` (created when missing). Err(kAlreadyRunning)
// when another process holds it; a folder that cannot be made or a file
// that cannot be opened gives an unheld lock (settings then fail to save
// anyway, and that is reported where it happens).
velmo::Result<InstanceLock, std::string> lock_settings_folder(const std::filesystem::path& folder);

struct Started {
    std::shared_ptr<App> app;
    InstanceLock lock;
    bool migrated = false;
};

// Steps 1 to 12: settings paths and the folder lock, settings, the filter
// service, models, migration, the microphone service, the repair of a
// default input left by a crash, the bundled driver, App, and saving
// migrated settings. Fails only when another instance holds the folder.
velmo::Result<Started, std::string> start_app(const StartupEnv& env);

// Steps 15 to 18: the watcher, resuming the filter and the microphone, the
// update check.
void resume(const std::shared_ptr<App>& app, const StartupEnv& env);

// The quit cleanup: hand the default input back, stop the microphone, stop
// the filter, then wait for both to stop (up to 3 s each).
void quit_cleanup(App& app);

// ---- The tray ----

inline constexpr const char* kTrayId = "velmo";
inline constexpr const char* kItemToggle = "toggle";
inline constexpr const char* kItemOpen = "open";
inline constexpr const char* kItemQuit = "quit";

// The tray as it starts: tooltip "velmo", the four items, the icon.
shell::TraySpec tray_spec();
// The compiled-in 44 x 44 template image.
std::string tray_icon_png();
std::string tray_tooltip(const velmo_system::Status& status);

// The refresher's memory: what it last applied.
class TrayRefresh {
public:
    struct Change {
        bool checked;
        std::string tooltip;
    };
    // What to apply for `status`; none when the wanted flag, the running
    // flag and the error are as last applied (the device name alone never
    // counts).
    std::optional<Change> next(const velmo_system::Status& status);

private:
    struct Applied {
        bool wanted;
        bool running;
        std::optional<std::string> error;
    };
    std::optional<Applied> last_;
};

// The tray's menu handler.
void on_tray_menu(App& app, shell::Shell& shell, std::string_view item_id);

}  // namespace velmo_desktop
