// What the application core calls in parts of the program that are built
// separately: the driver's status and jobs, self-update, the default-input
// handover, and opening addresses with the system. Each is a narrow
// interface; `make_standin_ports` gives the implementations of this build:
// the driver's, and for the others place-holders that answer honestly that
// the feature is missing ("... is not available in this build") and change
// nothing.
//
// Threads: the driver status functions and `UpdatePort::view` run on the
// main thread inside the status view and must return quickly; the handover
// operations run on worker threads and may block; everything else returns
// at once and leaves blocking work to threads of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "velmo/result.hpp"

namespace velmo_desktop {

class App;

// The driver's situation as the microphone card shows it.
struct DriverStatusView {
    std::optional<std::string> route;
    std::optional<std::string> notice;
    std::string driver;  // "installed", "not-loaded" or "missing"
    bool stale = false;
    bool offer_restart = false;
    bool offer_update = false;
};

enum class DriverPlan : std::uint8_t { Install, Uninstall, Restart };
enum class DriverFreshness : std::uint8_t { Current = 0, Stale = 1 };

class DriverPort {
public:
    virtual ~DriverPort() = default;
    virtual bool folder_present() = 0;
    // The installed bundle's version, "?" when unreadable, none when absent.
    virtual std::optional<std::string> installed_version() = 0;
    virtual DriverFreshness freshness(const std::optional<std::string>& installed,
                                      const std::optional<std::string>& archive) = 0;
    // None while driver texts are not available: the status view then shows
    // the word of the cached driver state.
    virtual std::optional<DriverStatusView> status_view(std::uint8_t code, std::uint8_t reason,
                                                        bool bundled) = 0;
    // Starts a driver job; an error when none can run in this build. A job
    // refused because one already runs is not an error.
    virtual velmo::Result<void, std::string> run(const std::shared_ptr<App>& app, DriverPlan plan,
                                                 bool start_mic) = 0;
};

// The self-update status the page sees under "update".
struct UpdateView {
    std::string status = "idle";
    std::optional<std::string> version;
    std::optional<float> progress;
    std::optional<std::string> error;
    bool in_place = false;
};

class UpdatePort {
public:
    virtual ~UpdatePort() = default;
    virtual UpdateView view() const = 0;
    // Starts a check in the background; returns at once.
    virtual void check(const std::shared_ptr<App>& app) = 0;
    // Starts the install in the background; an error when it cannot run in
    // this build.
    virtual velmo::Result<void, std::string> install(const std::shared_ptr<App>& app) = 0;
};

// The default-input state file as the start-up repair sees it.
struct SavedDefaultInput {
    enum class Kind : std::uint8_t { Missing, Invalid, Saved };
    Kind kind = Kind::Missing;
    std::uint32_t pid = 0;  // Saved only
};

// The default-input handover: run on worker threads, may block for seconds.
// The start-up repair (`load_state`, `release_after_crash`) runs on the main
// thread before App exists; `watch_loop` runs on its own thread for the
// life of the process. The program's is `Handover` (handover.hpp); the
// stand-in, for tests and hosts, never engages.
class HandoverPort {
public:
    virtual ~HandoverPort() = default;
    virtual void prepare_capture(App& app) = 0;
    virtual void engage_default(App& app) = 0;
    virtual void release_default(App& app) = 0;
    virtual void undo_capture_override(App& app) = 0;
    // Without the handover nothing is ever engaged: no file to read, nothing
    // to hand back, nothing to watch.
    virtual SavedDefaultInput load_state(const std::filesystem::path& /*state_file*/) {
        return {};
    }
    // Hands the default input back after an earlier run; the note the
    // microphone card shows, if any.
    virtual std::optional<std::string> release_after_crash(
        const std::filesystem::path& /*state_file*/) {
        return std::nullopt;
    }
    virtual void watch_loop(std::shared_ptr<App> /*app*/) {}
};

// Opens an address with the system's "open" tool without waiting for it.
class OpenPort {
public:
    virtual ~OpenPort() = default;
    virtual velmo::Result<void, std::string> open(const std::string& address) = 0;
};

inline constexpr const char* kUpdateNotBuilt = "installing updates is not available in this build";

struct Ports {
    std::shared_ptr<DriverPort> driver;
    std::shared_ptr<UpdatePort> updates;
    std::shared_ptr<HandoverPort> handover;
    std::shared_ptr<OpenPort> opener;
};

Ports make_standin_ports();

}  // namespace velmo_desktop
