/*
 * Builds, recycles and frees High quality slots on a background thread, away from the audio
 * blocks. Each round first tries to recycle the returned slot and then answers a pending request
 * with a build, unless ready already holds a slot; the stop flag ends the loop.
 */
#include "mic/prep.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <utility>

#include "thread_name.hpp"

namespace velmo_system::mic {
namespace {

constexpr auto kPrepWait = std::chrono::milliseconds(250);
constexpr const char* kThreadName = "velmo-mic-hq-prep";

bool stopping(const HqDepot& depot) noexcept {
    return depot.stop.load(std::memory_order_acquire);
}

bool ready_taken(HqDepot& depot) {
    std::lock_guard lock(depot.ready_mutex);
    return depot.ready != nullptr;
}

// Puts the slot into `ready` unless the place was taken meanwhile; a slot
// that finds no place is dropped here, outside the lock.
void offer_ready(HqDepot& depot, std::unique_ptr<HqSlot> slot) {
    std::lock_guard lock(depot.ready_mutex);
    if (!depot.ready) depot.ready = std::move(slot);
}

void recycle_returned(HqDepot& depot) {
    std::unique_ptr<HqSlot> slot;
    {
        std::lock_guard lock(depot.returned_mutex);
        slot = std::move(depot.returned);
    }
    // A slot dropped by one of these returns is freed on this thread, with no depot lock held.
    if (!slot || ready_taken(depot) || slot->is_faulty()) return;
    if (!slot->recycle()) return;
    offer_ready(depot, std::move(slot));
}

void build_requested(HqDepot& depot, MicShared& shared, const testing::SlotBuilder& builder) {
    // The request flag is already cleared, so each early return drops the request; the pipeline
    // asks again as long as it still wants a slot.
    if (ready_taken(depot)) return;
    // Read before the model and the build: if the choice changes during a long build, a failure
    // counts against the old generation and the new one still gets its try.
    const std::uint32_t generation = shared.generation.load(std::memory_order_relaxed);
    if (depot.failed_generation.load(std::memory_order_relaxed) == generation + 1) return;
    const std::optional<HqModel> model = shared.hq_model();
    if (!model) return;
    auto built = builder(*model, &depot.stop);
    // A build cut short by the stop request is no failure of the choice.
    if (stopping(depot)) return;
    if (built) {
        offer_ready(depot, std::move(*built));
        return;
    }
    const std::string& text = built.error().text();
    std::fprintf(stderr, "velmo mic: High quality could not start: %s\n", text.c_str());
    shared.note_hq_build_fault(text);
    depot.failed_generation.store(generation + 1, std::memory_order_relaxed);
}

}  // namespace

void prep_loop(std::shared_ptr<HqDepot> depot, std::shared_ptr<MicShared> shared,
               testing::SlotBuilder builder) {
    set_thread_name(kThreadName);
    while (!stopping(*depot)) {
        recycle_returned(*depot);
        if (depot->request.exchange(false, std::memory_order_relaxed))
            build_requested(*depot, *shared, builder);
        if (stopping(*depot)) break;
        (void)depot->wake.park_for(kPrepWait);
    }
}

}  // namespace velmo_system::mic
