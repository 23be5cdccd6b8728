// One running clean-microphone route.
//
// MicSession::build captures the chosen real microphone (capture_proc),
// hands mono 48 kHz samples to the processing thread "velmo-mic-dsp", and
// plays the cleaned audio into the driver's loopback device (render_proc),
// where call applications read it as "velmo Microphone". set_monitor also
// plays it to the default output when that is headphones (monitor_proc).
// In file mode (the self-test) a feeder thread plays given samples in real
// time in place of the microphone (mic_feeder.hpp).
// Destroying the session tears it down in reverse order: listeners, capture
// or feeder (and with it the processing thread), monitor, monitor
// listeners, the notifier, render.
//
// Threads: build, set_monitor and destruction run on one thread (the
// supervisor's); they call the hardware layer, allocate and join threads.
// Listener blocks run on their own serial queues and only call the notifier
// they were created with, which must be safe to call from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dispatch/dispatch.hpp"
#include "hal/hal.hpp"
#include "velmo/result.hpp"
#include "velmo_system/error.hpp"
#include "velmo_system/mic_feeder.hpp"
#include "velmo_system/mic_io.hpp"
#include "velmo_system/mic_pipeline.hpp"
#include "velmo_system/session.hpp"

namespace velmo_system::macos_mic {

using mic::MicConfig;
using mic::MicEngineKind;

inline constexpr const char* kBackend = "velmo Microphone (HAL driver)";
inline constexpr const char* kListenerQueue = "ca.durnix.velmo.mic";
inline constexpr std::uint32_t kRouteRate = 48000;
inline constexpr std::uint32_t kWantedBuffer = 256;
// Engine latency plus the render side's jitter target (256), in samples.
inline constexpr std::uint32_t kStandardPath = 1216;
inline constexpr std::uint32_t kHighQualityPath = 2176;

inline constexpr const char* kLoopbackBusy =
    "something else is already feeding velmo Microphone (is velmo running twice?)";
inline constexpr const char* kNoOutputDevice = "there is no output device";

// State of the headphone monitor.
struct MonitorState {
    enum class Kind : std::uint8_t { Off = 0, On = 1, NeedsHeadphones = 2, Failed = 3 };
    Kind kind = Kind::Off;
    std::string text;  // On, NeedsHeadphones: the output's name; Failed: the message

    static MonitorState off() { return {}; }
    static MonitorState on(std::string name) { return {Kind::On, std::move(name)}; }
    static MonitorState needs_headphones(std::string name) {
        return {Kind::NeedsHeadphones, std::move(name)};
    }
    static MonitorState failed(std::string message) { return {Kind::Failed, std::move(message)}; }
    friend bool operator==(const MonitorState&, const MonitorState&) = default;
};

// An IO procedure with its context; releasing it stops the device for it
// (when started), destroys the procedure, then frees the context.
template <class Context>
struct IoProc {
    hal::IoProcId id = nullptr;
    std::unique_ptr<Context> context;
    hal::ObjectId device = 0;
    bool started = false;

    IoProc() = default;
    IoProc(const IoProc&) = delete;
    IoProc& operator=(const IoProc&) = delete;
    ~IoProc() { teardown(); }
    void teardown() {
        if (started) (void)hal::device_stop(device, id);
        started = false;
        if (id != nullptr) (void)hal::device_destroy_io_proc_id(device, id);
        id = nullptr;
        context.reset();
    }
};

// A property listener on its own serial queue, calling the notifier it was
// made with. Removed when released.
class Listener {
public:
    // None when the hardware refuses it.
    static std::unique_ptr<Listener> create(hal::ObjectId object, hal::Selector selector,
                                            hal::Scope scope, Notifier notifier);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

private:
    Listener() = default;
    hal::ListenerBlock block_;
    dispatch::Queue queue_;
    hal::PropertyAddress address_;
    hal::ObjectId object_ = 0;
};
using Listeners = std::vector<std::unique_ptr<Listener>>;

// Asks for 256-frame buffers within the device's range; returns the size
// it then reports, 512 when unreadable.
std::uint32_t set_buffer(hal::ObjectId device);
// Input latency plus input safety offset, in frames; unreadable parts 0.
std::uint32_t device_latency(hal::ObjectId device);

// Total route latency in 48 kHz samples (input buffer scaled to 48 kHz,
// converter, engine and jitter target, render buffer). input_rate > 0.
std::uint64_t route_latency(std::uint32_t input_buffer, std::uint32_t input_rate,
                            std::size_t converter_latency, MicEngineKind kind,
                            std::uint32_t render_buffer);

class MicSession {
public:
    // Device mode (no samples): captures MicConfig::input. File mode:
    // feeds `samples` (mono, 48 kHz) in real time instead, with no privacy
    // check and no input device ("file (selftest)"); feeder_clock paces the
    // feeder (tests; none: the monotonic clock). notifier: called by the
    // session's listeners (none: no listeners). Fails with the first step's
    // error; nothing built stays behind. The reported latency counts the
    // input buffer only in device mode: the feeder's blocks wait for nothing.
    // The driver is taken to add no delay of its own, as it reports.
    static velmo::Result<std::unique_ptr<MicSession>, Error> build(
        const MicConfig& config, const std::shared_ptr<mic::MicShared>& shared,
        std::optional<Notifier> notifier, std::optional<std::vector<float>> samples = std::nullopt,
        std::shared_ptr<FeederClock> feeder_clock = nullptr);

    ~MicSession();
    MicSession(const MicSession&) = delete;
    MicSession& operator=(const MicSession&) = delete;

    // Opens (restarts) or closes the monitor on the current default output.
    MonitorState set_monitor(bool on);

    const SessionInfo& info() const noexcept { return info_; }
    hal::ObjectId input_device() const noexcept { return input_device_; }
    std::uint32_t input_rate() const noexcept { return input_rate_; }
    hal::ObjectId loopback_device() const noexcept { return loopback_device_; }
    std::uint64_t latency_samples() const noexcept { return latency_samples_; }
    MicEngineKind starting_kind() const noexcept { return kind_; }
    // File mode: host ticks at which the feeder delivered its first block
    // (0 before that); device mode: 0.
    std::uint64_t feeder_start_host_time() const noexcept {
        return feeder_ ? feeder_->start_host_time() : 0;
    }
    bool monitor_running() const noexcept { return monitor_ != nullptr; }
    std::size_t listener_count() const noexcept { return listeners_.size(); }
    std::size_t monitor_listener_count() const noexcept { return monitor_listeners_.size(); }
    // The rings between the threads, for meters and tests.
    const SpscRing& input_ring() const noexcept { return *input_ring_; }
    const SpscRing& render_ring() const noexcept { return *render_ring_; }
    // What the session's later listeners (the monitor's) call.
    void set_notifier(std::optional<Notifier> notifier) { notifier_ = std::move(notifier); }

private:
    MicSession() = default;
    void teardown();
    void close_monitor();
    velmo::Result<void, Error> start_render(const std::shared_ptr<mic::MicShared>& shared);
    velmo::Result<void, Error> start_capture(std::optional<RateConverter> converter,
                                             const std::shared_ptr<mic::MicShared>& shared);
    void start_feeder(std::vector<float> samples, const std::shared_ptr<mic::MicShared>& shared,
                      std::shared_ptr<FeederClock> clock);
    MonitorState start_monitor(hal::ObjectId output);
    void install_listeners(const Notifier& notifier);

    Listeners listeners_;
    Listeners monitor_listeners_;
    SessionInfo info_;
    hal::ObjectId input_device_ = 0;
    std::uint32_t input_rate_ = 0;
    hal::ObjectId loopback_device_ = 0;
    std::unique_ptr<mic::MicDsp> dsp_;  // until the capture context takes it
    std::shared_ptr<SpscRing> input_ring_;
    std::unique_ptr<IoProc<Capture>> capture_;
    std::unique_ptr<Feeder> feeder_;
    std::unique_ptr<IoProc<MonitorIo>> monitor_;
    std::unique_ptr<IoProc<Render>> render_;
    std::shared_ptr<SpscRing> render_ring_;
    std::shared_ptr<SpscRing> monitor_ring_;
    std::shared_ptr<std::atomic<bool>> monitor_on_;
    std::optional<Notifier> notifier_;
    std::uint32_t input_buffer_ = 0;
    std::uint32_t render_buffer_ = 0;
    std::uint64_t latency_samples_ = 0;
    MicEngineKind kind_ = MicEngineKind::Standard;
};

}  // namespace velmo_system::macos_mic
