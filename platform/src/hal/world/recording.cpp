// Observation: recording what a device receives, and its IO statistics.
#include "hal/world/world_impl.hpp"

namespace hal::sim {

// Switches the capture of a device's samples on and off and hands out what was captured, along
// with the device's IO figures. Every method takes the world lock, which IO cycles hold too, and
// the readers return copies, so a result does not change while the caller uses it. An unknown
// device gives an empty or zero result.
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

// Leaves the recording flag and the vector's capacity alone, so room reserved by record is still
// there afterwards.
void World::clear_recording(ObjectId device) {
    Lock lk(impl_->mu);
    if (Device* d = impl_->device(device)) d->recorded.clear();
}

rt::DurationHistogram World::io_proc_durations(ObjectId device, IoProcId id) const {
    Lock lk(impl_->mu);
    Device* d = impl_->device(device);
    if (!d) return {};
    // The id is the address of the record itself, so comparing pointers finds it.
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
