// Clocks and IO: clock domains and their threads, the IO cycle of a device,
// the scripted timeline, stepping in manual mode, and the IO procedure
// calls. Cycles run under the world lock, which is what makes device_stop
// synchronous.
#include <algorithm>
#include <thread>

#include "hal/world/world_impl.hpp"
#include "velmo/realtime.hpp"

namespace hal::sim {

std::shared_ptr<Domain> World::Impl::domain_for(const std::string& name, ObjectId id) {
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
    dom->start_ns = now();
    domains[key] = dom;
    all_domains.push_back(dom);
    if (mode == ClockMode::Realtime) start_domain_thread(dom);
    return dom;
}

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
    if (!dom) return;
    for (auto& [id, d] : devices)
        if (!d.aggregate && d.domain == dom) return;
    ++dom->generation;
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

void World::Impl::run_domain(Domain* dom, std::uint64_t generation) {
    Lock lk(mu);
    while (dom->generation == generation) {
        Device* next = earliest(dom);
        if (!next) {
            cv.wait(lk);
            continue;
        }
        const std::uint64_t t = event_ns(*next);
        if (steady_ns() < t) {
            cv.wait_until(lk, SteadyClock::time_point(std::chrono::nanoseconds(t)));
            continue;  // something may have changed while we slept
        }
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
    const std::uint64_t t0 = steady_ns();
    {
        velmo::rt::RealtimeScope realtime;
        rec.proc(d.id, &now, in, &in_time, out, &out_time, rec.client);
    }
    const std::uint64_t dt = steady_ns() - t0;
    rec.durations.add(dt);
    d.stats.durations.add(dt);
    ++d.stats.calls;
}

void World::Impl::run_cycle(Device& d) {
    const std::uint32_t n = d.buffer;
    const std::uint64_t s = d.sample_time;
    const std::uint32_t ich = d.spec.input_channels;
    const std::uint32_t och = d.spec.output_channels;

    TimeStamp ts;
    ts.sample_time = static_cast<double>(s);
    ts.host_time = event_ns(d);
    ts.flags = kTimeStampSampleTimeValid | kTimeStampHostTimeValid | kTimeStampRateScalarValid;
    TimeStamp in_time = ts;
    in_time.host_time = frame_ns(d, s);
    TimeStamp out_time = ts;
    out_time.host_time =
        frame_ns(d, s) +
        static_cast<std::uint64_t>(double(d.spec.output_latency + d.spec.output_safety_offset) *
                                   1e9 / d.rate);

    if (ich) {
        if (d.uid == kDriverMicUid) {
            // The driver's microphone hears the loopback kDriverLatencyFrames later.
            for (std::uint32_t i = 0; i < n; ++i) {
                const std::uint64_t f = s + i;
                const bool have = f >= kDriverLatencyFrames &&
                                  f - kDriverLatencyFrames < loop_written &&
                                  loop_written - (f - kDriverLatencyFrames) <= kRingFrames;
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
    if (plays)
        for (auto& p : players) {
            std::swap(p.prev, p.buf);
            p.prev_frames = p.frames;
            p.frames = n;
            p.source.render(p.buf.data(), n, d.rate);
        }

    Buffer inb{ich, n * ich * 4, d.in_buf.data()};
    BufferList in{ich ? 1u : 0u, &inb};
    Buffer outb{och, n * och * 4, d.out_buf.data()};
    BufferList out{och ? 1u : 0u, &outb};
    if (och) std::fill(d.own_bus.begin(), d.own_bus.begin() + std::size_t(n) * och, 0.0f);
    for (auto& p : d.procs) {
        if (!p->running) continue;
        if (och) std::fill(d.out_buf.begin(), d.out_buf.begin() + std::size_t(n) * och, 0.0f);
        call_proc(d, *p, ts, &in, in_time, &out, out_time);
        for (std::size_t i = 0; i < std::size_t(n) * och; ++i) d.own_bus[i] += d.out_buf[i];
    }

    if (och) {
        // Aggregate devices clocked by this one; their output plays here.
        std::fill(d.agg_bus.begin(), d.agg_bus.begin() + std::size_t(n) * och, 0.0f);
        for (auto& [id, a] : devices)
            if (a.aggregate && a.main_sub == d.id) run_aggregate(a, d, n, ts);

        std::fill(d.bus.begin(), d.bus.begin() + std::size_t(n) * och, 0.0f);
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
        if (!muted(own_process)) {
            if (virtual_out) {
                for (std::size_t i = 0; i < std::size_t(n) * och; ++i)
                    d.bus[i] += d.own_bus[i] + d.agg_bus[i];
            } else {
                const std::size_t m = std::size_t(std::min(n, d.late_frames)) * och;
                for (std::size_t i = 0; i < m; ++i) d.bus[i] += d.late[i];
            }
        }
        // What was heard now is what a tap of our own sound delivers next
        // cycle; what was written now is heard next cycle.
        std::swap(d.played, d.late);
        d.played_frames = virtual_out ? n : d.late_frames;
        if (virtual_out) {
            for (std::size_t i = 0; i < std::size_t(n) * och; ++i)
                d.played[i] = d.own_bus[i] + d.agg_bus[i];
        }
        for (std::size_t i = 0; i < std::size_t(n) * och; ++i)
            d.late[i] = d.own_bus[i] + d.agg_bus[i];
        d.late_frames = n;
        if (d.uid == kDriverLoopbackUid) {
            for (std::uint32_t i = 0; i < n; ++i) {
                const std::uint64_t dst = (s + i) % kRingFrames;
                for (std::uint32_t c = 0; c < kRingChannels; ++c)
                    loop_ring[dst * kRingChannels + c] = d.bus[i * och + std::min(c, och - 1)];
            }
            loop_written = s + n;
        }
        if (d.recording)
            d.recorded.insert(d.recorded.end(), d.bus.begin(),
                              d.bus.begin() + std::size_t(n) * och);
    } else if (d.recording && ich) {
        d.recorded.insert(d.recorded.end(), d.in_buf.begin(),
                          d.in_buf.begin() + std::size_t(n) * ich);
    }
    d.sample_time += n;
    ++d.cycles;
}

bool World::Impl::run_one(std::uint64_t limit) {
    Device* best = nullptr;
    for (auto& dom : all_domains) {
        Device* d = earliest(dom.get());
        if (d && (!best || event_ns(*d) < event_ns(*best))) best = d;
    }
    const bool have_action = !timeline.empty() && timeline.begin()->first.first <= limit;
    if (have_action && (!best || timeline.begin()->first.first <= event_ns(*best))) {
        auto node = timeline.extract(timeline.begin());
        set_manual_now(node.key().first);
        node.mapped()();
        return true;
    }
    if (!best || event_ns(*best) > limit) return false;
    set_manual_now(event_ns(*best));
    run_cycle(*best);
    return true;
}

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

void World::schedule(std::chrono::nanoseconds from_now, std::function<void()> action) {
    Lock lk(impl_->mu);
    Impl& w = *impl_;
    const std::uint64_t at =
        w.now() + static_cast<std::uint64_t>(std::max<std::int64_t>(0, from_now.count()));
    w.timeline.emplace(std::make_pair(at, w.timeline_seq++), std::move(action));
    w.ensure_timeline_thread();
    w.cv.notify_all();
}

void World::advance(std::chrono::nanoseconds duration) {
    Lock lk(impl_->mu);
    Impl& w = *impl_;
    if (w.mode != ClockMode::Manual) return;
    const std::uint64_t target = w.manual_now + static_cast<std::uint64_t>(duration.count());
    while (w.run_one(target)) {
    }
    w.set_manual_now(target);
}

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
        Device* t = w.device(target_id);
        if (!t || !w.clocked(*t) || t->cycles >= want) break;
        if (!w.run_one(UINT64_MAX)) break;
    }
}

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

}  // namespace hal::sim

namespace hal {

using sim::Lock;
using sim::Operation;
using sim::WorldAccess;

std::uint64_t host_time_now() {
    Lock lk;
    auto& w = WorldAccess::ready(lk);
    return w.now();
}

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
    d->procs.erase(it);
    return kNoError;
}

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

}  // namespace hal
