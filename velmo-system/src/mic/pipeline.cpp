/*
 * Runs microphone blocks through a MicEngine that has a Standard path and, if one could be built,
 * a High quality slot. Settings arrive and meter values leave through the atomics of MicShared.
 * Slots travel in a circle through HqDepot: the preparation thread puts one into ready, steer
 * installs it, and hand_back moves a displaced or faulty one into returned for recycling. The
 * block side only tries the depot's mutexes, so a busy one postpones the exchange to a later
 * block.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <system_error>
#include <utility>

#include "mic/prep.hpp"
#include "velmo_core/voice_mask.hpp"
#include "velmo_system/mic_pipeline.hpp"

namespace velmo_system::mic {
namespace {

float clamp_unit(float s) noexcept {
    // std::clamp passes NaN through, since both of its comparisons are false, so NaN becomes 0
    // first.
    if (std::isnan(s)) return 0.0f;
    return std::clamp(s, 0.0f, 1.0f);
}

void store_kind(MicShared& shared, MicEngineKind kind) noexcept {
    shared.running_kind.store(static_cast<std::uint8_t>(kind), std::memory_order_relaxed);
}

// Largest magnitude; NaN samples fail the comparison and are skipped.
float peak_of(std::span<const float> samples) noexcept {
    float peak = 0.0f;
    for (float x : samples) {
        const float a = std::fabs(x);
        if (a > peak) peak = a;
    }
    return peak;
}

testing::SlotBuilder default_builder() {
    return [](const HqModel& model, const std::atomic<bool>* cancel) {
        return HqSlot::create(model.weights(), cancel);
    };
}

}  // namespace

// Every MicShared scalar is an independent value read once per block: relaxed
// loads and stores are enough, nothing else is published through them.

MicShared::MicShared(float s, bool quality)
    : strength(clamp_unit(s)),
      use_hq(quality),
      running_kind(static_cast<std::uint8_t>(quality ? MicEngineKind::HighQuality
                                                     : MicEngineKind::Standard)) {}

std::optional<HqModel> MicShared::hq_model() const {
    std::lock_guard lock(model_mutex_);
    return model_;
}

void MicShared::set_hq_model(std::optional<HqModel> model) {
    std::optional<HqModel> old;
    {
        std::lock_guard lock(model_mutex_);
        old = std::exchange(model_, std::move(model));
    }
    // The old weights may be the last reference: freed outside the lock.
}

// The text is stored before the state, so a reader that sees the failed state and then asks
// hq_fault finds the text, unless it was cleared meanwhile.
void MicShared::note_hq_build_fault(std::string_view text) {
    {
        std::lock_guard lock(fault_mutex_);
        fault_ = std::string(text);
    }
    hq_state.store(kHqStateStartFailed, std::memory_order_relaxed);
}

std::optional<std::string> MicShared::hq_fault() const {
    std::lock_guard lock(fault_mutex_);
    return fault_;
}

void MicShared::clear_hq_fault() {
    std::lock_guard lock(fault_mutex_);
    fault_.reset();
}

MicPipeline::MicPipeline(MicEngine engine, std::shared_ptr<MicShared> shared)
    : engine_(std::move(engine)), shared_(std::move(shared)) {}

velmo::Result<std::unique_ptr<MicPipeline>, std::string> MicPipeline::create(
    const MicConfig& config, std::shared_ptr<MicShared> shared) {
    return create(config, std::move(shared), default_builder());
}

// A mask model that cannot be parsed fails the creation, but a High quality build that fails is
// only noted and the pipeline goes on without a slot.
velmo::Result<std::unique_ptr<MicPipeline>, std::string> MicPipeline::create(
    const MicConfig& config, std::shared_ptr<MicShared> shared, testing::SlotBuilder builder) {
    std::optional<HqModel> weights = shared->hq_model();
    // Weights already in shared win over those in config; config's are stored there too, because
    // the preparation thread takes its model from shared.
    if (!weights && config.hq) {
        weights = config.hq;
        shared->set_hq_model(config.hq);
    }

    std::shared_ptr<const velmo_core::VoiceMaskModel> model;
    if (config.model) {
        auto parsed = velmo_core::VoiceMaskModel::from_bytes(*config.model);
        if (!parsed) return velmo::Err("mic model: " + velmo_core::debug_string(parsed.error()));
        model = std::move(*parsed);
    }

    bool failed = false;
    std::unique_ptr<HqSlot> slot;
    if (shared->use_hq.load(std::memory_order_relaxed) && weights) {
        auto built = builder(*weights, nullptr);
        if (built) {
            slot = std::move(*built);
        } else {
            shared->note_hq_build_fault(built.error().text());
            failed = true;
        }
    }

    // Read once for both uses: with two reads, a change in between could leave the engine on the
    // old value while last_strength_ holds the new one, and follow_settings would see nothing to
    // do.
    const float strength = shared->strength.load(std::memory_order_relaxed);
    MicEngine engine(std::move(model), strength, std::move(slot));
    std::unique_ptr<MicPipeline> pipeline(new MicPipeline(std::move(engine), shared));
    pipeline->hq_failed_ = failed;
    pipeline->last_strength_ = strength;
    pipeline->generation_ = shared->generation.load(std::memory_order_relaxed);
    store_kind(*shared, pipeline->engine_.current());
    pipeline->start_prep(std::move(builder));
    return pipeline;
}

void MicPipeline::start_prep(testing::SlotBuilder builder) {
    auto depot = std::make_shared<HqDepot>();
    try {
        prep_ = std::thread(prep_loop, depot, shared_, std::move(builder));
    } catch (const std::system_error&) {
        // Works on without a depot: High quality only if built at creation.
        return;
    }
    depot_ = std::move(depot);
}

MicPipeline::~MicPipeline() {
    if (prep_.joinable()) {
        // Release: the thread that sees the wake sees the flag.
        depot_->stop.store(true, std::memory_order_release);
        depot_->wake.raise();
        // The stop flag is also the cancel flag handed to a running build; join waits until that
        // build returns.
        prep_.join();
    }
}

// Settings are followed first so that a new generation clears hq_failed_ before want_high is
// worked out. Faults are looked at after the engine ran, so a fault of this block already steers
// the next.
void MicPipeline::process(std::span<const float> input, std::span<float> output) {
    const std::size_t n = std::min(input.size(), output.size());
    follow_settings();
    // failed_generation holds the failed generation plus one, so 0 can mean none: a failure at
    // generation 4 stores 5, which rules out High quality while generation_ is 4 but not once it
    // is 5, where 6 would be needed.
    const std::uint32_t failed =
        depot_ ? depot_->failed_generation.load(std::memory_order_relaxed) : 0;
    const bool want_high = shared_->use_hq.load(std::memory_order_relaxed) && !hq_failed_ &&
                           (!depot_ || failed != generation_ + 1);
    // An unsteady engine is left alone; the wish is worked out anew for each block, so it is only
    // delayed.
    if (engine_.steady() && want_high != (engine_.current() == MicEngineKind::HighQuality))
        steer(want_high);
    engine_.process(input.first(n), output.first(n));
    note_fault();
    hand_back();
    meter(input.first(n), output.first(n));
}

void MicPipeline::follow_settings() {
    const float s = shared_->strength.load(std::memory_order_relaxed);
    // Compared as bits so that a NaN setting is applied once, not every block.
    if (std::bit_cast<std::uint32_t>(s) != std::bit_cast<std::uint32_t>(last_strength_)) {
        last_strength_ = s;
        engine_.set_strength(s);
    }
    const std::uint32_t g = shared_->generation.load(std::memory_order_relaxed);
    if (g != generation_) {
        generation_ = g;
        hq_failed_ = false;
    }
}

void MicPipeline::steer(bool want_high) {
    if (!want_high) {
        engine_.reset_standard();
        engine_.switch_to(MicEngineKind::Standard);
        store_kind(*shared_, MicEngineKind::Standard);
        return;
    }
    const auto usable = [this] { return engine_.slot() && engine_.slot()->is_usable(); };
    // With held_ occupied no slot is taken: the one displaced by install_high would overwrite
    // held_ and free the old one on this thread.
    if (!usable() && depot_ && !held_) {
        if (!try_take_ready()) poke();
    }
    if (usable()) {
        engine_.switch_to(MicEngineKind::HighQuality);
        store_kind(*shared_, MicEngineKind::HighQuality);
    }
}

bool MicPipeline::try_take_ready() {
    std::unique_ptr<HqSlot> slot;
    {
        std::unique_lock lock(depot_->ready_mutex, std::try_to_lock);
        if (!lock.owns_lock()) return false;
        slot = std::move(depot_->ready);
    }
    if (!slot) return false;
    held_ = engine_.install_high(std::move(slot)).back;
    return true;
}

void MicPipeline::poke() {
    // After a request the next kPokeEvery calls only count down, so a long build is not asked for
    // at every block.
    if (poke_countdown_ > 0) {
        --poke_countdown_;
        return;
    }
    // The flag carries no data; the wake's own ordering covers the rest.
    if (!depot_->request.exchange(true, std::memory_order_relaxed)) depot_->wake.raise();
    poke_countdown_ = kPokeEvery;
}

void MicPipeline::note_fault() {
    if (engine_.take_fault_code() == 0) return;
    // Latched until the generation changes; without it process would want High quality again at
    // the next block.
    hq_failed_ = true;
    shared_->hq_state.store(kHqStateStopped, std::memory_order_relaxed);
    store_kind(*shared_, engine_.running_kind());
}

void MicPipeline::hand_back() {
    // A faulty slot is pulled out only once the engine has settled on Standard.
    if (!held_ && engine_.steady() && engine_.current() == MicEngineKind::Standard &&
        engine_.slot() && engine_.slot()->is_faulty()) {
        held_ = engine_.take_slot();
    }
    if (!depot_ || !held_) return;
    {
        std::unique_lock lock(depot_->returned_mutex, std::try_to_lock);
        // With the lock busy or the place still full, held_ keeps the slot and the next block
        // tries again; overwriting returned would free a slot here.
        if (!lock.owns_lock() || depot_->returned) return;
        depot_->returned = std::move(held_);
    }
    depot_->wake.raise();
}

void MicPipeline::meter(std::span<const float> input, std::span<const float> output) {
    shared_->in_peak.store(peak_of(input), std::memory_order_relaxed);
    shared_->out_peak.store(peak_of(output), std::memory_order_relaxed);
    shared_->blocks.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace velmo_system::mic
