// Devices: adding and removing them, the default devices, and the setters
// that script a device's state.
#include <algorithm>
#include <cmath>

#include "hal/world/world_impl.hpp"

namespace hal::sim {

// Keeps the table of simulated devices: entries are built with their streams, buffers and clock
// domain, changed by the setters, and taken out again. The public World methods take the world
// lock, which the IO cycles also hold, so a cycle never sees a half-made change. Changes that
// affect timing wake the clock threads through cv, so that they work out their next cycle anew,
// and notify reports what listeners can observe. When a device dies or goes, fix_defaults moves
// the defaults off it.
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
    // Zero, negative, infinite and NaN rates all fall back to 48000. Only d.rate is corrected;
    // d.spec keeps the value given.
    d.rate = spec.rate_hz > 0 && std::isfinite(spec.rate_hz) ? spec.rate_hz : 48000;
    d.clock_ppm = std::isfinite(spec.clock_ppm) ? spec.clock_ppm : 0.0;
    // With a minimum of 512 and a maximum of 256 the upper bound becomes 512, so the buffer is
    // 512. std::clamp needs its bounds in order.
    d.buffer = std::clamp(spec.buffer_frames, d.spec.min_buffer_frames,
                          std::max(d.spec.min_buffer_frames, d.spec.max_buffer_frames));
    d.data_source = spec.output_data_source;
    // Streams draw their ids from the same counter as devices, so the two never collide.
    // stream_owner leads from a stream back to its device.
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
        auto c = load_clip(spec.input.path);
        if (c) clip = *c;
    }
    d.input = SourceState(spec.input, clip);
    const std::size_t frames = kMaxFrames;
    // At least one channel is kept even where the device has none: run_cycle renders the input
    // source into own_bus as mono scratch, also on a device without output.
    d.in_buf.assign(frames * std::max(1u, spec.input_channels), 0.0f);
    d.out_buf.assign(frames * std::max(1u, spec.output_channels), 0.0f);
    d.bus = d.out_buf;
    d.own_bus = d.out_buf;
    d.agg_bus = d.out_buf;
    d.late = d.out_buf;
    d.played = d.out_buf;
    // The domain must come before the epoch. A new domain takes its start_ns from now(), and the
    // unsigned subtraction below would wrap if the epoch were earlier.
    d.domain = domain_for(spec.clock, id);
    d.epoch_ns = now();
    // A device joining a running clock starts at the clock's current frame.
    if (!spec.clock.empty()) {
        // The frame is rounded down and the epoch moved back to that frame's time. At a clock rate
        // of 48000, joining 10,010,000 ns after the start gives 480.48, so frame 480 and an epoch
        // 10,000,000 ns after the start.
        const auto dt = static_cast<long double>(d.epoch_ns - d.domain->start_ns);
        d.epoch_frames = d.sample_time = static_cast<std::uint64_t>(dt * clock_rate(d) / 1e9L);
        d.epoch_ns = d.domain->start_ns +
                     static_cast<std::uint64_t>(static_cast<long double>(d.sample_time) * 1e9L /
                                                clock_rate(d));
    }
    cv.notify_all();
    notify(kSystemObject, {kDevices});
    share_presence(d.uid, true);
    return id;
}

void World::Impl::fix_defaults() {
    auto pick = [&](bool input) -> ObjectId {
        for (auto& [id, d] : devices)
            if (!d.aggregate && d.alive && (input ? d.spec.input_channels : d.spec.output_channels))
                return id;
        return 0;
    };
    Device* in = device(default_input);
    // A default of 0 is left alone, so a device that turns up later does not become the default by
    // itself. pick returns 0 when no live device fits.
    if (default_input && (!in || !in->alive)) set_default(true, pick(true));
    Device* out = device(default_output);
    if (default_output && (!out || !out->alive)) set_default(false, pick(false));
}

void World::Impl::remove_device(ObjectId id) {
    Device* d = device(id);
    if (!d || d->aggregate) return;
    d->alive = false;
    notify(id, {kDeviceIsAlive});
    for (auto& p : d->procs) p->running = false;
    // Aggregates built on it die with it.
    for (auto& [aid, a] : devices)
        if (a.aggregate && std::find(a.subs.begin(), a.subs.end(), id) != a.subs.end()) {
            // The aggregate is only marked dead and stopped; its entry stays in the table until
            // destroy_aggregate_device.
            a.alive = false;
            for (auto& p : a.procs) p->running = false;
        }
    // Copied because erase destroys the device, while both are still needed after it.
    const std::string uid = d->uid;
    const std::shared_ptr<Domain> dom = d->domain;
    devices.erase(id);
    // Must follow the erase: retire_if_idle keeps the clock as long as it finds a device on it.
    retire_if_idle(dom);
    fix_defaults();
    cv.notify_all();
    notify(kSystemObject, {kDevices});
    share_presence(uid, false);
}

void World::Impl::set_default(bool input, ObjectId id, bool from_shared) {
    ObjectId& slot = input ? default_input : default_output;
    if (slot == id) return;
    slot = id;
    notify(kSystemObject, {input ? kDefaultInputDevice : kDefaultOutputDevice});
    // Only a choice made here is written out. One that came from the shared state would otherwise
    // be echoed back to it. The UID is written rather than the id, and an empty string when there
    // is no such device.
    if (shared && shared_synced && !from_shared && !applying_shared) {
        Device* d = device(id);
        shared_seen = shared->write_default(input, d ? d->uid : std::string());
        shared_seen_atomic = shared_seen;
    }
}

bool World::Impl::running_somewhere(const Device& d) const {
    if (d.running_elsewhere) return true;
    for (auto& p : d.procs)
        if (p->running) return true;
    // A device also counts as running while an aggregate that lists it runs, whether or not it is
    // the main sub-device.
    for (auto& [id, a] : devices) {
        if (!a.aggregate || std::find(a.subs.begin(), a.subs.end(), d.id) == a.subs.end()) continue;
        for (auto& p : a.procs)
            if (p->running) return true;
    }
    return false;
}

ObjectId World::add_device(const DeviceSpec& spec) {
    Lock lk(impl_->mu);
    return impl_->add_device(spec);
}

void World::remove_device(ObjectId device) {
    Lock lk(impl_->mu);
    impl_->remove_device(device);
    // Comes last because it may release the lock while it waits for the stopped threads.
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

void World::set_default_write_delay(std::optional<std::chrono::nanoseconds> delay) {
    Lock lk(impl_->mu);
    impl_->default_write_delay = delay;
}

void World::set_nominal_rate(ObjectId device, double rate_hz) {
    Lock lk(impl_->mu);
    Device* d = impl_->device(device);
    if (!d) return;
    // Written as a negation so that NaN is caught too. The odd value is only kept in odd_rate;
    // d->rate, and with it the timing, stays as it was.
    if (!(rate_hz > 0) || !std::isfinite(rate_hz)) {
        d->odd_rate = rate_hz;
        impl_->notify(device, {kNominalSampleRate});
        return;
    }
    const bool was_odd = d->odd_rate.has_value();
    d->odd_rate.reset();
    // Going from 48000 to 0 and back to 48000 ends here: the clock never changed, but listeners
    // must hear that the odd value has gone.
    if (d->rate == rate_hz) {
        if (was_odd) impl_->notify(device, {kNominalSampleRate});
        return;
    }
    // Has to run while the old rate is still set, as in set_clock_ppm.
    impl_->rebase(*d);
    d->rate = rate_hz;
    impl_->cv.notify_all();
    impl_->notify(device, {kNominalSampleRate});
}

void World::set_clock_ppm(ObjectId device, double ppm) {
    Lock lk(impl_->mu);
    Device* d = impl_->device(device);
    if (!d || d->aggregate || !std::isfinite(ppm)) return;
    const bool named = !d->spec.clock.empty();
    for (auto& [id, other] : impl_->devices) {
        if (other.aggregate) continue;
        // Devices on one named clock drift together, so all of them get the new value. An unnamed
        // clock has only this device.
        if (&other != d && !(named && other.domain == d->domain)) continue;
        impl_->rebase(other);  // keeps the next cycle's time
        other.clock_ppm = ppm;
    }
    impl_->cv.notify_all();
}

void World::set_alive(ObjectId device, bool alive) {
    Lock lk(impl_->mu);
    Device* d = impl_->device(device);
    if (!d || d->alive == alive) return;
    d->alive = alive;
    if (alive) {
        // The device goes on from its old frame count as of now. With the old epoch, 10 seconds
        // away at 48000 would leave 480,000 frames to catch up.
        d->epoch_ns = impl_->now();
        d->epoch_frames = d->sample_time;
    }
    impl_->cv.notify_all();
    impl_->notify(device, {kDeviceIsAlive});
    // A default that moved away when the device died does not move back when it returns.
    impl_->fix_defaults();
    impl_->notify(kSystemObject, {kDevices});
}

void World::set_output_data_source(ObjectId device, std::uint32_t source) {
    Lock lk(impl_->mu);
    Device* d = impl_->device(device);
    // While no source has been set, any value counts as a change, even 0.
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

void World::set_input_source(ObjectId device, const Source& source) {
    // The clip is loaded before the lock is taken, so reading the file does not hold up the IO
    // cycles. If loading fails, the source gets a null clip.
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

}  // namespace hal::sim
