// The microphone service: the handle through which the application runs
// the clean microphone.
//
// Creating a MicService starts the supervisor thread "velmo-mic-supervisor",
// the only code that builds and tears down MicSessions, reacts to device
// changes (through hardware listeners that send DevicesChanged or
// OutputChanged), applies the Standard/High-quality choice and writes the
// MicStatus. Other threads send commands (never blocking), write a few
// switches in MicShared and read status copies. Destroying the handle sends
// Shutdown and joins the supervisor.
//
// Device-change commands open a 250 ms debounce window: every command
// inside it restarts the 250 ms, and when it closes the supervisor checks
// whether the session still matches the devices and rebuilds it if not.
//
// Threads: every method may be called from any thread except an audio
// thread. status() and wait_until() take the status lock only to copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "velmo/result.hpp"
#include "velmo_system/command_channel.hpp"
#include "velmo_system/error.hpp"
#include "velmo_system/mic_pipeline.hpp"
#include "velmo_system/mic_session.hpp"
#include "velmo_system/permission.hpp"

namespace velmo_system::mic_service {

using macos_mic::MicSession;
using macos_mic::MonitorState;
using mic::MicConfig;
using mic::MicShared;
using mic_engine::HqError;

enum class CmdKind : std::uint8_t {
    Start = 0,
    Stop = 1,
    SetInput = 2,
    SetMonitor = 3,
    SetQuality = 4,
    DevicesChanged = 5,
    OutputChanged = 6,
    Shutdown = 7,
};

struct Cmd {
    CmdKind kind = CmdKind::Start;
    std::optional<std::string> input;  // SetInput: a device UID; none: the system default
    bool on = false;                   // SetMonitor, SetQuality (true: High quality)

    static Cmd start() { return {CmdKind::Start, {}, false}; }
    static Cmd stop() { return {CmdKind::Stop, {}, false}; }
    static Cmd set_input(std::optional<std::string> uid) {
        return {CmdKind::SetInput, std::move(uid), false};
    }
    static Cmd set_monitor(bool on) { return {CmdKind::SetMonitor, {}, on}; }
    static Cmd set_quality(bool high) { return {CmdKind::SetQuality, {}, high}; }
    static Cmd devices_changed() { return {CmdKind::DevicesChanged, {}, false}; }
    static Cmd output_changed() { return {CmdKind::OutputChanged, {}, false}; }
    static Cmd shutdown() { return {CmdKind::Shutdown, {}, false}; }

    // What the command channel needs to know about a command.
    bool is_start() const noexcept { return kind == CmdKind::Start; }
    static Cmd closed() { return shutdown(); }
};

using CommandSender = command::Sender<Cmd>;

struct MicStatus {
    MonitorState monitor;
    std::optional<HqError> quality_note;
    std::optional<SessionInfo> session;
    std::optional<std::string> error;
    bool wanted = false;
    bool running = false;
    bool driver_missing = false;
    bool mic_denied = false;
    bool quality_wanted = false;
    bool quality_running = false;  // filled in by MicService::status
};

struct InputDevice {
    std::string uid;
    std::string name;
    std::uint32_t rate = 0;
    bool is_default = false;
};

// How the supervisor builds a session; tests wrap MicSession::build.
using SessionBuilder = std::function<velmo::Result<std::unique_ptr<MicSession>, Error>(
    const MicConfig& config, const std::shared_ptr<MicShared>& shared,
    std::optional<Notifier> notifier)>;

// The debounce window's clock; tests step their own.
using Clock = std::function<std::chrono::steady_clock::time_point()>;

// What the supervisor has done so far, for tests and diagnostics.
struct Progress {
    std::uint64_t commands = 0;        // commands received
    std::uint64_t windows_closed = 0;  // debounce windows closed and checked
    std::uint64_t builds = 0;          // build steps run
};

class MicService {
public:
    static constexpr auto kDebounce = std::chrono::milliseconds(250);

    // strength: the saved microphone strength (clamped to 0..1).
    MicService(MicConfig config, float strength, SessionBuilder builder = {}, Clock clock = {});
    ~MicService();  // Shutdown, then joins the supervisor
    MicService(const MicService&) = delete;
    MicService& operator=(const MicService&) = delete;

    MicStatus status() const;
    // Polls every 20 ms until running == want, or a build answering a Start
    // sent before this call has failed, or the time is up; the last copy.
    MicStatus wait_until(bool want, std::chrono::milliseconds timeout) const;
    void set_monitor(bool on);
    void set_input(std::optional<std::string> uid);

    const CommandSender& commands() const noexcept { return commands_; }
    const std::shared_ptr<MicShared>& shared() const noexcept { return shared_; }
    Progress progress() const;

    struct State;  // status and bookkeeping shared with the supervisor

private:
    CommandSender commands_;
    std::shared_ptr<MicShared> shared_;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

// 0 when both driver devices resolve, else 1.
std::uint8_t driver_state();
// The privacy preflight for the microphone.
Permission mic_permission();
// Real input devices, the default first, never the application's own.
std::vector<InputDevice> inputs();

}  // namespace velmo_system::mic_service
