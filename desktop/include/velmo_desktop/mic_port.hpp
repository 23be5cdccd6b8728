// What the application needs of the clean-microphone service and of the
// microphone device directory, as two narrow interfaces.
//
// `MicPort` has exactly the handle's operations: send a command (never
// blocks), copy the status record, wait for running (polls copies every
// 20 ms), the monitor and input shortcuts, and the few values of the
// service's shared block that the page reads or writes. `MicDirectory` holds
// the three free functions the application uses without a service: are the
// driver's two devices present, the microphone permission's preflight, and
// the list of real microphones.
//
// `make_mic_service` starts the system's microphone service (its
// supervisor thread lives as long as the returned port) and adapts it;
// `make_mic_directory` answers from the service's free functions.
//
// Threads: every method may be called from any thread but an audio thread;
// `wait_until` blocks its caller up to the time-out, the others return at
// once. Values are plain copies.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmo_system/permission.hpp"
#include "velmo_system/session.hpp"

namespace velmo_desktop::mic {

enum class MonitorKind : std::uint8_t { Off, On, NeedsHeadphones, Failed };

// On: the output it plays to; NeedsHeadphones: the default output's name;
// Failed: the message. Off carries nothing.
struct MonitorState {
    MonitorKind kind = MonitorKind::Off;
    std::string detail;
    bool operator==(const MonitorState&) const = default;
};

enum class HqErrorKind : std::uint8_t {
    Unavailable,
    NotInstalled,
    Damaged,
    LoadFailed,
    StartFailed,
    Stopped
};

// Why High quality is not running.
struct HqError {
    HqErrorKind kind = HqErrorKind::Unavailable;
    std::string text;  // LoadFailed and StartFailed only
    std::string display() const;
    const char* code() const;  // "not-built", "missing", ...
    bool operator==(const HqError&) const = default;
};

struct MicStatus {
    MonitorState monitor;
    std::optional<HqError> quality_note;
    std::optional<velmo_system::SessionInfo> session;
    std::optional<std::string> error;
    bool wanted = false;
    bool running = false;
    bool driver_missing = false;
    bool mic_denied = false;
    bool quality_wanted = false;
    bool quality_running = false;
};

struct InputDevice {
    std::string uid;
    std::string name;
    std::uint32_t rate = 0;
    bool is_default = false;
    bool operator==(const InputDevice&) const = default;
};

// A command on the service's channel.
struct Cmd {
    enum class Kind : std::uint8_t { Start, Stop, SetInput, SetMonitor, SetQuality };
    Kind kind = Kind::Start;
    std::optional<std::string> input;  // SetInput: none follows the system default
    bool flag = false;                 // SetMonitor: on; SetQuality: High quality

    static Cmd start() { return {Kind::Start, std::nullopt, false}; }
    static Cmd stop() { return {Kind::Stop, std::nullopt, false}; }
    static Cmd set_input(std::optional<std::string> uid) {
        return {Kind::SetInput, std::move(uid), false};
    }
    static Cmd set_monitor(bool on) { return {Kind::SetMonitor, std::nullopt, on}; }
    static Cmd set_quality(bool high) { return {Kind::SetQuality, std::nullopt, high}; }
};

// The shared block's values the status view reads.
struct MicMeters {
    float in_peak = 0.0f;
    float out_peak = 0.0f;
    std::uint64_t underruns = 0;
};

class MicPort {
public:
    virtual ~MicPort() = default;
    // False when the service is gone; callers ignore it.
    virtual bool send(const Cmd& cmd) = 0;
    virtual MicStatus status() const = 0;
    virtual MicStatus wait_until(bool running, std::chrono::milliseconds timeout) const = 0;
    // Stores the wish in the shared block, then sends SetMonitor.
    virtual void set_monitor(bool on) = 0;
    virtual void set_input(std::optional<std::string> uid) = 0;
    // The shared block: strength as the processing thread applies it.
    virtual void set_strength(float strength) = 0;
    virtual float strength() const = 0;
    virtual bool monitor_wanted() const = 0;
    virtual MicMeters meters() const = 0;
};

class MicDirectory {
public:
    virtual ~MicDirectory() = default;
    // 0 when both driver devices exist, else 1.
    virtual std::uint8_t driver_state() = 0;
    virtual velmo_system::Permission mic_permission() = 0;
    // Real microphones, the system default first.
    virtual std::vector<InputDevice> inputs() = 0;
};

// What the microphone service is built from.
struct MicStart {
    std::optional<std::string> input;                // UID or name; none: the default
    std::optional<std::vector<std::uint8_t>> model;  // none: the built-in Standard engine
    std::optional<std::filesystem::path> hq_path;    // the High-quality archive, when found
    bool high_quality = false;                       // the starting quality choice
    float strength = 1.0f;                           // clamped to 0..1 by the service
};

std::shared_ptr<MicPort> make_mic_service(MicStart start);
std::shared_ptr<MicDirectory> make_mic_directory();

}  // namespace velmo_desktop::mic
