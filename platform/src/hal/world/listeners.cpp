// Property listeners: announcing a change to the listeners of its address,
// on their queues, and adding and removing them.
#include <algorithm>

#include "hal/world/world_impl.hpp"

namespace hal::sim {

// Called with the world lock held. The blocks are queued and not called here, so a listener is
// free to call back into the layer.
void World::Impl::notify(ObjectId object, PropertyAddress address) {
    for (auto& l : listeners) {
        if (l->object != object || !(l->address == address)) continue;
        // The queued work shares ownership of the record, which therefore outlives its removal
        // from the list.
        std::shared_ptr<Listener> rec = l;
        const dispatch::Queue& q = rec->queue ? rec->queue : default_queue_();
        q.async([rec, address] {
            // The gate is held while the block runs, so a removal on another thread waits for it
            // to finish.
            std::lock_guard g(rec->gate);
            if (rec->alive) rec->block(1, &address);
        });
    }
}

// Created on first use and then shared by the listeners that named no queue. It has no lock of its
// own and relies on the caller's.
const dispatch::Queue& World::Impl::default_queue_() {
    if (!default_queue) default_queue = dispatch::Queue::create("hal.notifications");
    return default_queue;
}

}  // namespace hal::sim

namespace hal {

using sim::Lock;
using sim::Operation;
using sim::WorldAccess;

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
    // Duplicates are not looked for: a listener added twice is called twice per change, and each
    // removal takes away one entry.
    w.listeners.push_back(std::move(rec));
    return kNoError;
}

Status remove_property_listener(ObjectId object, const PropertyAddress& address,
                                const dispatch::Queue& queue, const ListenerBlock& block) {
    std::shared_ptr<sim::Listener> rec;
    {
        Lock lk;
        auto& w = WorldAccess::ready(lk);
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
    // Erasing the entry stops new notifications, but some may already be queued. They find this
    // flag cleared and skip the block, so it is not called once this function has returned.
    rec->alive = false;
    return kNoError;
}

}  // namespace hal
