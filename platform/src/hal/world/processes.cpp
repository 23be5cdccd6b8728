// Processes: the players that make sound, our own process, and whether
// capture is allowed.
#include <algorithm>

#include "hal/world/world_impl.hpp"

namespace hal::sim {

// The clip is loaded before the lock is taken, so reading a file does not hold up the rest of the
// world. If loading fails, the player is still added, with a null clip.
ObjectId World::add_player(const PlayerSpec& spec) {
    std::shared_ptr<const Clip> clip;
    if (spec.source.kind == SourceKind::Wav) {
        auto c = load_clip(spec.source.path);
        if (c) clip = *c;
    }
    Lock lk(impl_->mu);
    Player p;
    p.process = impl_->next_id++;
    // A spec without a pid gets one made from its object id: process 57 becomes pid 40057.
    p.pid = spec.pid ? spec.pid : static_cast<std::int32_t>(40000 + p.process);
    p.spec = spec;
    p.source = SourceState(spec.source, clip);
    p.buf.assign(kMaxFrames, 0.0f);
    p.prev.assign(kMaxFrames, 0.0f);
    impl_->processes[p.process] = p.pid;
    // Taken before the move below, after which p should not be read.
    const ObjectId id = p.process;
    impl_->players.push_back(std::move(p));
    impl_->notify(kSystemObject, {kProcessObjects});
    return id;
}

// An unknown id removes nothing, yet the change is still announced.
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

void World::set_capture_allowed(bool allowed) {
    Lock lk(impl_->mu);
    impl_->capture_allowed = allowed;
}

}  // namespace hal::sim
