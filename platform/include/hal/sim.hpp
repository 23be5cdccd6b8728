// Scripting the simulated audio world behind hal/hal.hpp, for tests, tools
// and benchmarks.
//
// The world is one per process (`World::get()`); every hal:: call acts on
// it. It holds devices (each on a clock domain), players (simulated
// processes that play a source on the default output device), process taps,
// aggregate devices and the virtual-microphone driver. Clocks run in one of
// two modes:
//   - realtime: one IO thread per clock domain sleeps to absolute deadlines
//     (rate and buffer size give the period) and runs the IO cycles;
//   - manual: no threads; `step`/`advance` run the cycles on the caller's
//     thread, in time order, deterministically.
// In both modes an output device's cycle is run when the period it fills
// begins and an input device's when the period it captured ends; devices of
// one clock domain share one sample clock.
//
//   auto& w = hal::sim::World::get();
//   w.reset({.mode = hal::sim::ClockMode::Manual, .world_id = {}});   // empty world
//   hal::sim::DeviceSpec spk;
//   spk.uid = "spk";
//   spk.name = "Speakers";
//   hal::ObjectId out = w.add_device(spk);
//   w.set_default_output(out);
//   hal::sim::PlayerSpec music;
//   music.source.kind = hal::sim::SourceKind::Sine;
//   w.add_player(music);
//   w.record(out, true);
//   w.step(10);                                     // ten periods of the default output
//   std::vector<float> heard = w.recorded(out);     // interleaved, 2 channels
//
// The driver's two devices share one clock; what the loopback device plays
// at a frame comes out of the microphone device at the same frame
// (`kDriverLatencyFrames` is 0), as the devices' reported latencies say.
//
// Device buffers add latency as on hardware:
//   - a process tap delivers, in each IO cycle of its clock, what was played
//     during the previous cycle (the players' mix, and our own sound as it
//     was heard when the tap takes our process): one IO buffer late;
//   - what IO procedures write to an output device, directly or through an
//     aggregate device, reaches its speakers (and its recording) one IO
//     buffer later, in the next cycle of that device.
// Players are the time reference: what they play is recorded at the
// speakers in the cycle it is played. The driver's loopback takes what is
// written to it at once, so the loopback-to-microphone delay stays exactly
// `kDriverLatencyFrames`. When the buffer size changes, the delayed buffer
// is cut or padded with silence to the new size.
//
// State that other processes of the same world must see (the default input
// and output by UID, the driver's state, and which devices have gone) lives
// in shared memory named by VELMO_SIM_WORLD when that variable is set (or
// `Config::world_id`). Each process builds its own
// world from the same scenario; on its first call it publishes its defaults
// when it is the first of that world, else it takes the shared ones. A
// change made by another process shows at the next call of the layer and,
// with realtime clocks, within about 10 ms by a watcher thread that fires
// the listeners.
//
// In manual mode the world also drives the host clock (host_time::now()),
// so host times agree with the simulated IO time stamps.
//
// Threads: all methods may be called from any thread except an IO procedure
// (listener blocks and scheduled actions may call them); they take the
// world's lock and may allocate. `reset` joins the clock threads, so it must
// not run on a listener queue. `step` and `advance` run IO procedures on the
// calling thread inside a RealtimeScope.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hal/hal.hpp"
#include "hal/rt.hpp"
#include "hal/types.hpp"
#include "velmo/result.hpp"

namespace hal::sim {

enum class ClockMode { Realtime, Manual };

struct Config {
    ClockMode mode = ClockMode::Manual;
    // Shared-memory world id; empty: VELMO_SIM_WORLD, or not shared.
    std::string world_id;
};

enum class SourceKind { Silence, Sine, Noise, Impulse, Wav };

// What a player plays or a microphone hears. Generated sources are mono,
// copied to every channel.
struct Source {
    SourceKind kind = SourceKind::Silence;
    double frequency_hz = 440.0;         // Sine
    float amplitude = 0.25f;             // Sine, Noise, Impulse
    std::uint32_t period_frames = 4800;  // Impulse: one impulse per period
    std::uint64_t seed = 1;              // Noise
    std::string path;                    // Wav (any file libsndfile reads), resampled by
                                         // nearest sample when its rate differs
    bool loop = true;                    // Wav
};

struct DeviceSpec {
    std::string uid;
    std::string name;
    double rate_hz = 48000.0;
    std::uint32_t input_channels = 0;   // 0: no input stream
    std::uint32_t output_channels = 2;  // 0: no output stream
    std::uint32_t buffer_frames = 512;
    std::uint32_t min_buffer_frames = 15;
    std::uint32_t max_buffer_frames = 4096;
    std::uint32_t input_latency = 0;
    std::uint32_t output_latency = 0;
    std::uint32_t input_safety_offset = 0;
    std::uint32_t output_safety_offset = 0;
    std::uint32_t transport = kTransportBuiltIn;
    std::optional<std::uint32_t> output_data_source;  // none: no 'ssrc' in the output scope
    std::string clock;  // clock domain name; empty: a clock of its own
    // How far the device's sample clock runs from its nominal rate, in
    // parts per million of the host clock (+100: 48004.8 frames a second at
    // 48 kHz). The nominal rate it reports does not change, as on hardware.
    // Devices on one named clock should give the same value.
    double clock_ppm = 0.0;
    Source input;  // what the microphone hears
};

struct PlayerSpec {
    std::string name;
    std::int32_t pid = 0;  // 0: a made-up pid
    Source source;
    float gain = 1.0f;
};

// Where a fault applies.
enum class Operation {
    GetSize,
    Get,
    Set,
    AddListener,
    CreateIoProc,
    Start,
    Stop,
    CreateTap,
    CreateAggregate,
    Any
};
struct Fault {
    Operation operation = Operation::Any;
    Selector selector = 0;  // 0: any selector (for property operations)
    ObjectId object = 0;    // 0: any object
    Status status = kUnspecifiedError;
    int count = -1;  // how many calls fail; -1: until cleared
};

struct DriverState {
    bool installed = false;
    bool loaded = false;
    std::string version;  // bundle version, e.g. "1.2.0"
};

inline constexpr const char* kDriverMicUid = "ca.durnix.velmo.mic";
inline constexpr const char* kDriverMicName = "velmo Microphone";
inline constexpr const char* kDriverLoopbackUid = "ca.durnix.velmo.loopback";
inline constexpr const char* kDriverLoopbackName = "velmo Loopback";
inline constexpr const char* kDriverBundleId = "ca.durnix.velmo.driver";
// None: the loopback's frame f is the microphone's frame f, whatever buffer
// sizes the two devices use (the loopback's cycle runs when its period
// begins and the microphone's when its period ends, so a frame is always
// written before it is read). Both devices report a latency and safety
// offset of 0, and a delay they did not report would make every latency
// figure read off them wrong.
inline constexpr std::uint32_t kDriverLatencyFrames = 0;

struct IoStats {
    std::uint64_t calls = 0;
    rt::DurationHistogram durations;
};

class World {
public:
    static World& get();

    // Empties the world: stops every clock thread, drops devices, players,
    // taps, listeners (without calling them) and faults, and starts over in
    // `config.mode`. IO procedure ids and object ids of before are invalid.
    void reset(const Config& config = {});
    // The world VELMO_SIM_SCENARIO names, else the default world (below).
    velmo::Result<void, std::string> load_from_environment(const Config& config = {});
    // Built-in speakers ("BuiltInSpeakerDevice", output, data source
    // internal speaker) and microphone ("BuiltInMicrophoneDevice", mono
    // input hearing silence), both 48 kHz and default, and one player
    // looping the bundled demo clip.
    velmo::Result<void, std::string> load_default(const Config& config = {});
    // A scenario file (JSON, see tools/sim-run/README.md). The file is
    // checked whole before the world changes; an error names the problem.
    velmo::Result<void, std::string> load_scenario(const std::string& path,
                                                   const Config& config = {});
    ClockMode mode() const;

    // ---- Devices ----
    ObjectId add_device(const DeviceSpec& spec);
    // The device stops being alive (listeners of 'livn' fire), then leaves the
    // device list; running IO procedures stop being called.
    void remove_device(ObjectId device);
    std::optional<ObjectId> find_device(const std::string& uid) const;
    void set_default_input(ObjectId device);   // 0: none
    void set_default_output(ObjectId device);  // 0: none
    // How writes of 'dIn '/'dOut' through set_property_data take effect:
    // at once (0, the default), after `delay`, or never (none) while the
    // write still answers kNoError.
    void set_default_write_delay(std::optional<std::chrono::nanoseconds> delay);
    // A rate no clock can run at (0, negative, infinite, NaN) is only
    // reported, as broken hardware may; the clock keeps its rate.
    void set_nominal_rate(ObjectId device, double rate_hz);
    // The clock of `device`, and of every device on its named clock (the
    // driver's two devices share one), runs `ppm` parts per million fast
    // (negative: slow) from the next cycle on. Not a finite number: ignored.
    void set_clock_ppm(ObjectId device, double ppm);
    void set_alive(ObjectId device, bool alive);
    void set_output_data_source(ObjectId device, std::uint32_t source);
    // Another client runs the device ('gone').
    void set_running_elsewhere(ObjectId device, bool running);
    void set_input_source(ObjectId device, const Source& source);
    // Name or UID reads give a status (or a null string with kNoError).
    void set_name_missing(ObjectId device, bool missing);

    // ---- Faults ----
    void inject_fault(const Fault& fault);
    void clear_faults();

    // ---- Processes ----
    // Returns the player's process object.
    ObjectId add_player(const PlayerSpec& spec);
    void remove_player(ObjectId process);
    // The process object of this process (what 'id2p' with getpid() gives).
    ObjectId own_process() const;
    // When false, taps deliver nothing and aggregate devices with taps call
    // no IO procedure: the silent refusal of a capture without permission.
    void set_capture_allowed(bool allowed);

    // ---- Driver ----
    // With a plug-in folder these also write (a bundle with
    // kDriverBundleId and `version`) or remove the folder's "velmo.driver".
    void driver_install(const std::string& version);
    void driver_uninstall();  // unloads too
    void driver_load();       // the two devices appear (needs installed)
    void driver_unload();     // the two devices go
    DriverState driver() const;
    // The audio server restarts and loads its plug-ins again. With a plug-in
    // folder, the driver counts as installed and its two devices exist
    // exactly when the folder holds a "velmo.driver" bundle whose
    // Contents/Info.plist names kDriverBundleId (the version is the
    // bundle's CFBundleVersion); without one, an installed driver loads.
    void restart_audio_server();
    // The folder the audio server loads driver plug-ins from; empty: none
    // (the driver then follows only the driver_* calls). `reset` takes it
    // from VELMO_SIM_HAL_FOLDER.
    void set_plugin_folder(const std::string& folder);
    std::string plugin_folder() const;
    // The folder through which other processes see and restart the audio
    // server, as the administrator script does with killall and pgrep (the
    // stand-ins in platform/tools): "coreaudiod.pid" holds the server's
    // process id, and a file "restart" left there by another process
    // restarts the server as restart_audio_server does, at the next call of
    // the layer and, when reset found the folder with realtime clocks, within
    // about 10 ms. Empty: none.
    // `reset` takes it from VELMO_SIM_AUDIO_SERVER.
    void set_audio_server_folder(const std::string& folder);
    std::string audio_server_folder() const;

    // ---- Clock ----
    // Manual mode: runs IO cycles (of every device, in time order) until the
    // default output device (or else the first device) has run `periods` more.
    void step(std::uint32_t periods);
    // Manual mode: runs until `device` has run `cycles` more IO cycles.
    void step_device(ObjectId device, std::uint32_t cycles);
    // Manual mode: advances the simulated host clock, running what falls due.
    void advance(std::chrono::nanoseconds duration);
    std::uint64_t now_ns() const;
    // Runs `action` once the world's clock has advanced by `from_now` (on a
    // timeline thread in realtime mode, inside step/advance in manual mode),
    // with the world's lock held: it may call World methods.
    void schedule(std::chrono::nanoseconds from_now, std::function<void()> action);

    // ---- Observation ----
    // Records what the device receives (output devices: what reaches the
    // speakers; the driver loopback: what is played into it).
    void record(ObjectId device, bool on);
    std::vector<float> recorded(ObjectId device) const;  // interleaved
    std::uint32_t channels(ObjectId device, Scope scope) const;
    void clear_recording(ObjectId device);
    // Totals of one device's IO cycles and of its procedures' durations.
    IoStats io_stats(ObjectId device) const;
    // Call durations of one IO procedure (empty for an unknown id).
    rt::DurationHistogram io_proc_durations(ObjectId device, IoProcId id) const;
    std::uint64_t cycles(ObjectId device) const;

private:
    velmo::Result<void, std::string> load_scenario_checked(const std::string& path,
                                                           const Config& config);
    World();
    ~World();
    struct Impl;
    Impl* impl_;
    friend struct WorldAccess;
};

}  // namespace hal::sim
