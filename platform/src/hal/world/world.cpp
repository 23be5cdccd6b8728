// The world as a whole: the one instance, reset and clearing, faults, and
// keeping in step with other processes of a shared world.
#include <cstdlib>
#include <thread>

#include "hal/world/world_impl.hpp"
#include "host_time/host_time.hpp"

namespace hal::sim {

// Runs the life cycle of the single world: first load, reset, thread shutdown and the merge with
// state shared between processes. Calls that enter through WorldAccess::ready load the world if
// needed, then take in outside changes. A reset stops the threads before it clears the state they
// use, then sets up the clock and the shared world anew. In real time a watcher thread also picks
// up outside changes between calls.
World& World::get() {
    static World world;
    return world;
}

World::World() : impl_(new Impl) {
    // The ring gets its size once, 65536 frames of 2 channels or 131072 floats; clear only zeroes
    // it.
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

World::Impl& WorldAccess::ready(Lock& lk) {
    World::Impl& i = impl();
    lk = Lock(i.mu);
    if (!i.loaded) {
        // Loading can run reset, which has to release the lock to join threads. The mutex is
        // recursive, so a hold kept here would survive that release.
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
    i.poll_server();
    i.join_retired(lk);
    return i;
}

void World::reset(const Config& config) {
    Lock lk(impl_->mu);
    impl_->stop_threads(lk);
    impl_->clear();
    {
        auto dead = std::move(impl_->graveyard);
        impl_->graveyard.clear();
        lk.unlock();
        dead.clear();
        lk.lock();
    }
    impl_->mode = config.mode;
    impl_->loaded = true;
    std::string id = config.world_id;
    // An id in the config wins over the environment. If both are empty, `shared` stays null and
    // sync_shared returns at once.
    if (id.empty())
        if (const char* e = std::getenv("VELMO_SIM_WORLD")) id = e;
    impl_->shared_id = id;
    if (!id.empty()) impl_->shared = SharedWorld::open(id);
    const char* plugins = std::getenv("VELMO_SIM_HAL_FOLDER");
    impl_->plugin_folder = plugins ? plugins : "";
    const char* server = std::getenv("VELMO_SIM_AUDIO_SERVER");
    impl_->open_server(server ? server : "");
    if (config.mode == ClockMode::Manual) {
        // The time is published before the clock is switched over, so host_time never reads a
        // value left from an earlier world.
        g_manual_ns.store(impl_->manual_now, std::memory_order_release);
        host_time::testing::set_clock(&manual_clock);
    } else {
        host_time::testing::set_clock(nullptr);
        if (impl_->shared || !impl_->server_folder.empty()) {
            Impl* w = impl_;
            impl_->shared_watcher = std::thread([w] {
                while (!w->watcher_stop.load()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    // Read without the lock, which is why the generation last seen has an atomic
                    // copy. The pointer holds still because reset joins this thread before clear
                    // drops it.
                    const bool shared_changed =
                        w->shared && w->shared->generation() != w->shared_seen_atomic.load();
                    if (!shared_changed && !w->server_watched.load()) continue;
                    Lock inner(w->mu);
                    w->poll_server();
                    // The first sync offers this world's own defaults to the others, so the
                    // watcher does not start it and only follows up on later changes.
                    if (shared_changed && w->shared_synced) w->sync_shared();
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

void World::Impl::stop_threads(Lock& lk) {
    std::vector<std::thread> clocks = std::move(retired);
    retired.clear();
    for (auto& dom : all_domains) {
        // Moving the generation on is what tells a clock thread to end.
        ++dom->generation;
        if (dom->thread.joinable()) clocks.push_back(std::move(dom->thread));
    }
    timeline_stop = true;
    cv.notify_all();
    std::thread tl = std::move(timeline_thread);
    watcher_stop = true;
    std::thread sw = std::move(shared_watcher);
    // The threads may need the lock to finish, so joining them while holding it could deadlock.
    // Their handles were moved to locals first, which leaves the members empty meanwhile. The
    // caller must hold the lock exactly once.
    lk.unlock();
    for (auto& t : clocks) t.join();
    if (tl.joinable()) tl.join();
    if (sw.joinable()) sw.join();
    lk.lock();
    // Lowered only after the joins; any earlier and a thread could miss its signal to stop.
    timeline_stop = false;
    watcher_stop = false;
}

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
    // Our own process takes id 2, so the next object created gets 3.
    own_process = next_id++;
    processes[own_process] = static_cast<std::int32_t>(getpid());
    shared.reset();
    shared_synced = false;
    shared_seen = 0;
}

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
        // Nothing new since the last sync, which keeps the check on every ready call cheap.
        if (shared->generation() == shared_seen) return;
        snap = shared->read();
    }
    shared_seen = snap.generation;
    // Updated before the changes are applied, so the watcher stops treating this generation as
    // new.
    shared_seen_atomic = shared_seen;
    // A UID this world does not know (a device only the other process has,
    // or a leftover of an earlier run) leaves our own default alone.
    auto adopt = [&](bool input, const std::string& uid) {
        // An empty UID is a real value meaning no default, so unlike an unknown UID it does
        // replace ours.
        if (uid.empty()) return set_default(input, 0, true);
        if (Device* d = device_by_uid(uid)) set_default(input, d->id, true);
    };
    // While this is set, share_presence and share_driver return early. Without it, a device
    // removed below could be written back as a change of our own.
    applying_shared = true;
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
    // Defaults come last because adopt looks UIDs up in the device list, which the driver and
    // removal steps may change.
    adopt(true, snap.default_input);
    adopt(false, snap.default_output);
    applying_shared = false;
}

// Faults are tried in the order they were injected and the first match wins. One with a count of 2
// answers two matching calls and is then dropped; one with a count of 0 stays until clear_faults
// or a reset.
void World::inject_fault(const Fault& fault) {
    Lock lk(impl_->mu);
    impl_->faults.push_back(fault);
}

void World::clear_faults() {
    Lock lk(impl_->mu);
    impl_->faults.clear();
}

std::uint64_t World::now_ns() const {
    Lock lk(impl_->mu);
    return impl_->now();
}

}  // namespace hal::sim
