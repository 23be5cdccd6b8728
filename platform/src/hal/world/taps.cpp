// Process taps: what a tap takes, the muting it causes, and what it
// delivers.
#include <algorithm>
#include <random>

#include "hal/world/world_impl.hpp"

namespace hal::sim {

// Decides which processes a tap captures, whether that silences them, and which samples the tap
// yields. tap_takes is the one membership test, and both muted and mix_tap rest on it. Creating a
// tap enters it and its stream in the world's maps under the lock and notifies listeners on the
// system object; destroying it undoes both entries.
bool World::Impl::tap_takes(const Tap& t, ObjectId process) const {
    bool listed = std::find(t.desc.processes.begin(), t.desc.processes.end(), process) !=
                  t.desc.processes.end();
    // The list has opposite meanings: with an empty list a global tap takes every process, any
    // other tap takes none.
    return t.desc.is_global ? !listed : listed;
}

// Existing is not enough: a tap counts as read only while an aggregate device that lists it has a
// running IO procedure.
bool World::Impl::tap_reads(const Tap& t) const {
    for (auto& [id, d] : devices) {
        if (!d.aggregate || std::find(d.taps.begin(), d.taps.end(), t.id) == d.taps.end()) continue;
        for (auto& p : d.procs)
            if (p->running) return true;
    }
    return false;
}

bool World::Impl::muted(ObjectId process) const {
    for (auto& [id, t] : taps) {
        if (!tap_takes(t, process)) continue;
        if (t.desc.mute_behavior == TapMuteBehavior::Muted) return true;
        if (t.desc.mute_behavior == TapMuteBehavior::MutedWhenTapped && tap_reads(t)) return true;
    }
    return false;
}

void World::Impl::mix_tap(const Tap& t, const Device& d, std::uint32_t n, float* out,
                          std::uint32_t ch) {
    std::fill(out, out + std::size_t(n) * ch, 0.0f);
    if (!capture_allowed) return;
    // A tap hands over what was played during the previous cycle of its
    // clock, one buffer late like a hardware tap.
    for (auto& p : players) {
        // Players are heard through the default output alone, so a tap clocked by another device
        // gets nothing from them.
        if (d.id != default_output || !tap_takes(t, p.process)) continue;
        // The buffer size may have changed since the last cycle. With n = 512 and 256 earlier
        // frames, the second half keeps the silence filled in above.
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

}  // namespace hal::sim

namespace hal {

using sim::Lock;
using sim::Operation;
using sim::WorldAccess;

TapDescription TapDescription::stereo_global_tap_excluding(std::vector<ObjectId> excluded) {
    TapDescription t;
    t.is_global = true;
    t.processes = std::move(excluded);
    std::random_device rd;
    for (auto& b : t.uuid) b = static_cast<std::uint8_t>(rd());
    t.uuid[6] = static_cast<std::uint8_t>((t.uuid[6] & 0x0F) | 0x40);  // version 4
    t.uuid[8] = static_cast<std::uint8_t>((t.uuid[8] & 0x3F) | 0x80);  // variant 1
    return t;
}

TapDescription TapDescription::stereo_mixdown_of(std::vector<ObjectId> included) {
    // Reuses the helper for its fresh UUID; flipping the flag turns the excluded list into an
    // included one.
    TapDescription t = stereo_global_tap_excluding(std::move(included));
    t.is_global = false;
    return t;
}

std::string TapDescription::uuid_string() const {
    static const char* hex = "0123456789ABCDEF";
    std::string s;
    for (int i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits, 36 characters in
        // all.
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
    // The UUID travels with the description, so using one description twice is refused while its
    // first tap exists. Up to here no id has been used up.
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

Status destroy_process_tap(ObjectId tap) {
    Lock lk;
    auto& w = WorldAccess::ready(lk);
    auto it = w.taps.find(tap);
    if (it == w.taps.end()) return kBadObject;
    // Must come before the tap is erased, since the stream id is read through the iterator.
    w.stream_owner.erase(it->second.stream);
    w.taps.erase(it);
    w.notify(kSystemObject, {kTaps});
    return kNoError;
}

}  // namespace hal
