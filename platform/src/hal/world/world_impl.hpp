// The simulated world's inner state, shared by the files that implement
// it (one per concern: devices, clocks and IO, taps, aggregates, the
// driver, processes, listeners, properties, recording; world.cpp holds the
// instance, reset and the shared-world sync). One recursive lock guards all
// of it; IO cycles run under that lock (on a clock thread or on the thread
// that steps the clock), which is what makes device_stop synchronous. IO
// procedures themselves are user code and must not call back into the
// layer except device_stop (the lock is recursive, so that works).
#pragma once

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hal/hal.hpp"
#include "hal/shared_world.hpp"
#include "hal/sim.hpp"
#include "hal/source.hpp"

namespace hal {

struct IoProcRecord {
    ObjectId device = 0;
    IoProc proc = nullptr;
    void* client = nullptr;
    bool running = false;
    rt::DurationHistogram durations;
};

}  // namespace hal

namespace hal::sim {

// The world's recursive lock, counting how deep the calling thread holds it:
// a clock thread can only be joined where its joiner holds the lock once
// (and can let go of it), never from inside a nested call.
class WorldMutex {
public:
    void lock() {
        mu_.lock();
        ++depth_;
    }
    bool try_lock() {
        if (!mu_.try_lock()) return false;
        ++depth_;
        return true;
    }
    void unlock() {
        --depth_;
        mu_.unlock();
    }
    static int depth() noexcept { return depth_; }

private:
    std::recursive_mutex mu_;
    static inline thread_local int depth_ = 0;
};

using Lock = std::unique_lock<WorldMutex>;
using SteadyClock = std::chrono::steady_clock;

inline constexpr std::uint32_t kMaxFrames = 8192;
inline constexpr std::uint64_t kManualStartNs = 1'000'000'000;  // nonzero, like a real uptime

// The manual clock as the host clock sees it (host_time reads it lock-free).
inline std::atomic<std::uint64_t> g_manual_ns{0};
inline std::uint64_t manual_clock() noexcept {
    return g_manual_ns.load(std::memory_order_acquire);
}

inline std::uint64_t steady_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch())
            .count());
}

struct Domain {
    std::string name;
    std::uint64_t start_ns = 0;
    std::thread thread;
    // A clock thread runs while the generation it started with is current;
    // stopping it moves the generation on, so a thread started again later
    // for the same clock is never mistaken for the old one.
    std::uint64_t generation = 0;
};

struct Device {
    ObjectId id = 0;
    DeviceSpec spec;
    std::string uid;
    std::string name;
    bool aggregate = false;
    bool alive = true;
    bool name_missing = false;
    bool running_elsewhere = false;
    double rate = 48000;
    // The clock's drift from `rate`: frames are timed at rate * (1 + ppm / 1e6).
    double clock_ppm = 0.0;
    // A rate the device reports but that no clock can run at (0, negative,
    // infinite, NaN), as broken hardware may: the clock keeps `rate`.
    std::optional<double> odd_rate;
    std::uint32_t buffer = 512;
    std::optional<std::uint32_t> data_source;
    std::vector<ObjectId> in_streams;
    std::vector<ObjectId> out_streams;
    std::shared_ptr<Domain> domain;
    // Frames since `epoch_ns` at the device's rate; the epoch moves when the
    // rate or buffer size changes so that cycle times stay continuous.
    std::uint64_t epoch_ns = 0;
    std::uint64_t epoch_frames = 0;
    std::uint64_t sample_time = 0;
    std::vector<std::unique_ptr<IoProcRecord>> procs;
    SourceState input;
    // own_bus: what our IO procedures wrote this cycle; agg_bus: what the
    // aggregate devices clocked here wrote this cycle. Like hardware, written
    // audio is presented one buffer later: `late` holds last cycle's writes
    // (heard now), `played` what was heard during the cycle before (what a
    // tap of our own process delivers now). The *_frames say how much of
    // each is valid, as the buffer size can change between cycles.
    std::vector<float> in_buf, out_buf, bus, own_bus, agg_bus, late, played;
    std::uint32_t late_frames = 0, played_frames = 0;
    bool recording = false;
    std::vector<float> recorded;
    std::uint64_t cycles = 0;
    IoStats stats;
    // Aggregate devices.
    ObjectId main_sub = 0;
    std::vector<ObjectId> subs;
    std::vector<ObjectId> taps;
    std::vector<std::vector<float>> agg_in, agg_out;
    std::vector<Buffer> agg_in_list, agg_out_list;
    bool is_private = false;
};

struct Player {
    ObjectId process = 0;
    std::int32_t pid = 0;
    PlayerSpec spec;
    SourceState source;
    std::vector<float> buf;
    // What it played during the previous cycle: a tap delivers that.
    std::vector<float> prev;
    std::uint32_t frames = 0, prev_frames = 0;
};

struct Tap {
    ObjectId id = 0;
    TapDescription desc;
    std::string uid;
    ObjectId stream = 0;
};

struct Listener {
    ObjectId object = 0;
    PropertyAddress address;
    dispatch::Queue queue;
    ListenerBlock block;
    // Held while the block runs; removal takes it to wait out a running call.
    std::recursive_mutex gate;
    std::atomic<bool> alive{true};
};

inline bool applies(const Fault& f, Operation op, Selector sel, ObjectId obj) {
    return (f.operation == Operation::Any || f.operation == op) &&
           (f.selector == 0 || f.selector == sel) && (f.object == 0 || f.object == obj);
}

struct World::Impl {
    WorldMutex mu;
    std::condition_variable_any cv;
    ClockMode mode = ClockMode::Manual;
    bool loaded = false;
    std::uint64_t manual_now = kManualStartNs;
    ObjectId next_id = 2;
    std::map<ObjectId, Device> devices;  // id order is the device list order
    std::map<std::string, std::shared_ptr<Domain>> domains;
    std::vector<std::shared_ptr<Domain>> all_domains;
    // Clock threads told to stop and not yet joined.
    std::vector<std::thread> retired;
    std::vector<Player> players;
    std::map<ObjectId, std::int32_t> processes;  // process object -> pid
    ObjectId own_process = 0;
    std::map<ObjectId, Tap> taps;
    std::map<ObjectId, ObjectId> stream_owner;  // stream -> device or tap
    std::vector<std::shared_ptr<Listener>> listeners;
    std::vector<std::shared_ptr<Listener>> graveyard;
    dispatch::Queue default_queue;
    std::vector<Fault> faults;
    ObjectId default_input = 0;
    ObjectId default_output = 0;
    bool capture_allowed = true;
    DriverState driver;
    std::string plugin_folder;  // empty: none
    // Where other processes reach the audio server (see sim.hpp); empty: none.
    std::string server_folder;
    std::atomic<bool> server_watched{false};  // server_folder is set
    // Driver loopback ring, indexed by the loopback's sample time.
    std::vector<float> loop_ring;
    static constexpr std::uint64_t kRingFrames = 1 << 16;
    static constexpr std::uint32_t kRingChannels = 2;
    std::uint64_t loop_written = 0;
    std::vector<float> tap_scratch;
    // Scripted actions by due time; the sequence keeps equal times in order.
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::function<void()>> timeline;
    std::uint64_t timeline_seq = 0;
    std::thread timeline_thread;
    bool timeline_stop = false;
    // How a default-device write through the property takes effect: at
    // once (0), later, or never (none).
    std::optional<std::chrono::nanoseconds> default_write_delay{std::chrono::nanoseconds(0)};
    std::thread shared_watcher;
    std::atomic<bool> watcher_stop{false};
    // Shared with other processes.
    std::unique_ptr<SharedWorld> shared;
    std::string shared_id;
    bool shared_synced = false;
    bool applying_shared = false;  // changes made now come from the shared state
    std::uint64_t shared_seen = 0;
    std::atomic<std::uint64_t> shared_seen_atomic{0};  // what the watcher compares against

    // ---- helpers (mu held) ----
    std::uint64_t now() const { return mode == ClockMode::Manual ? manual_now : steady_ns(); }
    void set_manual_now(std::uint64_t t) {
        manual_now = std::max(manual_now, t);
        g_manual_ns.store(manual_now, std::memory_order_release);
    }

    Device* device(ObjectId id) {
        auto it = devices.find(id);
        return it == devices.end() ? nullptr : &it->second;
    }
    Device* device_by_uid(const std::string& uid) {
        for (auto& [id, d] : devices)
            if (d.uid == uid) return &d;
        return nullptr;
    }
    Tap* tap_by_uid(const std::string& uid) {
        for (auto& [id, t] : taps)
            if (t.uid == uid) return &t;
        return nullptr;
    }

    Status fault(Operation op, Selector sel, ObjectId obj) {
        for (auto it = faults.begin(); it != faults.end(); ++it) {
            if (!applies(*it, op, sel, obj)) continue;
            Status s = it->status;
            if (it->count > 0 && --it->count == 0) faults.erase(it);
            return s;
        }
        return kNoError;
    }

    // Queues a call of every listener of `address` on `object`.
    void notify(ObjectId object, PropertyAddress address);
    const dispatch::Queue& default_queue_();

    bool output_type(const Device& d) const { return d.spec.output_channels > 0; }

    // The rate the device's frames really pass at, by the host clock.
    static long double clock_rate(const Device& d) {
        return static_cast<long double>(d.rate) *
               (1.0L + static_cast<long double>(d.clock_ppm) * 1e-6L);
    }
    std::uint64_t frame_ns(const Device& d, std::uint64_t frames) const {
        const long double dt =
            static_cast<long double>(frames - d.epoch_frames) * 1e9L / clock_rate(d);
        return d.epoch_ns + static_cast<std::uint64_t>(dt);
    }
    // When the next cycle runs: output devices when the period they fill
    // begins, input-only devices when the period they captured ends.
    std::uint64_t event_ns(const Device& d) const {
        return frame_ns(d, d.sample_time + (output_type(d) ? 0 : d.buffer));
    }
    bool clocked(const Device& d) const { return !d.aggregate && d.alive; }

    void rebase(Device& d) {
        // Keep the next cycle's time; count frames from there at the new rate.
        const std::uint64_t t = frame_ns(d, d.sample_time);
        d.epoch_ns = t;
        d.epoch_frames = d.sample_time;
    }

    std::shared_ptr<Domain> domain_for(const std::string& name, ObjectId id);
    void start_domain_thread(const std::shared_ptr<Domain>& dom);
    void run_domain(Domain* dom, std::uint64_t generation);
    void retire_if_idle(const std::shared_ptr<Domain>& dom);
    void join_retired(Lock& lk);
    Device* earliest(const Domain* dom);
    void run_cycle(Device& d);
    void run_aggregate(Device& a, Device& main, std::uint32_t n, const TimeStamp& ts);
    void call_proc(Device& d, IoProcRecord& rec, const TimeStamp& now, const BufferList* in,
                   const TimeStamp& in_time, BufferList* out, const TimeStamp& out_time);
    void mix_tap(const Tap& t, const Device& d, std::uint32_t n, float* out, std::uint32_t ch);
    bool tap_takes(const Tap& t, ObjectId process) const;
    bool tap_reads(const Tap& t) const;
    bool muted(ObjectId process) const;
    bool running_somewhere(const Device& d) const;
    void stop_threads(Lock& lk);
    bool run_one(std::uint64_t limit);
    void ensure_timeline_thread() {
        if (mode == ClockMode::Realtime && !timeline_thread.joinable())
            timeline_thread = std::thread([this] { run_timeline(); });
    }
    void run_timeline();
    void clear();
    void fix_defaults();
    ObjectId add_device(const DeviceSpec& spec);
    void remove_device(ObjectId id);
    void set_default(bool input, ObjectId id, bool from_shared = false);
    void sync_shared();
    void share_presence(const std::string& uid, bool present) {
        if (!shared || !shared_synced || applying_shared) return;
        shared_seen = shared->write_presence(uid, present);
        shared_seen_atomic = shared_seen;
    }
    void share_driver() {
        if (!shared || !shared_synced || applying_shared) return;
        shared_seen = shared->write_driver({driver.installed, driver.loaded, driver.version});
        shared_seen_atomic = shared_seen;
    }
    void driver_devices(bool present);
    void restart_server();
    void open_server(const std::string& folder);
    // Applies a restart that another process asked for through the server
    // folder.
    void poll_server();
    std::vector<ObjectId> device_list() const {
        std::vector<ObjectId> v;
        for (auto& [id, d] : devices)
            if (d.alive || d.aggregate) v.push_back(id);
        return v;
    }

    Status read(ObjectId obj, const PropertyAddress& a, std::uint32_t qsize, const void* q,
                std::vector<std::uint8_t>& bytes, bool& is_string, bool& null_string,
                std::string& str);
    Status write(ObjectId obj, const PropertyAddress& a, std::uint32_t size, const void* data);
};

struct WorldAccess {
    static World::Impl& impl() {
        World& w = World::get();
        World::Impl& i = *w.impl_;
        return i;
    }
    // Loads the world on first use when nobody scripted it, and takes in
    // what other processes of a shared world changed; returns with `lk`
    // holding the world lock.
    static World::Impl& ready(Lock& lk);
};

}  // namespace hal::sim
