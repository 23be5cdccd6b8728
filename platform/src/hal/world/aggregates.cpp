// Private aggregate devices: their IO cycle, run inside the cycle of their
// main sub-device, and their creation from a description dictionary.
#include <algorithm>
#include <optional>

#include "hal/world/world_impl.hpp"

namespace hal::sim {

// An aggregate has no cycle of its own here: run_cycle of its main sub-device calls run_aggregate,
// which lines up one input buffer per sub-device stream and then one per tap, calls the running
// procedures, and adds what they wrote for the main device to main.agg_bus, which run_cycle then
// plays. create_aggregate_device checks the whole description before it stores anything, then
// sizes the buffers and lists in the same order, sub-devices before taps, that the cycle walks.
// Both sides run under the world lock, so the layout cannot change in mid-cycle.
void World::Impl::run_aggregate(Device& a, Device& main, std::uint32_t n, const TimeStamp& ts) {
    // Returning here skips the counters at the end, so cycles and sample_time stand still while no
    // procedure runs.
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
            // Only the main sub-device has input for this very cycle. The others deliver silence,
            // which keeps their place in the buffer list.
            if (s == &main)
                std::copy(main.in_buf.begin(), main.in_buf.begin() + std::size_t(n) * ch,
                          buf.begin());
            else
                std::fill(buf.begin(), buf.begin() + std::size_t(n) * ch, 0.0f);
            // The size is in bytes of float samples: 512 frames of 2 channels give 512 * 2 * 4 =
            // 4096.
            a.agg_in_list[bi] = Buffer{ch, n * ch * 4, buf.data()};
        }
    }
    for (ObjectId tid : a.taps) {
        auto it = taps.find(tid);
        // A tap that has gone still gets its buffer, as two channels of silence, so the procedure
        // sees an unchanged list.
        const std::uint32_t ch = it != taps.end() && it->second.desc.is_mono ? 1 : 2;
        auto& buf = a.agg_in[bi];
        if (it != taps.end())
            mix_tap(it->second, main, n, buf.data(), ch);
        else
            std::fill(buf.begin(), buf.begin() + std::size_t(n) * ch, 0.0f);
        a.agg_in_list[bi] = Buffer{ch, n * ch * 4, buf.data()};
        ++bi;
    }
    // SIZE_MAX means no output stream of the main device was found. Otherwise this is the index of
    // its first one, the only one that gets mixed below.
    std::size_t main_out = SIZE_MAX;
    std::size_t bo = 0;
    for (ObjectId sub : a.subs) {
        Device* s = device(sub);
        if (!s) continue;
        for (std::size_t k = 0; k < s->out_streams.size(); ++k, ++bo) {
            if (s == &main && main_out == SIZE_MAX) main_out = bo;
            a.agg_out_list[bo] = Buffer{s->spec.output_channels, n * s->spec.output_channels * 4,
                                        a.agg_out[bo].data()};
        }
    }
    BufferList in{static_cast<std::uint32_t>(bi), a.agg_in_list.data()};
    BufferList out{static_cast<std::uint32_t>(bo), a.agg_out_list.data()};
    const std::uint32_t och = main.spec.output_channels;
    for (auto& p : a.procs) {
        if (!p->running) continue;
        // The procedures share these buffers, so each starts from silence. Without this, the first
        // one's samples would be added to the bus again with the second one's.
        for (std::size_t k = 0; k < bo; ++k)
            std::fill(a.agg_out[k].begin(), a.agg_out[k].begin() + a.agg_out_list[k].byte_size / 4,
                      0.0f);
        call_proc(a, *p, ts, &in, ts, &out, ts);
        // What a procedure writes for the other sub-devices is dropped. The sum is added because
        // several aggregates may share this main device; run_cycle clears agg_bus before the
        // first.
        if (main_out != SIZE_MAX)
            for (std::size_t i = 0; i < std::size_t(n) * och; ++i)
                main.agg_bus[i] += a.agg_out[main_out][i];
    }
    ++a.cycles;
    a.sample_time += n;
}

}  // namespace hal::sim

namespace hal {

using sim::Lock;
using sim::Operation;
using sim::WorldAccess;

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
    // The name may be empty, the UID may not.
    if (!name || !uid || uid->empty()) return kIllegalOperation;
    if (w.device_by_uid(*uid)) return kIllegalOperation;
    std::vector<ObjectId> subs, taps;
    if (auto* list = cf::as_array(description->find(kAggregateSubDeviceListKey))) {
        for (std::size_t i = 0; i < list->size(); ++i) {
            auto* entry = cf::as_dictionary(list->at(i));
            auto su = entry ? text(entry->find(kSubDeviceUidKey)) : std::nullopt;
            sim::Device* sd = su ? w.device_by_uid(*su) : nullptr;
            // Aggregates cannot be nested, and one bad entry refuses the whole request.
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
    ObjectId main = subs.front();
    // Without a string under this key the first sub-device stays the main one. A named one must
    // already be in the list.
    if (auto m = text(description->find(kAggregateMainSubDeviceKey))) {
        sim::Device* md = w.device_by_uid(*m);
        if (!md || std::find(subs.begin(), subs.end(), md->id) == subs.end())
            return kIllegalOperation;
        main = md->id;
    }
    sim::Device* md = w.device(main);
    if (!md || !md->spec.output_channels)
        return kIllegalOperation;  // its output must play somewhere
    // Nothing below returns an error, so a refused request uses up no id and leaves no half-built
    // device.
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
        // Room for kMaxFrames, the limit add_device sets on a device's buffer, spares the cycle
        // any allocation.
        for (std::size_t k = 0; k < sd->in_streams.size(); ++k)
            a.agg_in.emplace_back(std::size_t(sim::kMaxFrames) * sd->spec.input_channels, 0.0f);
        for (std::size_t k = 0; k < sd->out_streams.size(); ++k)
            a.agg_out.emplace_back(std::size_t(sim::kMaxFrames) * sd->spec.output_channels, 0.0f);
        n_in += sd->in_streams.size();
        n_out += sd->out_streams.size();
    }
    // Two channels are reserved even for a mono tap, which then fills only the first n samples.
    for (std::size_t k = 0; k < taps.size(); ++k)
        a.agg_in.emplace_back(std::size_t(sim::kMaxFrames) * 2, 0.0f);
    a.agg_in_list.resize(n_in + taps.size());
    a.agg_out_list.resize(n_out);
    a.spec.input_channels = 0;
    a.spec.output_channels = md->spec.output_channels;
    // Sharing the domain does not keep its clock going: retire_if_idle passes over aggregates.
    a.domain = md->domain;
    *out_device = id;
    w.notify(kSystemObject, {kDevices});
    return kNoError;
}

Status destroy_aggregate_device(ObjectId device) {
    Lock lk;
    auto& w = WorldAccess::ready(lk);
    sim::Device* d = w.device(device);
    // An ordinary device is refused just like an unknown id. Erasing an aggregate also frees its
    // procedure records, so their ids must not be used afterwards.
    if (!d || !d->aggregate) return kBadObject;
    w.devices.erase(device);
    w.notify(kSystemObject, {kDevices});
    return kNoError;
}

}  // namespace hal
