// The simulated world behind the hal:: calls. One recursive lock guards all
// of it; IO cycles run under that lock (on a clock thread or on the thread
// that steps the clock), which is what makes device_stop synchronous. IO
// procedures themselves are user code and must not call back into the
// layer except device_stop (the lock is recursive, so that works).
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "hal/hal.hpp"
#include "hal/shared_world.hpp"
#include "hal/sim.hpp"
#include "hal/source.hpp"
#include "host_time/host_time.hpp"
#include "velmo/realtime.hpp"

namespace hal {

// One registered IO procedure. Its address doubles as the IoProcId handed to the client, so a
// record has to stay at one heap address from creation to destruction.
struct IoProcRecord {
    ObjectId device = 0;
    IoProc proc = nullptr;
    void* client = nullptr;
    bool running = false;
    rt::DurationHistogram durations;
};

}  // namespace hal

namespace hal::sim {

namespace {

// The world's recursive lock, counting how deep the calling thread holds it:
// a clock thread can only be joined where its joiner holds the lock once
// (and can let go of it), never from inside a nested call.
class WorldMutex {
public:
    // The depth changes only while the mutex is held: after taking it and before giving it back.
    // It is static and thread-local, so it counts the holds of the calling thread. A condition
    // wait goes through unlock() and lock() and therefore keeps the count right.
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
    static thread_local int depth_;
};
thread_local int WorldMutex::depth_ = 0;

using Lock = std::unique_lock<WorldMutex>;
using SteadyClock = std::chrono::steady_clock;

// Upper limit for buffer sizes. The IO buffers of devices, players and aggregates are allocated
// for this many frames once, so a change of buffer size needs no new allocation and leaves their
// data pointers alone.
constexpr std::uint32_t kMaxFrames = 8192;
constexpr std::uint64_t kManualStartNs = 1'000'000'000;  // nonzero, like a real uptime

// The manual clock as the host clock sees it (host_time reads it lock-free).
std::atomic<std::uint64_t> g_manual_ns{0};
// Takes no lock, so host time can be read in manual mode from code that runs inside a cycle.
std::uint64_t manual_clock() noexcept {
    return g_manual_ns.load(std::memory_order_acquire);
}

// Counted from the steady clock's own epoch, so a value can be turned straight back into a
// SteadyClock::time_point for wait_until().
std::uint64_t steady_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch())
            .count());
}

// A clock that devices can share. Devices naming the same clock count their frames from the same
// start_ns, and in real time a single thread runs the cycles of them all.
struct Domain {
    std::string name;
    std::uint64_t start_ns = 0;
    std::thread thread;
    // A clock thread runs while the generation it started with is current;
    // stopping it moves the generation on, so a thread started again later
    // for the same clock is never mistaken for the old one.
    std::uint64_t generation = 0;
};

// Either a simulated device or an aggregate, told apart by `aggregate`. An aggregate has no cycles
// of its own making: its main sub-device runs it during its own cycle, using the agg_ buffers and
// the lists of sub-devices and taps.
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
    std::uint32_t buffer = 512;
    std::optional<std::uint32_t> data_source;
    std::vector<ObjectId> in_streams;
    std::vector<ObjectId> out_streams;
    std::shared_ptr<Domain> domain;
    // Frames since `epoch_ns` at the device's rate; the epoch moves when the
    // rate or buffer size changes so that cycle times stay continuous.
    std::uint64_t epoch_ns = 0;
    // The value of sample_time that falls on epoch_ns. It must not exceed sample_time, because
    // frame_ns() subtracts it in unsigned arithmetic.
    std::uint64_t epoch_frames = 0;
    // First frame of the next cycle. run_cycle() moves it on by one buffer as its last step, and
    // event_ns() derives the next due time from it.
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
    // The order counts: stream lists and IO buffers go through the sub-devices in this order and
    // then through the taps.
    std::vector<ObjectId> subs;
    std::vector<ObjectId> taps;
    std::vector<std::vector<float>> agg_in, agg_out;
    std::vector<Buffer> agg_in_list, agg_out_list;
    bool is_private = false;
};

// Another process that makes sound. It is rendered and heard on the default output device only,
// and it has a process object so that taps can name it.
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

// Does nothing alone: its samples reach a client through an aggregate device that lists its id.
// `stream` is a second object id, which stands for the tap in that aggregate's stream list.
struct Tap {
    ObjectId id = 0;
    TapDescription desc;
    std::string uid;
    ObjectId stream = 0;
};

// Held by shared pointer, because blocks queued by notify() may still refer to a listener after it
// has left the list.
struct Listener {
    ObjectId object = 0;
    PropertyAddress address;
    dispatch::Queue queue;
    ListenerBlock block;
    // Held while the block runs; removal takes it to wait out a running call.
    std::recursive_mutex gate;
    // Once false, blocks still waiting in a queue return without calling the client.
    std::atomic<bool> alive{true};
};

// Operation::Any, selector 0 and object 0 each match anything, so a fault with all three hits
// every operation that is checked.
bool applies(const Fault& f, Operation op, Selector sel, ObjectId obj) {
    return (f.operation == Operation::Any || f.operation == op) &&
           (f.selector == 0 || f.selector == sel) && (f.object == 0 || f.object == obj);
}

}  // namespace

// The state of the world, guarded by `mu`. The watcher thread reads `shared` and the atomics
// without that lock; this works because stop_threads() joins the watcher before clear() drops
// `shared`, and reset() starts a new one only after opening the next block.
struct World::Impl {
    WorldMutex mu;
    // Clock threads and the timeline thread sleep on this one variable. Code that changes a
    // device's timing, a clock or the timeline has to notify all of them, so that each works out
    // its next due time again.
    std::condition_variable_any cv;
    ClockMode mode = ClockMode::Manual;
    bool loaded = false;
    std::uint64_t manual_now = kManualStartNs;
    // Counts up, and ids are not reused until clear() restarts it. After a reset our own process
    // gets 2; a first device with input and output then gets 3, and its streams 4 and 5.
    ObjectId next_id = 2;
    std::map<ObjectId, Device> devices;  // id order is the device list order
    std::map<std::string, std::shared_ptr<Domain>> domains;
    // The same clocks as in `domains`, in order of creation. Both containers have to change
    // together, since run_one() and stop_threads() walk this one.
    std::vector<std::shared_ptr<Domain>> all_domains;
    // Clock threads told to stop and not yet joined.
    std::vector<std::thread> retired;
    std::vector<Player> players;
    std::map<ObjectId, std::int32_t> processes;  // process object -> pid
    ObjectId own_process = 0;
    std::map<ObjectId, Tap> taps;
    std::map<ObjectId, ObjectId> stream_owner;  // stream -> device or tap
    std::vector<std::shared_ptr<Listener>> listeners;
    // Listeners dropped by clear(), kept here until reset() can free them without the lock.
    std::vector<std::shared_ptr<Listener>> graveyard;
    dispatch::Queue default_queue;
    std::vector<Fault> faults;
    ObjectId default_input = 0;
    ObjectId default_output = 0;
    bool capture_allowed = true;
    DriverState driver;
    // Driver loopback ring, indexed by the loopback's sample time.
    std::vector<float> loop_ring;
    // 65536 frames, about 1.4 seconds at 48 kHz. A sample time finds its slot by modulo, so a
    // newer frame replaces the one exactly this many frames older.
    static constexpr std::uint64_t kRingFrames = 1 << 16;
    static constexpr std::uint32_t kRingChannels = 2;
    // One past the newest frame in the ring, in the loopback's sample time.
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
    // False until the first sync_shared(). Changes made here before that are not pushed to the
    // shared block.
    bool shared_synced = false;
    bool applying_shared = false;  // changes made now come from the shared state
    // The generation last read or written here; another value in the block means there is
    // something to read.
    std::uint64_t shared_seen = 0;
    std::atomic<std::uint64_t> shared_seen_atomic{0};  // what the watcher compares against

    // ---- helpers (mu held) ----
    std::uint64_t now() const { return mode == ClockMode::Manual ? manual_now : steady_ns(); }
    // Manual time does not run backwards: a target before manual_now leaves it unchanged. The
    // atomic copy has to follow each change, because host-time readers see only that one.
    void set_manual_now(std::uint64_t t) {
        manual_now = std::max(manual_now, t);
        g_manual_ns.store(manual_now, std::memory_order_release);
    }

    // A std::map leaves its nodes in place, so the pointer stays good while other devices come and
    // go, until this device itself is erased.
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

    // Gives the status of the first matching fault, in order of injection, and uses up one of its
    // shots. A count of 2 hits twice and is then erased; a count of 0 is never used up and keeps
    // hitting. The status is copied first because erasing invalidates the iterator.
    Status fault(Operation op, Selector sel, ObjectId obj) {
        for (auto it = faults.begin(); it != faults.end(); ++it) {
            if (!applies(*it, op, sel, obj)) continue;
            Status s = it->status;
            if (it->count > 0 && --it->count == 0) faults.erase(it);
            return s;
        }
        return kNoError;
    }

    // Queues one block per matching listener and returns, so it can be called with the world lock
    // held. The block owns a reference to the listener and checks `alive` under the gate when it
    // finally runs, as the listener may have been removed in between.
    void notify(ObjectId object, PropertyAddress address) {
        for (auto& l : listeners) {
            if (l->object != object || !(l->address == address)) continue;
            std::shared_ptr<Listener> rec = l;
            const dispatch::Queue& q = rec->queue ? rec->queue : default_queue_();
            q.async([rec, address] {
                std::lock_guard g(rec->gate);
                if (rec->alive) rec->block(1, &address);
            });
        }
    }
    const dispatch::Queue& default_queue_() {
        if (!default_queue) default_queue = dispatch::Queue::create("hal.notifications");
        return default_queue;
    }

    bool output_type(const Device& d) const { return d.spec.output_channels > 0; }

    // Computed from the epoch each time instead of adding up periods, so rounding does not build
    // up. With the epoch at 1 s and frame 0, frame 512 at 48000 Hz falls on 1,010,666,666 ns.
    // `frames` must not be below epoch_frames.
    std::uint64_t frame_ns(const Device& d, std::uint64_t frames) const {
        const long double dt = static_cast<long double>(frames - d.epoch_frames) * 1e9L / d.rate;
        return d.epoch_ns + static_cast<std::uint64_t>(dt);
    }
    // When the next cycle runs: output devices when the period they fill
    // begins, input-only devices when the period they captured ends.
    std::uint64_t event_ns(const Device& d) const {
        return frame_ns(d, d.sample_time + (output_type(d) ? 0 : d.buffer));
    }
    // Aggregates are left out because their main sub-device runs them, and a dead device stops
    // ticking.
    bool clocked(const Device& d) const { return !d.aggregate && d.alive; }

    // Call this before changing the rate, since frame_ns() still needs the old one. Switching from
    // 48000 to 96000 Hz at frame 4800, 100 ms after the epoch, keeps the next cycle at 100 ms; a
    // 512-frame buffer then lasts 5.33 ms from there.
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
    // Started with the first action that needs it. In manual mode no thread is wanted, since
    // run_one() carries out the actions.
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
    // Skipped while shared state is being applied, or the world would write back what it has just
    // read. Keeping the generation of our own write stops sync_shared() from taking it for news.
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
    // A dead plain device drops out of the list, while an aggregate stays listed until it is
    // destroyed, even after the loss of a sub-device has killed it.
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

// ---------------------------------------------------------------------------
// Domains and cycles

std::shared_ptr<Domain> World::Impl::domain_for(const std::string& name, ObjectId id) {
    // An unnamed clock gets a key from the device id, such as "device-7", so that device has a
    // clock of its own. retire_if_idle() recognizes such clocks by the same prefix.
    std::string key = name.empty() ? "device-" + std::to_string(id) : name;
    auto it = domains.find(key);
    if (it != domains.end()) {
        // A named clock whose devices had all gone starts ticking again.
        if (mode == ClockMode::Realtime && !it->second->thread.joinable())
            start_domain_thread(it->second);
        return it->second;
    }
    auto dom = std::make_shared<Domain>();
    dom->name = key;
    // Frame 0 for the devices that name this clock. A named clock keeps this value while it has no
    // devices, so its frame count goes on as if it had never stopped.
    dom->start_ns = now();
    domains[key] = dom;
    all_domains.push_back(dom);
    if (mode == ClockMode::Realtime) start_domain_thread(dom);
    return dom;
}

// The caller holds the world lock, so the new thread waits in run_domain() until the caller lets
// go. The generation is captured by value now: if the clock is retired before the thread gets the
// lock, the thread ends at its first check.
void World::Impl::start_domain_thread(const std::shared_ptr<Domain>& dom) {
    // The thread keeps its domain alive: a retired one may still be on its
    // way out after the world has dropped the domain.
    dom->thread = std::thread(
        [this, dom, generation = dom->generation] { run_domain(dom.get(), generation); });
    // Named here rather than by the thread, so the name shows as soon as the
    // device that brought the clock is there.
    pthread_setname_np(dom->thread.native_handle(), "hal-io");
}

// A clock with no device left stops its thread; a clock of one device only
// (no name) is forgotten, since device ids never come back.
void World::Impl::retire_if_idle(const std::shared_ptr<Domain>& dom) {
    // Call this after the device has been erased, or the device would count as a remaining user of
    // its clock. Aggregates are not counted, since they follow the clock without driving it.
    if (!dom) return;
    for (auto& [id, d] : devices)
        if (!d.aggregate && d.domain == dom) return;
    ++dom->generation;
    // The thread cannot be joined here, because it needs the lock we hold to see the new
    // generation. join_retired() or stop_threads() does that later.
    if (dom->thread.joinable()) retired.push_back(std::move(dom->thread));
    cv.notify_all();
    if (dom->name.rfind("device-", 0) == 0) {
        domains.erase(dom->name);
        all_domains.erase(std::remove(all_domains.begin(), all_domains.end(), dom),
                          all_domains.end());
    }
}

// Joins retired clock threads when this thread holds the world lock once,
// through `lk`: a stopping thread needs the lock to see that it should end,
// so a nested holder leaves the join to the outermost call (or to reset).
void World::Impl::join_retired(Lock& lk) {
    if (retired.empty() || !lk.owns_lock() || WorldMutex::depth() != 1) return;
    // Taken into a local list before unlocking, so no other thread can join the same handles. The
    // lock is released in between: device pointers found before this call may be stale after it.
    std::vector<std::thread> done = std::move(retired);
    retired.clear();
    lk.unlock();
    for (auto& t : done) {
        if (t.get_id() == std::this_thread::get_id())
            t.detach();  // it ends on its own once it returns to its loop
        else
            t.join();
    }
    lk.lock();
}

// Gives null when no live device uses the clock. Among equal times and equal kinds the lowest id
// wins, as the map is walked in id order and only a strictly earlier time replaces the choice.
// Example: a loopback about to play frame 512 and a microphone whose 512-frame buffer ends there
// are due together, and the loopback goes first.
Device* World::Impl::earliest(const Domain* dom) {
    Device* best = nullptr;
    std::uint64_t best_t = 0;
    for (auto& [id, d] : devices) {
        if (d.domain.get() != dom || !clocked(d)) continue;
        std::uint64_t t = event_ns(d);
        // Ties: outputs first, so a loopback has played a period before a
        // device on the same clock captures it.
        if (!best || t < best_t || (t == best_t && output_type(d) && !output_type(*best))) {
            best = &d;
            best_t = t;
        }
    }
    return best;
}

// Body of a clock thread: find the device due next, sleep until its time, run one cycle and start
// over. The device is looked up again on each pass, because waiting and yielding both release the
// lock and the device may be gone afterwards.
void World::Impl::run_domain(Domain* dom, std::uint64_t generation) {
    Lock lk(mu);
    while (dom->generation == generation) {
        Device* next = earliest(dom);
        if (!next) {
            // No live device on this clock: sleep until something changes, such as a device being
            // added or revived, or the clock being retired.
            cv.wait(lk);
            continue;
        }
        const std::uint64_t t = event_ns(*next);
        if (steady_ns() < t) {
            cv.wait_until(lk, SteadyClock::time_point(std::chrono::nanoseconds(t)));
            continue;  // something may have changed while we slept
        }
        // The next due time comes from the frame count and not from the current time, so a late
        // thread runs the missed cycles back to back until it has caught up.
        run_cycle(*next);
        // Let other threads in between cycles when we run behind.
        lk.unlock();
        std::this_thread::yield();
        lk.lock();
    }
}

void World::Impl::call_proc(Device& d, IoProcRecord& rec, const TimeStamp& now,
                            const BufferList* in, const TimeStamp& in_time, BufferList* out,
                            const TimeStamp& out_time) {
    // Timed with the steady clock even in manual mode, where world time stands still during the
    // call.
    const std::uint64_t t0 = steady_ns();
    {
        // The inner block ends the scope right after the client's procedure, which leaves the
        // bookkeeping below outside it.
        velmo::rt::RealtimeScope realtime;
        rec.proc(d.id, &now, in, &in_time, out, &out_time, rec.client);
    }
    const std::uint64_t dt = steady_ns() - t0;
    // The time counts twice: for this procedure and for the device it is registered on. For an
    // aggregate that is the aggregate itself, not its main sub-device.
    rec.durations.add(dt);
    d.stats.durations.add(dt);
    ++d.stats.calls;
}

// The process list excludes for a global tap and includes for any other. With 5 listed, a global
// tap takes process 6 but not 5, and the other kind takes 5 but not 6.
bool World::Impl::tap_takes(const Tap& t, ObjectId process) const {
    bool listed = std::find(t.desc.processes.begin(), t.desc.processes.end(), process) !=
                  t.desc.processes.end();
    return t.desc.is_global ? !listed : listed;
}

// A tap counts as read while an aggregate that lists it has at least one running IO procedure. The
// tap existing, or the aggregate existing, is not enough.
bool World::Impl::tap_reads(const Tap& t) const {
    for (auto& [id, d] : devices) {
        if (!d.aggregate || std::find(d.taps.begin(), d.taps.end(), t.id) == d.taps.end()) continue;
        for (auto& p : d.procs)
            if (p->running) return true;
    }
    return false;
}

// One tap is enough to silence a process. This affects the device's bus alone; mix_tap() does not
// ask, so the tap still gets the sound it has muted.
bool World::Impl::muted(ObjectId process) const {
    for (auto& [id, t] : taps) {
        if (!tap_takes(t, process)) continue;
        if (t.desc.mute_behavior == TapMuteBehavior::Muted) return true;
        if (t.desc.mute_behavior == TapMuteBehavior::MutedWhenTapped && tap_reads(t)) return true;
    }
    return false;
}

// Fills `n` interleaved frames of `ch` channels for one tap. The buffer is cleared first, so an
// early return or a short previous cycle leaves silence. `d` must have output channels, as the
// index of the last one is computed by subtraction; an aggregate's main sub-device is checked for
// that at creation.
void World::Impl::mix_tap(const Tap& t, const Device& d, std::uint32_t n, float* out,
                          std::uint32_t ch) {
    std::fill(out, out + std::size_t(n) * ch, 0.0f);
    if (!capture_allowed) return;
    // A tap hands over what was played during the previous cycle of its
    // clock, one buffer late like a hardware tap.
    for (auto& p : players) {
        if (d.id != default_output || !tap_takes(t, p.process)) continue;
        // The buffer size may have changed since the last cycle. Going from 256 to 512 frames,
        // just 256 are valid, and the second half stays silent.
        const std::uint32_t m = std::min(n, p.prev_frames);
        for (std::uint32_t i = 0; i < m; ++i)
            for (std::uint32_t c = 0; c < ch; ++c) out[i * ch + c] += p.prev[i] * p.spec.gain;
    }
    if (tap_takes(t, own_process)) {
        // Our own sound as it was heard during the previous cycle (what a
        // real tap that does not exclude us feeds back).
        const std::uint32_t och = d.spec.output_channels;
        const std::uint32_t m = std::min(n, d.played_frames);
        for (std::uint32_t i = 0; i < m; ++i)
            for (std::uint32_t c = 0; c < ch; ++c)
                out[i * ch + c] += d.played[i * och + std::min(c, och - 1)];
    }
}

// True for use by another program, by a running procedure on the device itself, or by a running
// procedure on an aggregate that contains it.
bool World::Impl::running_somewhere(const Device& d) const {
    if (d.running_elsewhere) return true;
    for (auto& p : d.procs)
        if (p->running) return true;
    for (auto& [id, a] : devices) {
        if (!a.aggregate || std::find(a.subs.begin(), a.subs.end(), d.id) == a.subs.end()) continue;
        for (auto& p : a.procs)
            if (p->running) return true;
    }
    return false;
}

// Runs one cycle of aggregate `a` from within the cycle of its main sub-device, after in_buf of
// that device has been filled. Input buffers are laid out as sub-device streams first and taps
// after them. That order has to match create_aggregate_device(), which sized the buffers, and the
// stream list in read(), which tells clients what each index is.
void World::Impl::run_aggregate(Device& a, Device& main, std::uint32_t n, const TimeStamp& ts) {
    bool any = false;
    for (auto& p : a.procs) any = any || p->running;
    if (!any) return;
    // Without permission the capture is refused silently: no IO at all.
    if (!a.taps.empty() && !capture_allowed) return;
    std::size_t bi = 0;
    for (ObjectId sub : a.subs) {
        Device* s = device(sub);
        if (!s) continue;
        for (std::size_t k = 0; k < s->in_streams.size(); ++k, ++bi) {
            auto& buf = a.agg_in[bi];
            const std::uint32_t ch = s->spec.input_channels;
            // Only the main sub-device is in the middle of a cycle, so it alone has fresh input;
            // streams of the others deliver silence but keep their place.
            if (s == &main)
                std::copy(main.in_buf.begin(), main.in_buf.begin() + std::size_t(n) * ch,
                          buf.begin());
            else
                std::fill(buf.begin(), buf.begin() + std::size_t(n) * ch, 0.0f);
            a.agg_in_list[bi] = Buffer{ch, n * ch * 4, buf.data()};
        }
    }
    for (ObjectId tid : a.taps) {
        auto it = taps.find(tid);
        // A tap destroyed in the meantime still fills its slot, as stereo silence, so the buffers
        // after it do not shift.
        const std::uint32_t ch = it != taps.end() && it->second.desc.is_mono ? 1 : 2;
        auto& buf = a.agg_in[bi];
        if (it != taps.end())
            mix_tap(it->second, main, n, buf.data(), ch);
        else
            std::fill(buf.begin(), buf.begin() + std::size_t(n) * ch, 0.0f);
        a.agg_in_list[bi] = Buffer{ch, n * ch * 4, buf.data()};
        ++bi;
    }
    // SIZE_MAX stands for "no output stream of the main sub-device found" and is tested before
    // mixing.
    std::size_t main_out = SIZE_MAX;
    std::size_t bo = 0;
    for (ObjectId sub : a.subs) {
        Device* s = device(sub);
        if (!s) continue;
        for (std::size_t k = 0; k < s->out_streams.size(); ++k, ++bo) {
            if (s == &main && main_out == SIZE_MAX) main_out = bo;
            // Sizes are in bytes: 512 frames of 2 float channels make 4096.
            a.agg_out_list[bo] = Buffer{s->spec.output_channels, n * s->spec.output_channels * 4,
                                        a.agg_out[bo].data()};
        }
    }
    BufferList in{static_cast<std::uint32_t>(bi), a.agg_in_list.data()};
    BufferList out{static_cast<std::uint32_t>(bo), a.agg_out_list.data()};
    const std::uint32_t och = main.spec.output_channels;
    // Each procedure starts from silent buffers, so what one wrote neither shows up in the next
    // one's buffer nor gets mixed twice. The main sub-device's stream is then added to its
    // agg_bus, which run_cycle() puts into the output.
    for (auto& p : a.procs) {
        if (!p->running) continue;
        for (std::size_t k = 0; k < bo; ++k)
            std::fill(a.agg_out[k].begin(), a.agg_out[k].begin() + a.agg_out_list[k].byte_size / 4,
                      0.0f);
        call_proc(a, *p, ts, &in, ts, &out, ts);
        if (main_out != SIZE_MAX)
            for (std::size_t i = 0; i < std::size_t(n) * och; ++i)
                main.agg_bus[i] += a.agg_out[main_out][i];
    }
    ++a.cycles;
    a.sample_time += n;
}

// One cycle, in an order the steps rely on: fill the input, advance the players, call the device's
// own procedures, run the aggregates, build the bus, hand the writes on to the next cycle, move
// sample_time. On an ordinary output, a block written in cycle k is heard in k+1 and reaches a tap
// in k+2. A player's block is heard in the cycle that renders it and reaches a tap one cycle
// later.
void World::Impl::run_cycle(Device& d) {
    const std::uint32_t n = d.buffer;
    const std::uint64_t s = d.sample_time;
    const std::uint32_t ich = d.spec.input_channels;
    const std::uint32_t och = d.spec.output_channels;

    TimeStamp ts;
    ts.sample_time = static_cast<double>(s);
    // For an output device this equals the start of the buffer. An input-only device runs when its
    // buffer is full, so at 512 frames and 48000 Hz this lies 10.67 ms after in_time.
    ts.host_time = event_ns(d);
    ts.flags = kTimeStampSampleTimeValid | kTimeStampHostTimeValid | kTimeStampRateScalarValid;
    TimeStamp in_time = ts;
    in_time.host_time = frame_ns(d, s);
    TimeStamp out_time = ts;
    // When the first frame written now reaches the output: latency and safety offset together,
    // converted to time. 480 frames at 48000 Hz add 10 ms.
    out_time.host_time =
        frame_ns(d, s) +
        static_cast<std::uint64_t>(double(d.spec.output_latency + d.spec.output_safety_offset) *
                                   1e9 / d.rate);

    if (ich) {
        if (d.uid == kDriverMicUid) {
            // The driver's microphone hears the loopback kDriverLatencyFrames later.
            for (std::uint32_t i = 0; i < n; ++i) {
                const std::uint64_t f = s + i;
                // The wanted frame must not lie before frame 0, must have been written already and
                // must not have been overwritten. With loop_written at 70000 the oldest frame
                // still held is 4464, as 70000 - 4464 is exactly 65536.
                const bool have = f >= kDriverLatencyFrames &&
                                  f - kDriverLatencyFrames < loop_written &&
                                  loop_written - (f - kDriverLatencyFrames) <= kRingFrames;
                // Before the latency has passed this subtraction wraps around; the modulo still
                // gives a valid slot, and `have` keeps its content from being used.
                const std::uint64_t src = (f - kDriverLatencyFrames) % kRingFrames;
                for (std::uint32_t c = 0; c < ich; ++c)
                    d.in_buf[i * ich + c] =
                        have ? loop_ring[src * kRingChannels + std::min(c, kRingChannels - 1)]
                             : 0.0f;
            }
        } else {
            d.input.render(d.own_bus.data(), n, d.rate);  // own_bus as mono scratch
            for (std::uint32_t i = 0; i < n; ++i)
                for (std::uint32_t c = 0; c < ich; ++c) d.in_buf[i * ich + c] = d.own_bus[i];
        }
    }

    const bool plays = och && d.id == default_output;
    // Players advance with the default output and nowhere else. The swap turns the last block into
    // `prev` for the taps without copying, so it has to come before render() overwrites `buf`, and
    // `frames` has to be saved before it is replaced.
    if (plays)
        for (auto& p : players) {
            std::swap(p.prev, p.buf);
            p.prev_frames = p.frames;
            p.frames = n;
            p.source.render(p.buf.data(), n, d.rate);
        }

    Buffer inb{ich, n * ich * 4, d.in_buf.data()};
    // A direction without channels is presented as a list of zero buffers, not as a null list.
    BufferList in{ich ? 1u : 0u, &inb};
    Buffer outb{och, n * och * 4, d.out_buf.data()};
    BufferList out{och ? 1u : 0u, &outb};
    // Cleared after the input stage, which used own_bus as scratch space.
    if (och) std::fill(d.own_bus.begin(), d.own_bus.begin() + std::size_t(n) * och, 0.0f);
    for (auto& p : d.procs) {
        if (!p->running) continue;
        // A silent buffer for each procedure, so one that writes nothing adds nothing to the sum.
        if (och) std::fill(d.out_buf.begin(), d.out_buf.begin() + std::size_t(n) * och, 0.0f);
        call_proc(d, *p, ts, &in, in_time, &out, out_time);
        for (std::size_t i = 0; i < std::size_t(n) * och; ++i) d.own_bus[i] += d.out_buf[i];
    }

    if (och) {
        // Aggregate devices clocked by this one; their output plays here.
        std::fill(d.agg_bus.begin(), d.agg_bus.begin() + std::size_t(n) * och, 0.0f);
        // After the device's own procedures and after in_buf is filled, since an aggregate reads
        // that input. Each one adds to agg_bus, cleared just above.
        for (auto& [id, a] : devices)
            if (a.aggregate && a.main_sub == d.id) run_aggregate(a, d, n, ts);

        std::fill(d.bus.begin(), d.bus.begin() + std::size_t(n) * och, 0.0f);
        // Players are mono, so each sample goes to every channel of the bus, scaled by the
        // player's gain. A muted player is left out here, yet it was rendered above, so its
        // position moves on and taps still receive it.
        if (plays)
            for (auto& p : players) {
                if (muted(p.process)) continue;
                for (std::uint32_t i = 0; i < n; ++i)
                    for (std::uint32_t c = 0; c < och; ++c)
                        d.bus[i * och + c] += p.buf[i] * p.spec.gain;
            }
        // The driver's loopback has no presentation delay of its own (its
        // latency is the driver's); everything else plays one buffer late.
        const bool virtual_out = d.uid == kDriverLoopbackUid;
        // Muting takes our own sound off the bus only. The hand-over of `late` and `played` below
        // happens anyway, so a tap that mutes us still receives what we wrote.
        if (!muted(own_process)) {
            if (virtual_out) {
                for (std::size_t i = 0; i < std::size_t(n) * och; ++i)
                    d.bus[i] += d.own_bus[i] + d.agg_bus[i];
            } else {
                // `late` holds as many valid frames as the last cycle had. If the buffer has grown
                // since, the rest of this period stays silent instead of replaying old samples.
                const std::size_t m = std::size_t(std::min(n, d.late_frames)) * och;
                for (std::size_t i = 0; i < m; ++i) d.bus[i] += d.late[i];
            }
        }
        // What was heard now is what a tap of our own sound delivers next
        // cycle; what was written now is heard next cycle.
        std::swap(d.played, d.late);
        // Must be read before late_frames is replaced below: after the swap, `played` holds the
        // block that late_frames still describes.
        d.played_frames = virtual_out ? n : d.late_frames;
        // The loopback played this cycle's writes at once, so `played` takes those instead of the
        // block that was swapped in.
        if (virtual_out) {
            for (std::size_t i = 0; i < std::size_t(n) * och; ++i)
                d.played[i] = d.own_bus[i] + d.agg_bus[i];
        }
        for (std::size_t i = 0; i < std::size_t(n) * och; ++i)
            d.late[i] = d.own_bus[i] + d.agg_bus[i];
        d.late_frames = n;
        // Stores the finished bus, players included, as stereo; a mono bus feeds both ring
        // channels. Moving loop_written on afterwards makes these frames available to the driver's
        // microphone.
        if (d.uid == kDriverLoopbackUid) {
            for (std::uint32_t i = 0; i < n; ++i) {
                const std::uint64_t dst = (s + i) % kRingFrames;
                for (std::uint32_t c = 0; c < kRingChannels; ++c)
                    loop_ring[dst * kRingChannels + c] = d.bus[i * och + std::min(c, och - 1)];
            }
            loop_written = s + n;
        }
        // An output device records the bus, which is what was heard, so muted sound is missing
        // from it. An input-only device records what it captured.
        if (d.recording)
            d.recorded.insert(d.recorded.end(), d.bus.begin(),
                              d.bus.begin() + std::size_t(n) * och);
    } else if (d.recording && ich) {
        d.recorded.insert(d.recorded.end(), d.in_buf.begin(),
                          d.in_buf.begin() + std::size_t(n) * ich);
    }
    // Last, because the timestamps, ring slots and input above are based on the first frame of
    // this cycle.
    d.sample_time += n;
    ++d.cycles;
}

// ---------------------------------------------------------------------------
// World state

void World::Impl::stop_threads(Lock& lk) {
    // Gathers the thread handles under the lock and joins them with the lock released, since the
    // threads need it to notice that they should end. The caller must hold the lock exactly once,
    // through `lk`, and must not be one of these threads, as a thread cannot join itself.
    std::vector<std::thread> clocks = std::move(retired);
    retired.clear();
    for (auto& dom : all_domains) {
        ++dom->generation;
        if (dom->thread.joinable()) clocks.push_back(std::move(dom->thread));
    }
    timeline_stop = true;
    cv.notify_all();
    std::thread tl = std::move(timeline_thread);
    watcher_stop = true;
    std::thread sw = std::move(shared_watcher);
    lk.unlock();
    for (auto& t : clocks) t.join();
    if (tl.joinable()) tl.join();
    if (sw.joinable()) sw.join();
    lk.lock();
    // Lowered only after the joins; a thread that had not yet looked would otherwise miss the
    // request to stop.
    timeline_stop = false;
    watcher_stop = false;
}

// Brings the world back to its starting state. The threads must have been stopped before: clock
// threads work on the devices erased here, and the watcher reads `shared`. Ids start over, so an
// id kept from before may name another object afterwards.
void World::Impl::clear() {
    for (auto& l : listeners) l->alive = false;
    // Released by the caller after it drops the lock: a record may hold the
    // last handle to a queue, and releasing that waits for its blocks.
    graveyard = std::move(listeners);
    listeners.clear();
    devices.clear();
    domains.clear();
    all_domains.clear();
    players.clear();
    processes.clear();
    taps.clear();
    stream_owner.clear();
    faults.clear();
    timeline.clear();
    default_write_delay = std::chrono::nanoseconds(0);
    default_input = default_output = 0;
    capture_allowed = true;
    driver = {};
    loop_written = 0;
    std::fill(loop_ring.begin(), loop_ring.end(), 0.0f);
    next_id = 2;
    manual_now = kManualStartNs;
    // Our own process is an object like the players, so taps can include, exclude or mute it. It
    // takes the first id after each reset.
    own_process = next_id++;
    processes[own_process] = static_cast<std::int32_t>(getpid());
    shared.reset();
    shared_synced = false;
    shared_seen = 0;
}

// Creates a device whose first cycle is due now, or one buffer later if it has input only. The
// reference `d` stays valid through the calls below because map nodes do not move.
ObjectId World::Impl::add_device(const DeviceSpec& spec) {
    const ObjectId id = next_id++;
    Device& d = devices[id];
    d.id = id;
    d.spec = spec;
    // The range is reported as given (a device may report a minimum above
    // its maximum); what it accepts is [min, max(min, max)], within the
    // buffers this layer keeps.
    d.spec.min_buffer_frames = std::clamp<std::uint32_t>(spec.min_buffer_frames, 1, kMaxFrames);
    d.spec.max_buffer_frames = std::clamp<std::uint32_t>(spec.max_buffer_frames, 1, kMaxFrames);
    d.uid = spec.uid;
    d.name = spec.name;
    // A rate of zero, below zero, infinite or NaN falls back to 48000, since frame times are found
    // by dividing by it.
    d.rate = spec.rate_hz > 0 && std::isfinite(spec.rate_hz) ? spec.rate_hz : 48000;
    // A wish outside the range moves to the nearest limit: 512 in a range of 1024 to 4096 becomes
    // 1024. With a minimum of 1024 above a maximum of 512, only 1024 is left.
    d.buffer = std::clamp(spec.buffer_frames, d.spec.min_buffer_frames,
                          std::max(d.spec.min_buffer_frames, d.spec.max_buffer_frames));
    d.data_source = spec.output_data_source;
    // One stream per direction carries all of its channels, so a device has at most two streams.
    if (spec.input_channels) {
        d.in_streams.push_back(next_id++);
        stream_owner[d.in_streams.back()] = id;
    }
    if (spec.output_channels) {
        d.out_streams.push_back(next_id++);
        stream_owner[d.out_streams.back()] = id;
    }
    std::shared_ptr<const Clip> clip;
    if (spec.input.kind == SourceKind::Wav) {
        // A file that cannot be loaded does not fail the call: the clip stays null, and the source
        // then renders silence.
        auto c = load_clip(spec.input.path);
        if (c) clip = *c;
    }
    d.input = SourceState(spec.input, clip);
    const std::size_t frames = kMaxFrames;
    d.in_buf.assign(frames * std::max(1u, spec.input_channels), 0.0f);
    d.out_buf.assign(frames * std::max(1u, spec.output_channels), 0.0f);
    // These have to be equal in size, as `late` and `played` trade places in each output cycle.
    d.bus = d.out_buf;
    d.own_bus = d.out_buf;
    d.agg_bus = d.out_buf;
    d.late = d.out_buf;
    d.played = d.out_buf;
    d.domain = domain_for(spec.clock, id);
    d.epoch_ns = now();
    // A device joining a running clock starts at the clock's current frame.
    if (!spec.clock.empty()) {
        // A clock started at 1.000 s and joined at 1.250 s puts a 48000 Hz device at frame 12000.
        // The epoch is then moved back to the exact start of that frame, so devices of equal rate
        // on this clock share one frame grid.
        const auto dt = static_cast<long double>(d.epoch_ns - d.domain->start_ns);
        d.epoch_frames = d.sample_time = static_cast<std::uint64_t>(dt * d.rate / 1e9L);
        d.epoch_ns =
            d.domain->start_ns +
            static_cast<std::uint64_t>(static_cast<long double>(d.sample_time) * 1e9L / d.rate);
    }
    cv.notify_all();
    notify(kSystemObject, {kDevices});
    // Takes the UID off the shared list of absent devices, in case it had gone before.
    share_presence(d.uid, true);
    return id;
}

// Replaces a default that has vanished or died by the live plain device with the lowest id that
// has channels in that direction, or by 0 if none is left. A default of 0 is left as it is: no
// default was wanted, so none is chosen.
void World::Impl::fix_defaults() {
    auto pick = [&](bool input) -> ObjectId {
        for (auto& [id, d] : devices)
            if (!d.aggregate && d.alive && (input ? d.spec.input_channels : d.spec.output_channels))
                return id;
        return 0;
    };
    Device* in = device(default_input);
    if (default_input && (!in || !in->alive)) set_default(true, pick(true));
    Device* out = device(default_output);
    if (default_output && (!out || !out->alive)) set_default(false, pick(false));
}

// Takes a plain device out for good; its id and IO procedure handles are void afterwards.
// Aggregates are ignored here and have their own call. A clock thread that becomes idle is only
// retired, so an outermost caller should follow up with join_retired().
void World::Impl::remove_device(ObjectId id) {
    Device* d = device(id);
    if (!d || d->aggregate) return;
    d->alive = false;
    notify(id, {kDeviceIsAlive});
    for (auto& p : d->procs) p->running = false;
    // Aggregates built on it die with it.
    for (auto& [aid, a] : devices)
        if (a.aggregate && std::find(a.subs.begin(), a.subs.end(), id) != a.subs.end()) {
            // The aggregate stays in the map as a dead object until the client destroys it, but
            // its procedures are not called any more.
            a.alive = false;
            for (auto& p : a.procs) p->running = false;
        }
    // Copies, because erasing the device frees the originals while both are still needed below.
    const std::string uid = d->uid;
    const std::shared_ptr<Domain> dom = d->domain;
    devices.erase(id);
    retire_if_idle(dom);
    // After the erase, so the device being removed cannot be picked as the new default.
    fix_defaults();
    cv.notify_all();
    notify(kSystemObject, {kDevices});
    share_presence(uid, false);
}

// Setting the current value again does nothing, not even a notification. Id 0 means no default and
// is shared as an empty UID. Values that came from the shared block are not written back to it.
void World::Impl::set_default(bool input, ObjectId id, bool from_shared) {
    ObjectId& slot = input ? default_input : default_output;
    if (slot == id) return;
    slot = id;
    notify(kSystemObject, {input ? kDefaultInputDevice : kDefaultOutputDevice});
    if (shared && shared_synced && !from_shared && !applying_shared) {
        Device* d = device(id);
        shared_seen = shared->write_default(input, d ? d->uid : std::string());
        shared_seen_atomic = shared_seen;
    }
}

// Brings this world in line with the shared block. The first call offers our own state and takes
// whatever the block holds afterwards; later calls return at once while the generation has not
// moved, so this can run at the start of each hal call.
void World::Impl::sync_shared() {
    if (!shared) return;
    auto uid_of = [&](ObjectId id) {
        Device* d = device(id);
        return d ? d->uid : std::string();
    };
    SharedWorld::Snapshot snap;
    if (!shared_synced) {
        snap = shared->publish_if_new(uid_of(default_input), uid_of(default_output),
                                      {driver.installed, driver.loaded, driver.version});
        shared_synced = true;
    } else {
        if (shared->generation() == shared_seen) return;
        snap = shared->read();
    }
    shared_seen = snap.generation;
    shared_seen_atomic = shared_seen;
    // A UID this world does not know (a device only the other process has,
    // or a leftover of an earlier run) leaves our own default alone.
    auto adopt = [&](bool input, const std::string& uid) {
        if (uid.empty()) return set_default(input, 0, true);
        if (Device* d = device_by_uid(uid)) set_default(input, d->id, true);
    };
    // Stays set while the changes are applied. The functions called below would otherwise write
    // each of them back and raise the generation, and the processes would keep answering each
    // other.
    applying_shared = true;
    // The driver comes first, because its devices must exist before a shared default that names
    // one of them can be found by UID.
    if (snap.driver.installed != driver.installed || snap.driver.loaded != driver.loaded ||
        snap.driver.version != driver.version) {
        driver.installed = snap.driver.installed;
        driver.loaded = snap.driver.loaded;
        driver.version = snap.driver.version;
        driver_devices(driver.loaded);
    }
    for (const auto& uid : snap.absent) {
        Device* d = device_by_uid(uid);
        if (d && !d->aggregate) remove_device(d->id);
    }
    // The defaults come last: removing a device may have picked a substitute, and the shared
    // choice has to override that.
    adopt(true, snap.default_input);
    adopt(false, snap.default_output);
    applying_shared = false;
}

// Adds or removes the driver's loopback and microphone as a pair. Either call can be repeated:
// removing skips what is not there, and adding does nothing while one of the two exists.
void World::Impl::driver_devices(bool present) {
    Device* mic = device_by_uid(kDriverMicUid);
    Device* loop = device_by_uid(kDriverLoopbackUid);
    if (!present) {
        if (mic) remove_device(mic->id);
        if (loop) remove_device(loop->id);
        return;
    }
    if (mic || loop) return;
    DeviceSpec l;
    l.uid = kDriverLoopbackUid;
    l.name = kDriverLoopbackName;
    l.output_channels = 2;
    l.buffer_frames = 512;
    l.min_buffer_frames = 64;
    l.max_buffer_frames = 4096;
    l.transport = kTransportVirtual;
    l.clock = "velmo-driver";
    // Copying the loopback's description gives the microphone the same clock name and buffer size.
    // The shared clock matters, because the microphone looks up loopback samples by sample time,
    // which makes sense only if both count from the same start.
    DeviceSpec m = l;
    m.uid = kDriverMicUid;
    m.name = kDriverMicName;
    m.output_channels = 0;
    m.input_channels = 2;
    add_device(l);
    add_device(m);
}

// ---------------------------------------------------------------------------
// Properties

namespace {
// Replaces the contents with the raw bytes of `v`, so T has to be plain data. The resulting size
// is also what a size query reports.
template <class T>
void put(std::vector<std::uint8_t>& b, const T& v) {
    b.resize(sizeof(T));
    std::memcpy(b.data(), &v, sizeof(T));
}
// An empty list becomes zero bytes, which is a valid answer and not an error.
void put_ids(std::vector<std::uint8_t>& b, const std::vector<ObjectId>& ids) {
    b.resize(ids.size() * 4);
    if (!ids.empty()) std::memcpy(b.data(), ids.data(), b.size());
}
}  // namespace

// Answers a property query for any kind of object. Plain data goes into `b`; a string goes into
// `str` with is_string set, so that a size query need not create a string object. An id is tried
// as the system object, a process, a tap, a stream and then a device, and a property its kind does
// not have gives kUnknownProperty.
Status World::Impl::read(ObjectId obj, const PropertyAddress& a, std::uint32_t qsize, const void* q,
                         std::vector<std::uint8_t>& b, bool& is_string, bool& null_string,
                         std::string& str) {
    const Selector sel = a.selector;
    auto string = [&](const std::string& s) {
        is_string = true;
        str = s;
        return kNoError;
    };
    if (sel == kClass) {
        // Zero marks an id that belongs to nothing. The lookup with [] follows a count() check, so
        // it cannot insert an empty device.
        std::uint32_t c = obj == kSystemObject ? kSystemClass
                          : devices.count(obj)
                              ? (devices[obj].aggregate ? kAggregateDeviceClass : kDeviceClass)
                          : taps.count(obj)         ? kTapClass
                          : processes.count(obj)    ? kProcessClass
                          : stream_owner.count(obj) ? kStreamClass
                                                    : 0u;
        if (!c) return kBadObject;
        put(b, c);
        return kNoError;
    }
    if (obj == kSystemObject) {
        switch (sel) {
            case kDevices:
                put_ids(b, device_list());
                return kNoError;
            case kDefaultInputDevice:
                put(b, default_input);
                return kNoError;
            case kDefaultOutputDevice:
                put(b, default_output);
                return kNoError;
            case kTranslateUidToDevice: {
                if (qsize != sizeof(cf::StringRef) || !q) return kBadPropertySize;
                cf::StringRef s = *static_cast<const cf::StringRef*>(q);
                ObjectId found = 0;
                // A null or unknown UID is not an error: the call succeeds and answers with object
                // 0. has_property() relies on this when it asks with a null string.
                if (s) {
                    Device* d = device_by_uid(s->to_utf8_lossy());
                    if (d && (d->alive || d->aggregate)) found = d->id;
                }
                put(b, found);
                return kNoError;
            }
            case kTranslatePidToProcess: {
                if (qsize != sizeof(std::int32_t) || !q) return kBadPropertySize;
                std::int32_t pid;
                std::memcpy(&pid, q, sizeof pid);
                ObjectId found = 0;
                for (auto& [id, p] : processes)
                    if (p == pid) found = id;
                put(b, found);
                return kNoError;
            }
            case kProcessObjects: {
                std::vector<ObjectId> v;
                for (auto& [id, p] : processes) v.push_back(id);
                put_ids(b, v);
                return kNoError;
            }
            case kTaps: {
                std::vector<ObjectId> v;
                for (auto& [id, t] : taps) v.push_back(id);
                put_ids(b, v);
                return kNoError;
            }
            case kName:
                return string("The simulated audio system");
            default:
                return kUnknownProperty;
        }
    }
    if (auto pit = processes.find(obj); pit != processes.end()) {
        if (sel == kProcessPid) {
            put(b, pit->second);
            return kNoError;
        }
        return kUnknownProperty;
    }
    if (auto tit = taps.find(obj); tit != taps.end()) {
        const Tap& t = tit->second;
        switch (sel) {
            case kTapUid:
                return string(t.uid);
            case kName:
                return string(t.desc.name);
            case kTapFormat: {
                // A tap has no rate of its own and reports that of the default output, whose
                // players it hears. Samples are interleaved floats, so a stereo frame takes 8
                // bytes and a mono frame 4.
                Device* out = device(default_output);
                const std::uint32_t ch = t.desc.is_mono ? 1 : 2;
                StreamDescription f;
                f.sample_rate = out ? out->rate : 48000.0;
                f.format_id = kFormatLinearPcm;
                f.format_flags = kFormatFlagIsFloat | kFormatFlagIsPacked;
                f.bytes_per_packet = f.bytes_per_frame = 4 * ch;
                f.frames_per_packet = 1;
                f.channels_per_frame = ch;
                f.bits_per_channel = 32;
                put(b, f);
                return kNoError;
            }
            default:
                return kUnknownProperty;
        }
    }
    if (auto sit = stream_owner.find(obj); sit != stream_owner.end()) {
        if (sel != kStreamFormat) return kUnknownProperty;
        StreamDescription f;
        std::uint32_t ch = 2;
        double rate = 48000;
        if (Device* d = device(sit->second)) {
            rate = d->rate;
            bool input =
                std::find(d->in_streams.begin(), d->in_streams.end(), obj) != d->in_streams.end();
            ch = input ? d->spec.input_channels : d->spec.output_channels;
        }
        f.sample_rate = rate;
        f.format_id = kFormatLinearPcm;
        f.format_flags = kFormatFlagIsFloat | kFormatFlagIsPacked;
        f.bytes_per_packet = f.bytes_per_frame = 4 * ch;
        f.frames_per_packet = 1;
        f.channels_per_frame = ch;
        f.bits_per_channel = 32;
        put(b, f);
        return kNoError;
    }
    Device* d = device(obj);
    if (!d) return kBadObject;
    // An aggregate device reports its clock, rate and buffer from its main sub-device.
    Device* clock = d->aggregate ? device(d->main_sub) : d;
    // An aggregate whose main sub-device has gone cannot answer any further property, not even its
    // name.
    if (!clock) return kBadDevice;
    const bool in = a.scope == kScopeInput;
    const bool out = a.scope == kScopeOutput;
    switch (sel) {
        case kDeviceUid:
            if (d->name_missing) {
                null_string = true;
                is_string = true;
                return kNoError;
            }
            return string(d->uid);
        case kName:
            if (d->name_missing) return kUnknownProperty;
            return string(d->name);
        case kNominalSampleRate:
            put(b, clock->rate);
            return kNoError;
        // One range with equal ends: the current rate is offered as the only one.
        case kAvailableRates: {
            ValueRange r{clock->rate, clock->rate};
            put(b, r);
            return kNoError;
        }
        case kBufferFrameSize:
            put(b, clock->buffer);
            return kNoError;
        case kBufferFrameSizeRange: {
            ValueRange r{double(clock->spec.min_buffer_frames),
                         double(clock->spec.max_buffer_frames)};
            put(b, r);
            return kNoError;
        }
        case kLatency:
            // An aggregate reports a latency for output alone, taken from its main sub-device;
            // input and other scopes give 0. The safety offset below follows the same scheme.
            put(b, d->aggregate ? (out ? clock->spec.output_latency : 0u)
                   : in         ? d->spec.input_latency
                   : out        ? d->spec.output_latency
                                : 0u);
            return kNoError;
        case kSafetyOffset:
            put(b, d->aggregate ? (out ? clock->spec.output_safety_offset : 0u)
                   : in         ? d->spec.input_safety_offset
                   : out        ? d->spec.output_safety_offset
                                : 0u);
            return kNoError;
        case kStreams:
        case kStreamConfiguration: {
            std::vector<ObjectId> ids;
            std::vector<std::uint32_t> chans;
            // Collects ids and channel counts side by side. Any scope other than input lists the
            // output streams.
            auto add = [&](Device& x) {
                auto& v = in ? x.in_streams : x.out_streams;
                for (ObjectId s : v) {
                    ids.push_back(s);
                    chans.push_back(in ? x.spec.input_channels : x.spec.output_channels);
                }
            };
            if (d->aggregate) {
                for (ObjectId s : d->subs)
                    if (Device* x = device(s)) add(*x);
                // Taps follow the streams of the sub-devices, as in run_aggregate(), so a client
                // can use the position in this list as an index into its input buffers.
                if (in)
                    for (ObjectId tid : d->taps) {
                        auto it = taps.find(tid);
                        ids.push_back(it != taps.end() ? it->second.stream : 0);
                        chans.push_back(it != taps.end() && it->second.desc.is_mono ? 1 : 2);
                    }
            } else if (in || out) {
                add(*d);
            } else {
                add(*d);
                auto save = in;
                (void)save;
            }
            if (sel == kStreams) {
                put_ids(b, ids);
            } else {
                // Layout: a count, then one channel number per stream, 4 bytes each. A stereo
                // input plus a stereo tap gives 2, 2, 2, which is 12 bytes.
                b.resize(4 + 4 * chans.size());
                auto count = static_cast<std::uint32_t>(chans.size());
                std::memcpy(b.data(), &count, 4);
                if (!chans.empty()) std::memcpy(b.data() + 4, chans.data(), 4 * chans.size());
            }
            return kNoError;
        }
        case kTransportType:
            put(b, d->aggregate ? kTransportAggregate : d->spec.transport);
            return kNoError;
        case kDataSource:
            if (d->aggregate || !out || !d->data_source) return kUnknownProperty;
            put(b, *d->data_source);
            return kNoError;
        case kDeviceIsAlive:
            put(b, std::uint32_t(d->alive ? 1 : 0));
            return kNoError;
        case kDeviceIsRunning: {
            std::uint32_t r = 0;
            for (auto& p : d->procs) r |= p->running ? 1u : 0u;
            put(b, r);
            return kNoError;
        }
        case kDeviceIsRunningSomewhere:
            put(b, std::uint32_t(running_somewhere(*d) ? 1 : 0));
            return kNoError;
        default:
            return kUnknownProperty;
    }
}

// Changes a property on behalf of a client, checking object, size and value before anything is
// touched. Setters of World skip these checks where a scenario wants states that a client could
// not ask for.
Status World::Impl::write(ObjectId obj, const PropertyAddress& a, std::uint32_t size,
                          const void* data) {
    if (!data) return kParamError;
    auto u32 = [&](std::uint32_t& v) {
        if (size != 4) return false;
        std::memcpy(&v, data, 4);
        return true;
    };
    if (obj == kSystemObject) {
        if (a.selector != kDefaultInputDevice && a.selector != kDefaultOutputDevice)
            return a.selector == kDevices ? kIllegalOperation : kUnknownProperty;
        std::uint32_t id;
        if (!u32(id)) return kBadPropertySize;
        const bool input = a.selector == kDefaultInputDevice;
        Device* d = device(id);
        // A default has to be a live plain device with channels in that direction, so an aggregate
        // is refused here.
        if (!d || !d->alive || d->aggregate ||
            !(input ? d->spec.input_channels : d->spec.output_channels))
            return kBadDevice;
        if (!default_write_delay) return kNoError;  // accepted, never reflected
        if (default_write_delay->count() == 0) {
            set_default(input, id);
        } else {
            const std::uint64_t at =
                now() + static_cast<std::uint64_t>(default_write_delay->count());
            // The action keeps the id and not a Device pointer, which could dangle by the time it
            // runs. In manual mode it runs from run_one(), otherwise on the timeline thread.
            timeline.emplace(std::make_pair(at, timeline_seq++),
                             [this, input, id] { set_default(input, id); });
            ensure_timeline_thread();
            cv.notify_all();
        }
        return kNoError;
    }
    Device* d = device(obj);
    if (!d)
        return devices.count(obj) || taps.count(obj) || processes.count(obj) ? kIllegalOperation
                                                                             : kBadObject;
    Device* clock = d->aggregate ? device(d->main_sub) : d;
    if (!clock) return kBadDevice;
    // A new rate or buffer size: the clock counts frames afresh from its next
    // cycle, and the device and an aggregate built on it both announce it.
    auto change_clock = [&](auto& field, auto value, Selector selector) {
        // Writing the current value succeeds without a notification. Otherwise rebase() must run
        // before the field changes, because it works out the next cycle's time with the old rate.
        // Writing to an aggregate changes its main sub-device.
        if (field == value) return;
        rebase(*clock);
        field = value;
        cv.notify_all();
        notify(clock->id, {selector});
        if (d != clock) notify(d->id, {selector});
    };
    switch (a.selector) {
        case kNominalSampleRate: {
            if (size != 8) return kBadPropertySize;
            double r;
            std::memcpy(&r, data, 8);
            // The driver runs at one rate only; real devices take common rates.
            if (clock->uid == kDriverLoopbackUid || clock->uid == kDriverMicUid) {
                if (r != 48000.0) return kUnsupportedOperation;
            } else if (!(r >= 8000.0 && r <= 192000.0)) {
                // The range test is negated as a whole, so NaN, which fails both comparisons, ends
                // up here too.
                return kUnsupportedOperation;
            }
            change_clock(clock->rate, r, kNominalSampleRate);
            return kNoError;
        }
        case kBufferFrameSize: {
            std::uint32_t v;
            if (!u32(v)) return kBadPropertySize;
            // Where the reported minimum lies above the maximum, the minimum is the one size
            // accepted, the same rule as in add_device().
            if (v < clock->spec.min_buffer_frames ||
                v > std::max(clock->spec.min_buffer_frames, clock->spec.max_buffer_frames))
                return kParamError;
            change_clock(clock->buffer, v, kBufferFrameSize);
            return kNoError;
        }
        case kDataSource: {
            std::uint32_t v;
            if (a.scope != kScopeOutput || d->aggregate || !d->data_source) return kUnknownProperty;
            if (!u32(v)) return kBadPropertySize;
            if (*d->data_source != v) {
                d->data_source = v;
                notify(d->id, {kDataSource, kScopeOutput});
            }
            return kNoError;
        }
        default:
            return kIllegalOperation;
    }
}

// ---------------------------------------------------------------------------
// World

World& World::get() {
    static World world;
    return world;
}

// The loopback ring is allocated once and is only cleared on a reset, so cycles find it at a fixed
// size.
World::World() : impl_(new Impl) {
    impl_->loop_ring.assign(Impl::kRingFrames * Impl::kRingChannels, 0.0f);
    impl_->tap_scratch.assign(kMaxFrames * 2, 0.0f);
    impl_->clear();
}

World::~World() {
    {
        Lock lk(impl_->mu);
        impl_->stop_threads(lk);
        for (auto& l : impl_->listeners) l->alive = false;
    }
    // The object stays: late listener blocks may still reach it at exit.
}

// The way in for the hal calls below. ready() fills the caller's empty Lock, so the world stays
// locked until that call returns.
struct WorldAccess {
    static World::Impl& impl() {
        World& w = World::get();
        World::Impl& i = *w.impl_;
        return i;
    }
    // Loads the world on first use when nobody scripted it.
    static World::Impl& ready(Lock& lk) {
        World::Impl& i = impl();
        lk = Lock(i.mu);
        if (!i.loaded) {
            // Released before call_once: the thread doing the loading needs the lock, and another
            // that waited in call_once while holding it would block it for good.
            lk.unlock();
            static std::once_flag once;
            std::call_once(once, [&i] {
                {
                    Lock inner(i.mu);
                    if (i.loaded) return;  // scripted meanwhile
                }
                Config c;
                c.mode = ClockMode::Realtime;
                // A broken scenario leaves an empty world; calls then fail
                // with their ordinary statuses.
                if (!World::get().load_from_environment(c)) World::get().reset(c);
            });
            lk.lock();
        }
        i.sync_shared();
        // Done before the caller looks anything up, since joining may release the lock for a
        // while. In a call made from inside an IO procedure the depth is above 1, and the join is
        // left for later.
        i.join_retired(lk);
        return i;
    }
};

// Throws the old world away and starts an empty one: stop the threads, clear the state, free the
// listeners, then set up clock and sharing. Must be called with the lock not held by this thread,
// since the joins need it released, and not from a clock, timeline or watcher thread.
void World::reset(const Config& config) {
    Lock lk(impl_->mu);
    impl_->stop_threads(lk);
    impl_->clear();
    {
        // Moved into a local vector, so the listeners can be destroyed after the world lock is
        // released and before the new world is set up.
        auto dead = std::move(impl_->graveyard);
        impl_->graveyard.clear();
        lk.unlock();
        dead.clear();
        lk.lock();
    }
    impl_->mode = config.mode;
    impl_->loaded = true;
    std::string id = config.world_id;
    if (id.empty())
        if (const char* e = std::getenv("VELMO_SIM_WORLD")) id = e;
    impl_->shared_id = id;
    // If the block cannot be opened the pointer stays null, and the world works on its own without
    // sharing.
    if (!id.empty()) impl_->shared = SharedWorld::open(id);
    if (config.mode == ClockMode::Manual) {
        // Published before the clock is switched over, so host time does not start from a stale
        // value of the previous world.
        g_manual_ns.store(impl_->manual_now, std::memory_order_release);
        host_time::testing::set_clock(&manual_clock);
    } else {
        host_time::testing::set_clock(nullptr);
        if (impl_->shared) {
            Impl* w = impl_;
            // Looks for changes by other processes every 10 ms, for a process that makes no hal
            // calls itself. The comparison uses atomics alone, so the world lock is taken only
            // when the generation differs. It leaves the first synchronization to ready(), by
            // which time the scenario can have added its devices.
            impl_->shared_watcher = std::thread([w] {
                while (!w->watcher_stop.load()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    if (!w->shared || w->shared->generation() == w->shared_seen_atomic.load())
                        continue;
                    Lock inner(w->mu);
                    if (w->shared_synced) w->sync_shared();
                    w->join_retired(inner);
                }
            });
        }
    }
}

ClockMode World::mode() const {
    Lock lk(impl_->mu);
    return impl_->mode;
}

ObjectId World::add_device(const DeviceSpec& spec) {
    Lock lk(impl_->mu);
    return impl_->add_device(spec);
}

// The join happens here and not in the inner function, which also runs nested in other calls. From
// a scheduled action the depth is 2, so the timeline thread joins after the action.
void World::remove_device(ObjectId device) {
    Lock lk(impl_->mu);
    impl_->remove_device(device);
    impl_->join_retired(lk);
}

std::optional<ObjectId> World::find_device(const std::string& uid) const {
    Lock lk(impl_->mu);
    Device* d = impl_->device_by_uid(uid);
    if (!d) return std::nullopt;
    return d->id;
}

void World::set_default_input(ObjectId device) {
    Lock lk(impl_->mu);
    impl_->set_default(true, device);
}

void World::set_default_output(ObjectId device) {
    Lock lk(impl_->mu);
    impl_->set_default(false, device);
}

// Zero applies a client's write at once, a positive delay puts it on the timeline, and no value
// accepts the write without ever applying it.
void World::set_default_write_delay(std::optional<std::chrono::nanoseconds> delay) {
    Lock lk(impl_->mu);
    impl_->default_write_delay = delay;
}

// Plays the part of hardware changing its own rate: no limit to common rates as in a client's
// write, just a finite value above 0. The comparison is negated so that NaN is refused as well.
void World::set_nominal_rate(ObjectId device, double rate_hz) {
    Lock lk(impl_->mu);
    Device* d = impl_->device(device);
    if (!d || d->rate == rate_hz || !(rate_hz > 0) || !std::isfinite(rate_hz)) return;
    impl_->rebase(*d);
    d->rate = rate_hz;
    impl_->cv.notify_all();
    impl_->notify(device, {kNominalSampleRate});
}

// Unlike remove_device(), this keeps the device, its id and its procedures, so it can come back.
void World::set_alive(ObjectId device, bool alive) {
    Lock lk(impl_->mu);
    Device* d = impl_->device(device);
    if (!d || d->alive == alive) return;
    d->alive = alive;
    // Restarts the time base at the present while the frame count goes on. With the old epoch the
    // next cycle would be due in the past, and the clock would run all the cycles missed while the
    // device was dead.
    if (alive) {
        d->epoch_ns = impl_->now();
        d->epoch_frames = d->sample_time;
    }
    impl_->cv.notify_all();
    impl_->notify(device, {kDeviceIsAlive});
    impl_->fix_defaults();
    impl_->notify(kSystemObject, {kDevices});
}

void World::set_output_data_source(ObjectId device, std::uint32_t source) {
    Lock lk(impl_->mu);
    Device* d = impl_->device(device);
    if (!d || (d->data_source && *d->data_source == source)) return;
    d->data_source = source;
    impl_->notify(device, {kDataSource, kScopeOutput});
}

void World::set_running_elsewhere(ObjectId device, bool running) {
    Lock lk(impl_->mu);
    Device* d = impl_->device(device);
    if (!d || d->running_elsewhere == running) return;
    d->running_elsewhere = running;
    impl_->notify(device, {kDeviceIsRunningSomewhere});
}

// The file is decoded before the lock is taken, so running cycles are not held up by disk access.
// The new source starts from its beginning.
void World::set_input_source(ObjectId device, const Source& source) {
    std::shared_ptr<const Clip> clip;
    if (source.kind == SourceKind::Wav) {
        auto c = load_clip(source.path);
        if (c) clip = *c;
    }
    Lock lk(impl_->mu);
    if (Device* d = impl_->device(device)) d->input = SourceState(source, clip);
}

void World::set_name_missing(ObjectId device, bool missing) {
    Lock lk(impl_->mu);
    if (Device* d = impl_->device(device)) d->name_missing = missing;
}

void World::inject_fault(const Fault& fault) {
    Lock lk(impl_->mu);
    impl_->faults.push_back(fault);
}

void World::clear_faults() {
    Lock lk(impl_->mu);
    impl_->faults.clear();
}

// Creates a process object and its sound source in one. Decoding happens before the lock, as in
// set_input_source(). The player is heard once a default output device runs cycles, and it needs
// no start call.
ObjectId World::add_player(const PlayerSpec& spec) {
    std::shared_ptr<const Clip> clip;
    if (spec.source.kind == SourceKind::Wav) {
        auto c = load_clip(spec.source.path);
        if (c) clip = *c;
    }
    Lock lk(impl_->mu);
    Player p;
    p.process = impl_->next_id++;
    // Without a given pid one is made up from the object id: process object 12 gets 40012, so
    // made-up pids do not collide with each other.
    p.pid = spec.pid ? spec.pid : static_cast<std::int32_t>(40000 + p.process);
    p.spec = spec;
    p.source = SourceState(spec.source, clip);
    p.buf.assign(kMaxFrames, 0.0f);
    p.prev.assign(kMaxFrames, 0.0f);
    impl_->processes[p.process] = p.pid;
    const ObjectId id = p.process;
    impl_->players.push_back(std::move(p));
    impl_->notify(kSystemObject, {kProcessObjects});
    return id;
}

// Listeners are told even if the id was unknown, since the result is not checked.
void World::remove_player(ObjectId process) {
    Lock lk(impl_->mu);
    auto& ps = impl_->players;
    ps.erase(
        std::remove_if(ps.begin(), ps.end(), [&](const Player& p) { return p.process == process; }),
        ps.end());
    impl_->processes.erase(process);
    impl_->notify(kSystemObject, {kProcessObjects});
}

ObjectId World::own_process() const {
    Lock lk(impl_->mu);
    return impl_->own_process;
}

// While denied, aggregates with taps get no IO at all, and the client sees no error. Calls to
// start them still succeed.
void World::set_capture_allowed(bool allowed) {
    Lock lk(impl_->mu);
    impl_->capture_allowed = allowed;
}

// Marks the driver as installed without creating devices; these appear with driver_load().
void World::driver_install(const std::string& version) {
    Lock lk(impl_->mu);
    impl_->driver.installed = true;
    impl_->driver.version = version;
    impl_->share_driver();
}

// Takes the devices away first, then resets the whole driver state, which also clears `loaded`.
// Other processes get a single write with the final state.
void World::driver_uninstall() {
    Lock lk(impl_->mu);
    impl_->driver_devices(false);
    impl_->driver = {};
    impl_->share_driver();
    impl_->join_retired(lk);
}

// Does nothing without a prior driver_install(). Loading twice is harmless, as driver_devices()
// finds the pair already there.
void World::driver_load() {
    Lock lk(impl_->mu);
    if (!impl_->driver.installed) return;
    impl_->driver.loaded = true;
    impl_->driver_devices(true);
    impl_->share_driver();
}

void World::driver_unload() {
    Lock lk(impl_->mu);
    impl_->driver.loaded = false;
    impl_->driver_devices(false);
    impl_->share_driver();
    impl_->join_retired(lk);
}

DriverState World::driver() const {
    Lock lk(impl_->mu);
    return impl_->driver;
}

// Does the next single thing due by `limit`, an action or a cycle, and returns false when there is
// none. An action goes before a cycle of the same time, so a change planned for that moment
// already affects the cycle. Among clocks with equal times the one created first wins.
bool World::Impl::run_one(std::uint64_t limit) {
    Device* best = nullptr;
    for (auto& dom : all_domains) {
        Device* d = earliest(dom.get());
        if (d && (!best || event_ns(*d) < event_ns(*best))) best = d;
    }
    const bool have_action = !timeline.empty() && timeline.begin()->first.first <= limit;
    if (have_action && (!best || timeline.begin()->first.first <= event_ns(*best))) {
        // Taken out of the map before it runs, so an action can schedule others without disturbing
        // this entry.
        auto node = timeline.extract(timeline.begin());
        set_manual_now(node.key().first);
        node.mapped()();
        return true;
    }
    if (!best || event_ns(*best) > limit) return false;
    // Time moves first, so an IO procedure that reads the host clock sees the time of its own
    // cycle.
    set_manual_now(event_ns(*best));
    run_cycle(*best);
    return true;
}

// Real-time counterpart of the action part of run_one(). The entry is looked up again after each
// wait, because an earlier one may have been added. Actions run with the world lock held, so a
// slow one delays the cycles.
void World::Impl::run_timeline() {
    Lock lk(mu);
    while (!timeline_stop) {
        if (timeline.empty()) {
            cv.wait(lk);
            continue;
        }
        const std::uint64_t t = timeline.begin()->first.first;
        if (steady_ns() < t) {
            cv.wait_until(lk, SteadyClock::time_point(std::chrono::nanoseconds(t)));
            continue;
        }
        auto node = timeline.extract(timeline.begin());
        node.mapped()();
        join_retired(lk);  // what the action removed
    }
}

// A negative delay counts as 0. The sequence number in the key keeps actions of equal time in the
// order they were scheduled and keeps their keys distinct.
void World::schedule(std::chrono::nanoseconds from_now, std::function<void()> action) {
    Lock lk(impl_->mu);
    Impl& w = *impl_;
    const std::uint64_t at =
        w.now() + static_cast<std::uint64_t>(std::max<std::int64_t>(0, from_now.count()));
    w.timeline.emplace(std::make_pair(at, w.timeline_seq++), std::move(action));
    w.ensure_timeline_thread();
    w.cv.notify_all();
}

// Works in manual mode only. Runs what falls into the span, one item at a time, then sets the
// clock to its end. With a 512-frame output at 48000 Hz due now, 30 ms run three cycles, at 0,
// 10.67 and 21.33 ms; the fourth is due at 32 ms.
void World::advance(std::chrono::nanoseconds duration) {
    Lock lk(impl_->mu);
    Impl& w = *impl_;
    if (w.mode != ClockMode::Manual) return;
    const std::uint64_t target = w.manual_now + static_cast<std::uint64_t>(duration.count());
    while (w.run_one(target)) {
    }
    w.set_manual_now(target);
}

// Steps until the device has done `cycles` more cycles. An aggregate is replaced by its main
// sub-device, whose cycles drive it.
void World::step_device(ObjectId device, std::uint32_t cycles) {
    Lock lk(impl_->mu);
    Impl& w = *impl_;
    if (w.mode != ClockMode::Manual) return;
    Device* d = w.device(device);
    if (!d) return;
    if (d->aggregate) d = w.device(d->main_sub);
    if (!d || !w.clocked(*d)) return;
    const ObjectId target_id = d->id;
    const std::uint64_t want = d->cycles + cycles;
    while (true) {
        // Looked up on each pass, since a scheduled action may remove or stop the device; without
        // this check the loop could wait for a count that never comes.
        Device* t = w.device(target_id);
        if (!t || !w.clocked(*t) || t->cycles >= want) break;
        // Without a time limit this runs whatever is due next, so other devices and scheduled
        // actions get their turn on the way.
        if (!w.run_one(UINT64_MAX)) break;
    }
}

// Counts periods of the default output, or of the plain device with the lowest id when there is no
// default. With no device at all it does nothing, and time stands still.
void World::step(std::uint32_t periods) {
    ObjectId ref = 0;
    {
        Lock lk(impl_->mu);
        ref = impl_->default_output;
        if (!impl_->device(ref))
            for (auto& [id, d] : impl_->devices)
                if (!d.aggregate) {
                    ref = id;
                    break;
                }
    }
    if (ref) step_device(ref, periods);
}

std::uint64_t World::now_ns() const {
    Lock lk(impl_->mu);
    return impl_->now();
}

// Turning it on again adds to what was recorded before, and turning it off keeps the samples;
// clear_recording() empties them.
void World::record(ObjectId device, bool on) {
    Lock lk(impl_->mu);
    if (Device* d = impl_->device(device)) {
        d->recording = on;
        // Room for a minute up front keeps the clock thread from reallocating.
        if (on) d->recorded.reserve(d->recorded.size() + std::size_t(d->rate) * 60 * 2);
    }
}

std::vector<float> World::recorded(ObjectId device) const {
    Lock lk(impl_->mu);
    Device* d = impl_->device(device);
    return d ? d->recorded : std::vector<float>{};
}

std::uint32_t World::channels(ObjectId device, Scope scope) const {
    Lock lk(impl_->mu);
    Device* d = impl_->device(device);
    if (!d) return 0;
    return scope == kScopeInput ? d->spec.input_channels : d->spec.output_channels;
}

void World::clear_recording(ObjectId device) {
    Lock lk(impl_->mu);
    if (Device* d = impl_->device(device)) d->recorded.clear();
}

// Returns a copy made under the lock, so the caller can examine it while cycles go on. An unknown
// device or procedure gives an empty histogram.
rt::DurationHistogram World::io_proc_durations(ObjectId device, IoProcId id) const {
    Lock lk(impl_->mu);
    Device* d = impl_->device(device);
    if (!d) return {};
    for (auto& p : d->procs)
        if (p.get() == id) return p->durations;
    return {};
}

IoStats World::io_stats(ObjectId device) const {
    Lock lk(impl_->mu);
    Device* d = impl_->device(device);
    return d ? d->stats : IoStats{};
}

std::uint64_t World::cycles(ObjectId device) const {
    Lock lk(impl_->mu);
    Device* d = impl_->device(device);
    return d ? d->cycles : 0;
}

}  // namespace hal::sim

// ---------------------------------------------------------------------------
// The hal:: calls

namespace hal {

using sim::Lock;
using sim::Operation;
using sim::WorldAccess;

std::uint64_t host_time_now() {
    Lock lk;
    auto& w = WorldAccess::ready(lk);
    return w.now();
}

// Tries a real read and throws the result away, so the answer cannot differ from what
// get_property_data() supports. Injected faults are not consulted and not used up.
bool has_property(ObjectId object, const PropertyAddress& address) {
    Lock lk;
    auto& w = WorldAccess::ready(lk);
    std::vector<std::uint8_t> b;
    bool is_string = false, null_string = false;
    std::string s;
    std::int32_t pid = 0;
    cf::StringRef none = nullptr;
    const void* q = nullptr;
    std::uint32_t qs = 0;
    // The two translating selectors refuse a missing qualifier, so they get a dummy one; a pid or
    // UID without a match still counts as success.
    if (address.selector == kTranslatePidToProcess) {
        q = &pid;
        qs = 4;
    } else if (address.selector == kTranslateUidToDevice) {
        q = &none;
        qs = sizeof none;
    }
    return w.read(object, address, qs, q, b, is_string, null_string, s) == kNoError;
}

// Mirrors what write() accepts: the defaults on the system object; rate, buffer size and output
// data source on a device. Keep the two in step when adding a writable property.
Status is_property_settable(ObjectId object, const PropertyAddress& address, bool* out) {
    Lock lk;
    auto& w = WorldAccess::ready(lk);
    if (!out) return kParamError;
    const Selector s = address.selector;
    if (object == kSystemObject) {
        *out = s == kDefaultInputDevice || s == kDefaultOutputDevice;
        return kNoError;
    }
    if (!w.device(object) && !w.taps.count(object) && !w.processes.count(object) &&
        !w.stream_owner.count(object))
        return kBadObject;
    *out = w.device(object) && (s == kNominalSampleRate || s == kBufferFrameSize ||
                                (s == kDataSource && address.scope == kScopeOutput));
    return kNoError;
}

Status get_property_data_size(ObjectId object, const PropertyAddress& address,
                              std::uint32_t qualifier_size, const void* qualifier,
                              std::uint32_t* out_data_size) {
    Lock lk;
    auto& w = WorldAccess::ready(lk);
    if (!out_data_size) return kParamError;
    // Asked before the read, so an injected failure also covers objects that do not exist. Any
    // status other than kNoError ends the call.
    if (Status f = w.fault(Operation::GetSize, address.selector, object)) return f;
    std::vector<std::uint8_t> b;
    bool is_string = false, null_string = false;
    std::string s;
    Status st = w.read(object, address, qualifier_size, qualifier, b, is_string, null_string, s);
    if (st) return st;
    *out_data_size = is_string ? sizeof(cf::StringRef) : static_cast<std::uint32_t>(b.size());
    return kNoError;
}

// Reads the property into a temporary buffer and copies it out after checking the caller's size.
// On failure out_data and io_data_size are left as they were.
Status get_property_data(ObjectId object, const PropertyAddress& address,
                         std::uint32_t qualifier_size, const void* qualifier,
                         std::uint32_t* io_data_size, void* out_data) {
    Lock lk;
    auto& w = WorldAccess::ready(lk);
    if (!io_data_size || !out_data) return kParamError;
    if (Status f = w.fault(Operation::Get, address.selector, object)) return f;
    std::vector<std::uint8_t> b;
    bool is_string = false, null_string = false;
    std::string s;
    Status st = w.read(object, address, qualifier_size, qualifier, b, is_string, null_string, s);
    if (st) return st;
    if (is_string) {
        // Checked before the string is created, so a refused call leaves nothing behind that would
        // have to be released.
        if (*io_data_size < sizeof(cf::StringRef)) return kBadPropertySize;
        cf::StringRef ref = null_string ? nullptr : cf::String::create(s).leak();
        std::memcpy(out_data, &ref, sizeof ref);
        *io_data_size = sizeof ref;
        return kNoError;
    }
    const bool list = address.selector == kDevices || address.selector == kStreams ||
                      address.selector == kProcessObjects || address.selector == kTaps;
    if (list) {
        // Lists fill what fits, like the real call.
        const std::uint32_t n =
            std::min<std::uint32_t>(*io_data_size / 4, static_cast<std::uint32_t>(b.size() / 4));
        // A buffer of 10 bytes for three ids gets two of them, and the size comes back as 8. Whole
        // ids only, and a buffer that is too small is no error for a list.
        if (n) std::memcpy(out_data, b.data(), n * 4);
        *io_data_size = n * 4;
        return kNoError;
    }
    if (*io_data_size < b.size()) return kBadPropertySize;
    if (!b.empty()) std::memcpy(out_data, b.data(), b.size());
    *io_data_size = static_cast<std::uint32_t>(b.size());
    return kNoError;
}

Status set_property_data(ObjectId object, const PropertyAddress& address,
                         std::uint32_t /*qualifier_size*/, const void* /*qualifier*/,
                         std::uint32_t data_size, const void* data) {
    Lock lk;
    auto& w = WorldAccess::ready(lk);
    if (Status f = w.fault(Operation::Set, address.selector, object)) return f;
    return w.write(object, address, data_size, data);
}

// Registering the same block twice makes two entries and two calls per change. Stream ids are not
// accepted as objects here. An empty queue means the layer's own notification queue.
Status add_property_listener(ObjectId object, const PropertyAddress& address,
                             const dispatch::Queue& queue, const ListenerBlock& block) {
    Lock lk;
    auto& w = WorldAccess::ready(lk);
    if (!block) return kParamError;
    if (Status f = w.fault(Operation::AddListener, address.selector, object)) return f;
    if (object != kSystemObject && !w.device(object) && !w.taps.count(object) &&
        !w.processes.count(object))
        return kBadObject;
    auto rec = std::make_shared<sim::Listener>();
    rec->object = object;
    rec->address = address;
    rec->queue = queue;
    rec->block = block;
    w.listeners.push_back(std::move(rec));
    return kNoError;
}

// After this returns on another thread, the block is not running and will not run again. Erasing
// the entry stops new notifications, taking the gate waits for a running call, and clearing
// `alive` disarms those still queued. The gate is recursive, so a block can remove itself.
Status remove_property_listener(ObjectId object, const PropertyAddress& address,
                                const dispatch::Queue& queue, const ListenerBlock& block) {
    std::shared_ptr<sim::Listener> rec;
    {
        Lock lk;
        auto& w = WorldAccess::ready(lk);
        // Object, address, queue and block must all match the registration. With duplicates, one
        // entry goes per call.
        auto it = std::find_if(w.listeners.begin(), w.listeners.end(), [&](const auto& l) {
            return l->object == object && l->address == address && l->queue == queue &&
                   l->block == block;
        });
        if (it == w.listeners.end()) return kIllegalOperation;
        rec = *it;
        w.listeners.erase(it);
    }
    // Outside the world lock: a running block may itself be calling the layer.
    std::lock_guard g(rec->gate);
    rec->alive = false;
    return kNoError;
}

// Registers the procedure without starting it. The handle is the address of the record, which
// stays the same when the record's owner is moved into the vector or the vector grows.
Status device_create_io_proc_id(ObjectId device, IoProc proc, void* client_data, IoProcId* out_id) {
    Lock lk;
    auto& w = WorldAccess::ready(lk);
    if (!proc || !out_id) return kParamError;
    if (Status f = w.fault(Operation::CreateIoProc, 0, device)) return f;
    sim::Device* d = w.device(device);
    if (!d) return kBadObject;
    if (!d->alive) return kBadDevice;
    auto rec = std::make_unique<IoProcRecord>();
    rec->device = device;
    rec->proc = proc;
    rec->client = client_data;
    *out_id = rec.get();
    d->procs.push_back(std::move(rec));
    return kNoError;
}

namespace {
// Compares addresses without looking inside `id`, so a handle that was already destroyed is just
// not found.
template <class W>
IoProcRecord* find_proc(W& w, ObjectId device, IoProcId id) {
    sim::Device* d = w.device(device);
    if (!d) return nullptr;
    for (auto& p : d->procs)
        if (p.get() == id) return p.get();
    return nullptr;
}
}  // namespace

Status device_destroy_io_proc_id(ObjectId device, IoProcId id) {
    Lock lk;
    auto& w = WorldAccess::ready(lk);
    sim::Device* d = w.device(device);
    if (!d) return kBadObject;
    auto it =
        std::find_if(d->procs.begin(), d->procs.end(), [&](auto& p) { return p.get() == id; });
    if (it == d->procs.end()) return kIllegalOperation;
    // Frees the record, and with it the handle and its timings. Cycles walk this list under the
    // same lock, so the removal cannot happen in the middle of one on another thread.
    d->procs.erase(it);
    return kNoError;
}

// Sets a flag; the procedure is first called in the device's next cycle, or the next one of the
// main sub-device for an aggregate. A second start succeeds without another notification.
Status device_start(ObjectId device, IoProcId id) {
    Lock lk;
    auto& w = WorldAccess::ready(lk);
    if (Status f = w.fault(Operation::Start, 0, device)) return f;
    sim::Device* d = w.device(device);
    if (!d) return kBadObject;
    if (!d->alive) return kBadDevice;
    IoProcRecord* p = find_proc(w, device, id);
    if (!p) return kIllegalOperation;
    if (!p->running) {
        p->running = true;
        w.notify(device, {kDeviceIsRunningSomewhere});
        // A running aggregate also makes its main sub-device count as running somewhere, so
        // listeners on that device are told as well.
        if (d->aggregate) w.notify(d->main_sub, {kDeviceIsRunningSomewhere});
    }
    return kNoError;
}

Status device_stop(ObjectId device, IoProcId id) {
    // Holding the world lock means no cycle of this device is running now
    // (cycles run under it), and none will call the procedure after this.
    Lock lk;
    auto& w = WorldAccess::ready(lk);
    if (Status f = w.fault(Operation::Stop, 0, device)) return f;
    IoProcRecord* p = find_proc(w, device, id);
    if (!p) return w.device(device) ? kIllegalOperation : kBadObject;
    if (p->running) {
        p->running = false;
        w.notify(device, {kDeviceIsRunningSomewhere});
    }
    return kNoError;
}

TapDescription TapDescription::stereo_global_tap_excluding(std::vector<ObjectId> excluded) {
    TapDescription t;
    t.is_global = true;
    t.processes = std::move(excluded);
    std::random_device rd;
    // One random byte per draw. The next two lines then fix a few bits: whatever byte 6 was, its
    // high half becomes 4, and 0xFF in byte 8 becomes 0xBF.
    for (auto& b : t.uuid) b = static_cast<std::uint8_t>(rd());
    t.uuid[6] = static_cast<std::uint8_t>((t.uuid[6] & 0x0F) | 0x40);  // version 4
    t.uuid[8] = static_cast<std::uint8_t>((t.uuid[8] & 0x3F) | 0x80);  // variant 1
    return t;
}

// Uses the same list and a fresh UUID; clearing is_global turns the list from processes to leave
// out into processes to take.
TapDescription TapDescription::stereo_mixdown_of(std::vector<ObjectId> included) {
    TapDescription t = stereo_global_tap_excluding(std::move(included));
    t.is_global = false;
    return t;
}

// Dashes before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 form, 36 characters in upper case.
// This text is the tap's UID, so create_process_tap() and aggregate descriptions have to match it
// exactly.
std::string TapDescription::uuid_string() const {
    static const char* hex = "0123456789ABCDEF";
    std::string s;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        s += hex[uuid[i] >> 4];
        s += hex[uuid[i] & 15];
    }
    return s;
}

Status create_process_tap(const TapDescription& description, ObjectId* out_tap) {
    Lock lk;
    auto& w = WorldAccess::ready(lk);
    if (!out_tap) return kParamError;
    if (Status f = w.fault(Operation::CreateTap, 0, 0)) return f;
    const std::string uid = description.uuid_string();
    // The UID identifies the tap in aggregate descriptions, so using one description twice is
    // refused while the first tap exists.
    if (w.tap_by_uid(uid)) return kIllegalOperation;
    sim::Tap t;
    t.id = w.next_id++;
    t.desc = description;
    t.uid = uid;
    t.stream = w.next_id++;
    w.stream_owner[t.stream] = t.id;
    *out_tap = t.id;
    w.taps[t.id] = std::move(t);
    w.notify(kSystemObject, {kTaps});
    return kNoError;
}

// Aggregates that list the tap are not changed: they keep its slot, and run_aggregate() fills that
// with silence.
Status destroy_process_tap(ObjectId tap) {
    Lock lk;
    auto& w = WorldAccess::ready(lk);
    auto it = w.taps.find(tap);
    if (it == w.taps.end()) return kBadObject;
    w.stream_owner.erase(it->second.stream);
    w.taps.erase(it);
    w.notify(kSystemObject, {kTaps});
    return kNoError;
}

// Builds an aggregate from a description. All checks come before the new id is taken, so a refused
// call leaves the world unchanged. The result gets no clock of its own and runs with its main
// sub-device.
Status create_aggregate_device(const cf::Dictionary* description, ObjectId* out_device) {
    Lock lk;
    auto& w = WorldAccess::ready(lk);
    if (!description || !out_device) return kParamError;
    if (Status f = w.fault(Operation::CreateAggregate, 0, 0)) return f;
    auto text = [&](const cf::Object* o) -> std::optional<std::string> {
        auto* s = cf::as_string(o);
        if (!s) return std::nullopt;
        return s->to_utf8_lossy();
    };
    auto name = text(description->find(kAggregateNameKey));
    auto uid = text(description->find(kAggregateUidKey));
    if (!name || !uid || uid->empty()) return kIllegalOperation;
    if (w.device_by_uid(*uid)) return kIllegalOperation;
    std::vector<ObjectId> subs, taps;
    if (auto* list = cf::as_array(description->find(kAggregateSubDeviceListKey))) {
        for (std::size_t i = 0; i < list->size(); ++i) {
            auto* entry = cf::as_dictionary(list->at(i));
            auto su = entry ? text(entry->find(kSubDeviceUidKey)) : std::nullopt;
            sim::Device* sd = su ? w.device_by_uid(*su) : nullptr;
            // Aggregates cannot be nested, and one unknown or dead sub-device fails the whole call
            // instead of being skipped.
            if (!sd || sd->aggregate || !sd->alive) return kBadDevice;
            subs.push_back(sd->id);
        }
    }
    if (auto* list = cf::as_array(description->find(kAggregateTapListKey))) {
        for (std::size_t i = 0; i < list->size(); ++i) {
            auto* entry = cf::as_dictionary(list->at(i));
            auto tu = entry ? text(entry->find(kSubTapUidKey)) : std::nullopt;
            sim::Tap* t = tu ? w.tap_by_uid(*tu) : nullptr;
            if (!t) return kBadObject;
            taps.push_back(t->id);
        }
    }
    if (subs.empty()) return kIllegalOperation;  // nothing to clock it
    // The first sub-device provides the clock unless the description names another one from the
    // same list.
    ObjectId main = subs.front();
    if (auto m = text(description->find(kAggregateMainSubDeviceKey))) {
        sim::Device* md = w.device_by_uid(*m);
        if (!md || std::find(subs.begin(), subs.end(), md->id) == subs.end())
            return kIllegalOperation;
        main = md->id;
    }
    sim::Device* md = w.device(main);
    if (!md || !md->spec.output_channels)
        return kIllegalOperation;  // its output must play somewhere
    const ObjectId id = w.next_id++;
    sim::Device& a = w.devices[id];
    a.id = id;
    a.aggregate = true;
    a.uid = *uid;
    a.name = *name;
    a.main_sub = main;
    a.subs = subs;
    a.taps = taps;
    a.spec.uid = *uid;
    a.spec.name = *name;
    a.spec.transport = kTransportAggregate;
    auto* priv = cf::as_number(description->find(kAggregateIsPrivateKey));
    a.is_private = priv && priv->as_i64() != 0;
    std::size_t n_in = 0, n_out = 0;
    for (ObjectId s : subs) {
        sim::Device* sd = w.device(s);
        if (!sd) continue;
        // One buffer per stream at the full frame limit, in the order run_aggregate() fills them:
        // sub-devices in list order, then taps. A change of buffer size later needs no new memory.
        for (std::size_t k = 0; k < sd->in_streams.size(); ++k)
            a.agg_in.emplace_back(std::size_t(sim::kMaxFrames) * sd->spec.input_channels, 0.0f);
        for (std::size_t k = 0; k < sd->out_streams.size(); ++k)
            a.agg_out.emplace_back(std::size_t(sim::kMaxFrames) * sd->spec.output_channels, 0.0f);
        n_in += sd->in_streams.size();
        n_out += sd->out_streams.size();
    }
    // Two channels for each tap, even a mono one, which then uses half of the room.
    for (std::size_t k = 0; k < taps.size(); ++k)
        a.agg_in.emplace_back(std::size_t(sim::kMaxFrames) * 2, 0.0f);
    a.agg_in_list.resize(n_in + taps.size());
    a.agg_out_list.resize(n_out);
    // Input is found through the streams of the sub-devices and taps, so the aggregate's own count
    // stays 0.
    a.spec.input_channels = 0;
    a.spec.output_channels = md->spec.output_channels;
    a.domain = md->domain;
    *out_device = id;
    w.notify(kSystemObject, {kDevices});
    return kNoError;
}

// No clock has to be retired, since an aggregate never drives one. Its procedure handles become
// void, running or not, and the sub-devices and taps stay as they are.
Status destroy_aggregate_device(ObjectId device) {
    Lock lk;
    auto& w = WorldAccess::ready(lk);
    sim::Device* d = w.device(device);
    if (!d || !d->aggregate) return kBadObject;
    w.devices.erase(device);
    w.notify(kSystemObject, {kDevices});
    return kNoError;
}

}  // namespace hal
