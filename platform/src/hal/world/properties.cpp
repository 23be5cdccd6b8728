// Properties: what each object answers for each selector, what may be
// written, and the property calls.
#include <algorithm>
#include <cstring>

#include "hal/world/world_impl.hpp"

namespace hal::sim {

namespace {
// The size of T becomes the size the caller sees for the property, so the type of the argument
// matters: a uint32 answers with 4 bytes, a double with 8.
template <class T>
void put(std::vector<std::uint8_t>& b, const T& v) {
    b.resize(sizeof(T));
    std::memcpy(b.data(), &v, sizeof(T));
}
// An empty list gives an empty buffer; the copy is skipped because data() may then be null.
void put_ids(std::vector<std::uint8_t>& b, const std::vector<ObjectId>& ids) {
    b.resize(ids.size() * 4);
    if (!ids.empty()) std::memcpy(b.data(), ids.data(), b.size());
}
}  // namespace

// Answers one property for has_property and for the size and data calls, with the lock already
// held. The result is either bytes in b or, when is_string is set, text in str; null_string marks
// a string property whose value is null. The qualifier matters for the two translate selectors
// alone. Objects are tried in the order system, process, tap, stream, device.
Status World::Impl::read(ObjectId obj, const PropertyAddress& a, std::uint32_t qsize, const void* q,
                         std::vector<std::uint8_t>& b, bool& is_string, bool& null_string,
                         std::string& str) {
    const Selector sel = a.selector;
    auto string = [&](const std::string& s) {
        is_string = true;
        str = s;
        return kNoError;
    };
    // The class is answered ahead of the per-object branches, because each kind of object has one
    // and those branches do not handle it.
    if (sel == kClass) {
        // devices[obj] is reached only after count has found the id, so the lookup cannot insert
        // an empty device.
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
                // The qualifier holds a string reference, not the characters, so its size must be
                // that of the pointer.
                if (qsize != sizeof(cf::StringRef) || !q) return kBadPropertySize;
                cf::StringRef s = *static_cast<const cf::StringRef*>(q);
                ObjectId found = 0;
                // A null or unknown uid is not an error: the call succeeds and reports object 0.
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
                // Players may be given the same pid; the last match visited is then the one
                // returned. No match gives 0 with success.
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
                // A tap has no rate of its own here. It reports that of the default output device,
                // or 48000 when there is none.
                Device* out = device(default_output);
                const std::uint32_t ch = t.desc.is_mono ? 1 : 2;
                StreamDescription f;
                f.sample_rate = out ? out->rate : 48000.0;
                f.format_id = kFormatLinearPcm;
                f.format_flags = kFormatFlagIsFloat | kFormatFlagIsPacked;
                // Samples are 32-bit floats with one frame per packet, so both sizes are 4 bytes
                // per channel: 4 for a mono tap, 8 for a stereo one.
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
        // Stereo at 48000 stands in when the stream's owning device cannot be found.
        std::uint32_t ch = 2;
        double rate = 48000;
        if (Device* d = device(sit->second)) {
            rate = d->rate;
            // A stream does not record its direction; it is an input if its device lists it among
            // the input streams.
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
    // An aggregate whose main sub-device is gone fails here for each selector below, even for its
    // name and uid. Its class was already answered above.
    if (!clock) return kBadDevice;
    const bool in = a.scope == kScopeInput;
    const bool out = a.scope == kScopeOutput;
    switch (sel) {
        case kDeviceUid:
            // A missing name shows in two ways: the uid succeeds with a null string, while kName
            // below is reported as unknown.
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
            // odd_rate changes only what is reported here. The available rates, the stream formats
            // and the tap format go on using the real rate.
            put(b, clock->odd_rate.value_or(clock->rate));
            return kNoError;
        case kAvailableRates: {
            // The range is a single point: a device at 44100 reports 44100 to 44100.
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
            // An aggregate reports its clock device's output latency and zero for other scopes. A
            // plain device answers per direction, and zero when the scope is neither input nor
            // output. The zeros are unsigned so that the answer stays 4 bytes wide.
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
        // Both selectors walk the same streams, so the channel counts come out in the same order
        // as the stream ids.
        case kStreamConfiguration: {
            std::vector<ObjectId> ids;
            std::vector<std::uint32_t> chans;
            auto add = [&](Device& x) {
                // Any scope other than input selects the output streams, so the global scope lists
                // those.
                auto& v = in ? x.in_streams : x.out_streams;
                for (ObjectId s : v) {
                    ids.push_back(s);
                    chans.push_back(in ? x.spec.input_channels : x.spec.output_channels);
                }
            };
            if (d->aggregate) {
                for (ObjectId s : d->subs)
                    if (Device* x = device(s)) add(*x);
                // Tap streams come after those of the sub-devices, and in the input scope only,
                // since a tap is something to record from.
                if (in)
                    for (ObjectId tid : d->taps) {
                        // A tap that no longer exists keeps its place, with id 0 and two channels,
                        // so the entries after it do not shift. A missing sub-device, by contrast,
                        // is skipped.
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
                // The layout is a 4-byte stream count followed by 4 bytes of channels per stream.
                // One stereo and one mono stream give 12 bytes holding 2, 2, 1.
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
            // The data source exists in the output scope alone, the same condition that write
            // applies.
            if (d->aggregate || !out || !d->data_source) return kUnknownProperty;
            put(b, *d->data_source);
            return kNoError;
        case kDeviceIsAlive:
            put(b, std::uint32_t(d->alive ? 1 : 0));
            return kNoError;
        case kDeviceIsRunning: {
            std::uint32_t r = 0;
            // One running proc is enough to make the device count as running.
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

// Called with the lock held. A refused write returns before anything is changed, and a write that
// changes a value notifies the listeners of that property.
Status World::Impl::write(ObjectId obj, const PropertyAddress& a, std::uint32_t size,
                          const void* data) {
    if (!data) return kParamError;
    // The size must be exactly 4; a larger buffer is refused, not cut short.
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
        // A default device must be alive, must not be an aggregate and must have channels in the
        // direction asked for. An id of 0 that names no device is refused too, so a default cannot
        // be cleared this way.
        if (!d || !d->alive || d->aggregate ||
            !(input ? d->spec.input_channels : d->spec.output_channels))
            return kBadDevice;
        // The delay has three cases: unset drops the write, zero applies it at once, and a
        // positive value applies it later. The caller gets kNoError in each of them.
        if (!default_write_delay) return kNoError;  // accepted, never reflected
        if (default_write_delay->count() == 0) {
            set_default(input, id);
        } else {
            // Until the entry falls due, a read still gives the old default, although this write
            // has reported success. The sequence number keeps two entries due at the same time
            // apart, so neither replaces the other.
            const std::uint64_t at =
                now() + static_cast<std::uint64_t>(default_write_delay->count());
            timeline.emplace(std::make_pair(at, timeline_seq++),
                             [this, input, id] { set_default(input, id); });
            ensure_timeline_thread();
            cv.notify_all();
        }
        return kNoError;
    }
    Device* d = device(obj);
    // Tells an object that exists but cannot be written from an id that is not known.
    if (!d)
        return devices.count(obj) || taps.count(obj) || processes.count(obj) ? kIllegalOperation
                                                                             : kBadObject;
    // Rate and buffer writes to an aggregate land on its main sub-device, the same device that
    // read reports them from.
    Device* clock = d->aggregate ? device(d->main_sub) : d;
    if (!clock) return kBadDevice;
    // A new rate or buffer size: the clock counts frames afresh from its next
    // cycle, and the device and an aggregate built on it both announce it.
    auto change_clock = [&](auto& field, auto value, Selector selector) {
        // Writing the current value again is silent: the clock is not rebased and no listener is
        // called.
        if (field == value) return;
        // rebase runs while the field still holds the old value; the new one is stored after it
        // and before the listeners are told.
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
                // The range test is negated as a whole so that NaN, which fails each comparison,
                // is refused too.
                return kUnsupportedOperation;
            }
            // Announced separately because the written rate may equal the real one, in which case
            // change_clock does nothing although the reported rate has changed. If the rate
            // differs as well, the clock device's listeners are called twice.
            if (clock->odd_rate) {  // a good rate written mends a broken report
                clock->odd_rate.reset();
                notify(clock->id, {kNominalSampleRate});
            }
            change_clock(clock->rate, r, kNominalSampleRate);
            return kNoError;
        }
        case kBufferFrameSize: {
            std::uint32_t v;
            if (!u32(v)) return kBadPropertySize;
            // With limits of 64 and 4096, both ends are accepted and 63 is not. The max covers a
            // device whose upper limit is below its lower one: the lower limit is then the one
            // size it takes.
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
            // Listeners hear of a real change only, and the address they must have registered
            // carries the output scope.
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

}  // namespace hal::sim

namespace hal {

using sim::Lock;
using sim::Operation;
using sim::WorldAccess;

// Finds out by doing the whole read and discarding the result, so it agrees with what read
// supports. Faults are not consulted here.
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
    // The translate selectors refuse a missing qualifier, which would make them look absent. A pid
    // of 0 and a null string get them past the size check, and finding no object still counts as
    // success.
    if (address.selector == kTranslatePidToProcess) {
        q = &pid;
        qs = 4;
    } else if (address.selector == kTranslateUidToDevice) {
        q = &none;
        qs = sizeof none;
    }
    return w.read(object, address, qs, q, b, is_string, null_string, s) == kNoError;
}

// Goes by the kind of object and the selector, not by a value, so a write can still be refused for
// its size or range.
Status is_property_settable(ObjectId object, const PropertyAddress& address, bool* out) {
    Lock lk;
    auto& w = WorldAccess::ready(lk);
    if (!out) return kParamError;
    const Selector s = address.selector;
    if (object == kSystemObject) {
        *out = s == kDefaultInputDevice || s == kDefaultOutputDevice;
        return kNoError;
    }
    // Processes, taps and streams pass this check but have nothing settable, so they answer false
    // and not an error.
    if (!w.device(object) && !w.taps.count(object) && !w.processes.count(object) &&
        !w.stream_owner.count(object))
        return kBadObject;
    *out = w.device(object) && (s == kNominalSampleRate || s == kBufferFrameSize ||
                                (s == kDataSource && address.scope == kScopeOutput));
    return kNoError;
}

// Does the full read to learn the size, so it needs the same qualifier as get_property_data. For a
// string the size is that of the reference, whatever the length of the text.
Status get_property_data_size(ObjectId object, const PropertyAddress& address,
                              std::uint32_t qualifier_size, const void* qualifier,
                              std::uint32_t* out_data_size) {
    Lock lk;
    auto& w = WorldAccess::ready(lk);
    if (!out_data_size) return kParamError;
    if (Status f = w.fault(Operation::GetSize, address.selector, object)) return f;
    std::vector<std::uint8_t> b;
    bool is_string = false, null_string = false;
    std::string s;
    Status st = w.read(object, address, qualifier_size, qualifier, b, is_string, null_string, s);
    if (st) return st;
    *out_data_size = is_string ? sizeof(cf::StringRef) : static_cast<std::uint32_t>(b.size());
    return kNoError;
}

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
        // Checked before the string is created, since a reference made for a buffer too small to
        // take it would have no owner.
        if (*io_data_size < sizeof(cf::StringRef)) return kBadPropertySize;
        // leak gives up our ownership, so the reference passes to the caller, who has to release
        // it.
        cf::StringRef ref = null_string ? nullptr : cf::String::create(s).leak();
        std::memcpy(out_data, &ref, sizeof ref);
        *io_data_size = sizeof ref;
        return kNoError;
    }
    const bool list = address.selector == kDevices || address.selector == kStreams ||
                      address.selector == kProcessObjects || address.selector == kTaps;
    // A buffer of 10 bytes for three ids takes 10 / 4 = 2 of them, and the size is set to 8. A
    // short list is therefore a success, and a caller has to ask for the size first to be sure of
    // getting them all.
    if (list) {
        // Lists fill what fits, like the real call.
        const std::uint32_t n =
            std::min<std::uint32_t>(*io_data_size / 4, static_cast<std::uint32_t>(b.size() / 4));
        if (n) std::memcpy(out_data, b.data(), n * 4);
        *io_data_size = n * 4;
        return kNoError;
    }
    // Other values are copied whole or not at all. A larger buffer is fine, and the size is then
    // lowered to the bytes really written.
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
    // A fault comes ahead of the checks in write, so it is returned even for an unknown object or
    // null data.
    if (Status f = w.fault(Operation::Set, address.selector, object)) return f;
    return w.write(object, address, data_size, data);
}

}  // namespace hal
