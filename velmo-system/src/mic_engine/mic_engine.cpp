/*
 * Runs one microphone stream through a Standard or a High-quality engine and crossfades between
 * them. MicEngine::process cuts the stream into chunks; in the steady state only current_ runs,
 * while during a switch the target also runs, into scratch_, and is faded in. After a chunk,
 * check_fault reads the slot's health value and falls back to Standard when needed. HqSlot blends
 * its engine's output with a delayed dry copy of the input according to the strength. A slot comes
 * from HqSlot::create, which needs loaded weights, and enters through the constructor or
 * install_high.
 */
#include "velmo_system/mic_engine.hpp"

#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "mic_engine/shipped_digest.hpp"
#include "velmo/fatal.hpp"
#include "velmo_core/voice_mask.hpp"
#include "velmo_dfn3/dfn3.hpp"

namespace velmo_system::mic_engine {
namespace {

// NaN would stick in the mix for good; the system filter reads it as 0 too.
float clamp_unit(float s) noexcept {
    // NaN compares false with both bounds, so std::clamp cannot be relied on to bring it into
    // range.
    if (std::isnan(s)) return 0.0f;
    return std::clamp(s, 0.0f, 1.0f);
}

// Only 1, 2 and 3 count as faults; 0 and anything from 4 up leave the slot in use.
bool faulty_value(std::uint8_t h) noexcept {
    return h >= 1 && h <= 3;
}

bool cancelled(const std::atomic<bool>* cancel) noexcept {
    // Relaxed: the flag only says "give up"; nothing is read because of it.
    return cancel != nullptr && cancel->load(std::memory_order_relaxed);
}

}  // namespace

std::string_view word(MicEngineKind kind) noexcept {
    return kind == MicEngineKind::HighQuality ? "high-quality" : "standard";
}

// Any byte but 1 gives Standard, so an unknown value still maps to a valid kind.
MicEngineKind kind_from_byte(std::uint8_t value) noexcept {
    return value == 1 ? MicEngineKind::HighQuality : MicEngineKind::Standard;
}

std::string HqError::to_string() const {
    switch (kind_) {
        case Kind::Unavailable:
            return "High quality is not available in this version; using Standard";
        case Kind::NotInstalled:
            return "the High quality model is not installed with this app; using Standard";
        case Kind::Damaged:
            return "the High quality model file is damaged; using Standard";
        case Kind::LoadFailed:
            return "the High quality model could not be loaded (" + text_ + "); using Standard";
        case Kind::StartFailed:
            return "High quality could not start (" + text_ +
                   "); using Standard. To retry, choose Standard, then High quality";
        case Kind::Stopped:
            return "High quality stopped after an internal error; using Standard. To retry, "
                   "choose Standard, then High quality";
    }
    // Reached only if kind_ holds a value outside the cases above.
    return {};
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    // sodium_init picks the fastest implementation; it is idempotent and
    // thread-safe, and the hash works the same whichever it picked, so a
    // failed init is no reason to refuse.
    if (sodium_init() < 0) {
        // Nothing to do: the portable implementation stays in use.
    }
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * digest.size());
    for (unsigned char b : digest) {
        // High nibble first: the byte 0xa7 gives 'a' (10), then '7'. The digits are lower case
        // because from_bytes compares the text exactly.
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0f]);
    }
    return out;
}

// The digest is compared before the archive is unpacked, so bytes with another digest do not reach
// the unpacker.
velmo::Result<HqModel, HqError> HqModel::from_bytes(std::span<const std::uint8_t> bytes) {
    const std::string_view expected = detail::shipped_hq_digest();
    // No digest built in: no archive is the shipped one.
    if (expected.empty() || sha256_hex(bytes) != expected) return velmo::Err(HqError::damaged());
    auto weights = velmo_dfn3::Dfn3Weights::from_targz(bytes);
    if (!weights) return velmo::Err(HqError::load_failed(weights.error().to_string()));
    return HqModel(std::move(*weights));
}

namespace hq {

HqSlot::HqSlot(velmo_core::FrameAdapter adapter, velmo_dfn3::HealthByte health)
    : adapter_(std::move(adapter)),
      dry_(kDryCapacity, kDelay),
      wet_(kMaxBlock, 0.0f),
      dry_out_(kMaxBlock, 0.0f),
      health_(std::move(health)) {}

// cancel may be null. It is handed to the engine's own creation and also checked before and after
// it, and a cancelled build is reported as a start failure.
velmo::Result<std::unique_ptr<HqSlot>, HqError> HqSlot::create(
    const std::shared_ptr<const velmo_dfn3::Dfn3Weights>& weights,
    const std::atomic<bool>* cancel) {
    if (!weights) return velmo::Err(HqError::start_failed("no weights"));
    if (cancelled(cancel)) return velmo::Err(HqError::start_failed("cancelled"));
    auto engine = velmo_dfn3::Dfn3::create(weights, cancel);
    if (!engine) return velmo::Err(HqError::start_failed(engine.error().to_string()));
    if (cancelled(cancel)) return velmo::Err(HqError::start_failed("cancelled"));
    // The adapter treats a processor longer than its budget as a caller bug;
    // here it would come from a file, so it is an error.
    const std::size_t latency = (*engine)->latency_samples();
    if (latency > kBudget) {
        return velmo::Err(HqError::start_failed("engine latency " + std::to_string(latency) +
                                                " exceeds " + std::to_string(kBudget)));
    }
    // The processor and the slot hold the same health byte, so what the processor writes there
    // shows up in health_value().
    auto health = velmo_dfn3::make_health_byte();
    auto processor = std::make_unique<velmo_dfn3::Dfn3Processor>(std::move(*engine), health);
    velmo_core::FrameAdapter adapter(std::move(processor), kMaxBlock, kBudget);
    return std::unique_ptr<HqSlot>(new HqSlot(std::move(adapter), std::move(health)));
}

std::uint8_t HqSlot::health_value() const noexcept {
    // Relaxed: the byte carries no other data; a fault seen one block late
    // is acted on then.
    return health_->load(std::memory_order_relaxed);
}

bool HqSlot::is_faulty() const noexcept {
    return faulty_value(health_value());
}

// Blends the adapter's output with the dry input taken from the delay queue. Both spans must have
// the same length, at most kMaxBlock, or velmo::fatal is called; an empty block only clears fresh.
void HqSlot::process(std::span<const float> input, std::span<float> output) {
    fresh = false;
    const std::size_t n = input.size();
    if (n == 0) return;
    if (n > kMaxBlock || output.size() != n) velmo::fatal("HqSlot block too long");
    const std::span<float> wet = std::span<float>(wet_).first(n);
    const std::span<float> dry = std::span<float>(dry_out_).first(n);
    adapter_.process_inner(input, wet);
    // Pushing the whole block before popping equals the per-sample
    // append-then-take: the queue holds kDelay + n <= its capacity.
    dry_.push(input);
    dry_.pop(dry);
    // A full swing takes kMixSlew samples: if that were 4, mix would go from 0 through 0.25, 0.5
    // and 0.75 to 1. min and max stop it exactly on the target, so it does not swing around it.
    constexpr float kStep = 1.0f / static_cast<float>(kMixSlew);
    for (std::size_t i = 0; i < n; ++i) {
        if (mix < target_mix) {
            mix = std::min(mix + kStep, target_mix);
        } else if (mix > target_mix) {
            mix = std::max(mix - kStep, target_mix);
        }
        // At both ends the sample is copied, not blended: at mix 0 a NaN in wet would otherwise
        // survive the multiplication by zero.
        if (mix >= 1.0f) {
            output[i] = wet[i];
        } else if (mix <= 0.0f) {
            output[i] = dry[i];
        } else {
            output[i] = dry[i] + (wet[i] - dry[i]) * mix;
        }
    }
}

// Prepares the slot for another use. Health is read after the adapter's reset, so a fault raised
// by the reset counts too. On false the dry queue and mix keep their old contents, and the slot
// must not be used again.
bool HqSlot::recycle() {
    adapter_.reset();
    if (is_faulty()) return false;
    dry_.reset(kDelay);
    mix = target_mix;
    fresh = true;
    return true;
}

}  // namespace hq

// A given slot means starting on High quality at once, without a fade. mix starts at 1 and the
// closing set_strength moves only the target, so a lower strength is reached through the slew in
// HqSlot::process.
MicEngine::MicEngine(std::shared_ptr<const velmo_core::VoiceMaskModel> model, float strength,
                     std::unique_ptr<hq::HqSlot> slot)
    : standard_(1), scratch_(kChunk, 0.0f), slot_(std::move(slot)) {
    if (model) {
        standard_.set_model(std::move(model));
        standard_.set_mode(velmo_core::Mode::VOICE_MASK);
    }
    if (slot_) {
        slot_->mix = 1.0f;
        slot_->target_mix = 1.0f;
        current_ = MicEngineKind::HighQuality;
        target_ = MicEngineKind::HighQuality;
    }
    set_strength(strength);
}

// Writes silence when there is no slot or Standard refuses the block, so output does not keep its
// old samples.
void MicEngine::run(MicEngineKind kind, std::span<const float> input, std::span<float> output) {
    if (kind == MicEngineKind::HighQuality) {
        if (slot_) {
            slot_->process(input, output);
        } else {
            std::fill(output.begin(), output.end(), 0.0f);
        }
        return;
    }
    if (!standard_.process(input, output, input.size()))
        std::fill(output.begin(), output.end(), 0.0f);
}

// Samples past the end of the shorter span are left alone. The cut to kChunk makes each piece fit
// scratch_; kChunk must also stay within kMaxBlock, which HqSlot::process enforces.
void MicEngine::process(std::span<const float> input, std::span<float> output) {
    const std::size_t n = std::min(input.size(), output.size());
    for (std::size_t start = 0; start < n; start += kChunk) {
        const std::size_t len = std::min(kChunk, n - start);
        process_chunk(input.subspan(start, len), output.subspan(start, len));
    }
}

void MicEngine::process_chunk(std::span<const float> input, std::span<float> output) {
    if (state_ == SwitchState::Steady) {
        run(current_, input, output);
        check_fault();
        return;
    }
    const std::size_t len = input.size();
    const std::size_t p0 = position_;
    // Once the fade-out is over the old engine is no longer run, so its state falls behind the
    // stream.
    const bool outgoing = state_ == SwitchState::Fading && p0 < fade_out_;
    if (outgoing) run(current_, input, output);
    const std::span<float> incoming = std::span<float>(scratch_).first(len);
    // The target gets input from the first chunk of the switch, although it is muted for wait_
    // samples, so its delayed output has time to arrive. It reads input after the outgoing engine
    // has written output, so the two spans must not overlap.
    run(target_, input, incoming);
    // The extra step keeps the last fade-out gain above zero: with fade_out_ = 3 the gains are
    // 0.75, 0.5, 0.25, then 0. With wait_ = 2 and fade_in_ = 4 the incoming gains are 0, 0, 0.25,
    // 0.5, 0.75, 1.
    const float out_steps = static_cast<float>(fade_out_ + 1);
    const float in_steps = static_cast<float>(fade_in_);
    for (std::size_t i = 0; i < len; ++i) {
        const std::size_t p = p0 + i;
        const float g_out =
            outgoing && p < fade_out_ ? 1.0f - static_cast<float>(p + 1) / out_steps : 0.0f;
        const float g_in =
            p < wait_ ? 0.0f : std::min(static_cast<float>(p - wait_ + 1) / in_steps, 1.0f);
        // output[i] is read only where the outgoing engine has just written it; elsewhere it may
        // hold anything, even a NaN that a zero gain would not remove.
        output[i] = g_in * incoming[i] + (g_out > 0.0f ? g_out * output[i] : 0.0f);
    }
    position_ = p0 + len;
    if (position_ >= wait_ + fade_in_) {
        current_ = target_;
        state_ = SwitchState::Steady;
    }
    check_fault();
}

// Acts once per installed slot: the latch stays set until install_high brings a new one. During a
// switch it runs after position_ and state_ are updated, so a switch that ended in this chunk
// counts as steady. A fault in a slot that is neither heard nor being switched to is passed over
// without setting the latch.
void MicEngine::check_fault() {
    if (fault_latched_ || !slot_) return;
    const std::uint8_t h = slot_->health_value();
    if (!faulty_value(h)) return;
    const bool switching = state_ != SwitchState::Steady;
    const bool toward_high = switching && target_ == MicEngineKind::HighQuality;
    if (current_ != MicEngineKind::HighQuality && !toward_high) return;
    fault_latched_ = true;
    fault_code_ = h;
    if (!switching) {
        // The faulty slot now plays its delayed dry input while it fades out.
        reset_standard();
        switch_to(MicEngineKind::Standard, SwitchState::Fading);
    } else if (toward_high && position_ < fade_out_) {
        // Standard was still fading out: it is simply heard in full again.
        state_ = SwitchState::Steady;
        target_ = current_;
    } else if (toward_high) {
        // Standard has stopped running by now, so its state is stale and there is no sound left to
        // fade out. It starts afresh, behind silence until wait_ has passed.
        reset_standard();
        switch_to(MicEngineKind::Standard, SwitchState::Silent);
    }
    // A switch toward Standard goes on unchanged.
}

// Accepts a slot only in steady Standard, when slot_ is not being played; a refused slot goes back
// to the caller. On success the offer carries the previous slot, possibly null, so it is not
// destroyed here. Installing does not start a switch, and mix begins at its target so that no slew
// is heard.
MicEngine::Offer MicEngine::install_high(std::unique_ptr<hq::HqSlot> slot) {
    if (!slot || state_ != SwitchState::Steady || current_ != MicEngineKind::Standard ||
        !slot->is_usable()) {
        return {false, std::move(slot)};
    }
    const float s = clamp_unit(strength_);
    slot->mix = s;
    slot->target_mix = s;
    fault_latched_ = false;
    std::swap(slot, slot_);
    return {true, std::move(slot)};
}

// Only sets up the schedule; process_chunk carries it out from position 0. The wait depends on
// which engine is the target.
void MicEngine::switch_to(MicEngineKind kind, SwitchState start) {
    state_ = start;
    target_ = kind;
    fade_out_ = kFadeOut;
    wait_ = kSwitchWait[index_of(kind)];
    fade_in_ = kFadeIn;
    position_ = 0;
}

void MicEngine::reset_standard() {
    // Dropping prepared adapters frees them and Rnnoise's reset rebuilds its
    // state: allowed for a switch, as the engine's own takeover is.
    velmo::rt::AllowAllocScope allow;
    // A prepared adapter becomes the current one at once, queued before pending, so no handover is
    // left to run after the reset. The counters return to zero with it.
    for (velmo_core::Channel& channel : standard_.engine().channels) {
        if (channel.queued) {
            channel.current = std::move(*channel.queued);
        } else if (channel.pending) {
            channel.current = std::move(*channel.pending);
        }
        channel.queued.reset();
        channel.pending.reset();
        channel.current.reset();
        channel.counter = 0;
        channel.warmup = 0;
        channel.has_run = false;
    }
}

// The slot gets only a new target; its mix moves there sample by sample, so a change makes no
// jump.
void MicEngine::set_strength(float strength) {
    const float s = clamp_unit(strength);
    strength_ = s;
    standard_.set_strength(s);
    if (slot_) slot_->target_mix = s;
}

// Reading clears the code, so a fault is reported once; 0 means none since the last call.
std::uint8_t MicEngine::take_fault_code() noexcept {
    return std::exchange(fault_code_, std::uint8_t{0});
}

}  // namespace velmo_system::mic_engine
