// The microphone's two engines and the switch between them.
//
// Standard: a one-channel Interleaved runner (voice mask over the microphone
// model, or Rnnoise without one), 960 samples of delay. High quality: an
// HqSlot, the DFN3 processor behind a FrameAdapter with a 1440-sample
// budget (1920 samples of delay), mixed with its delayed dry input by the
// strength. MicEngine runs the current one and switches without clicks: the
// outgoing engine fades out over 480 samples, silence covers the incoming
// engine's delay, the incoming one fades in over 480 samples. When the
// High-quality slot reports a fault (its health byte) the engine falls back
// to Standard on its own and says so once through take_fault_code().
//
// HqModel checks an archive's SHA-256 against the digest built into the
// program (the one archive that ships; none when the build sets none, and
// then every archive is refused) before it loads the weights.
//
// Threads: HqModel is immutable and shared by any threads. An HqSlot is
// built off the audio thread (HqSlot::create allocates and builds run
// states), then moved whole to the processing thread. MicEngine belongs to
// the microphone's processing thread. process, install_high, switch_to and
// set_strength allocate and lock nothing; reset_standard resets the
// Standard processors (Rnnoise's reset allocates) and drops prepared
// adapters, which the rules allow for a switch; install_high hands the
// replaced slot back to the caller so that it is never freed here.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmo/realtime.hpp"
#include "velmo/result.hpp"
#include "velmo_core/adapter.hpp"
#include "velmo_core/interleaved.hpp"
#include "velmo_dfn3/dfn3_processor.hpp"
#include "velmo_dfn3/weights.hpp"

namespace velmo_core {
class VoiceMaskModel;
}

namespace velmo_system::mic_engine {

enum class MicEngineKind : std::uint8_t { Standard = 0, HighQuality = 1 };

// Engine latency in ms, indexed by the kind (status view, session info).
inline constexpr std::array<float, 2> kEngineLatencyMs{20.0f, 40.0f};
// The incoming engine's delay at 48 kHz: the silent gap of a switch.
inline constexpr std::array<std::size_t, 2> kSwitchWait{960, 1920};

inline std::size_t index_of(MicEngineKind kind) noexcept {
    return static_cast<std::size_t>(kind);
}
// "standard" or "high-quality".
std::string_view word(MicEngineKind kind) noexcept;
// Any byte other than 1 reads as Standard.
MicEngineKind kind_from_byte(std::uint8_t value) noexcept;

// Why High quality is not running.
class HqError {
public:
    enum class Kind : std::uint8_t {
        Unavailable = 0,
        NotInstalled = 1,
        Damaged = 2,
        LoadFailed = 3,
        StartFailed = 4,
        Stopped = 5,
    };

    static HqError unavailable() { return HqError(Kind::Unavailable, {}); }
    static HqError not_installed() { return HqError(Kind::NotInstalled, {}); }
    static HqError damaged() { return HqError(Kind::Damaged, {}); }
    static HqError load_failed(std::string text) {
        return HqError(Kind::LoadFailed, std::move(text));
    }
    static HqError start_failed(std::string text) {
        return HqError(Kind::StartFailed, std::move(text));
    }
    static HqError stopped() { return HqError(Kind::Stopped, {}); }

    Kind kind() const noexcept { return kind_; }
    // The text carried by LoadFailed and StartFailed; empty for the others.
    const std::string& text() const noexcept { return text_; }
    // The user-facing sentence.
    std::string to_string() const;

    friend bool operator==(const HqError&, const HqError&) = default;

private:
    HqError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// The shared, digest-checked handle to loaded DFN3 weights. Copies share
// the weights.
class HqModel {
public:
    // Damaged when the digest is not the built-in one (an empty input
    // included); LoadFailed with the reader's error chain when the archive
    // does not load. Off the audio threads: loading prepares the graphs.
    static velmo::Result<HqModel, HqError> from_bytes(std::span<const std::uint8_t> bytes);

    const std::shared_ptr<const velmo_dfn3::Dfn3Weights>& weights() const noexcept {
        return weights_;
    }

private:
    explicit HqModel(std::shared_ptr<const velmo_dfn3::Dfn3Weights> weights)
        : weights_(std::move(weights)) {}
    std::shared_ptr<const velmo_dfn3::Dfn3Weights> weights_;
};

namespace hq {

// One High-quality engine instance; boxed and moved between threads whole.
class HqSlot {
public:
    static constexpr std::size_t kMaxBlock = 4096;
    static constexpr std::size_t kBudget = velmo_dfn3::kLatencyBudget;  // 1440
    static constexpr std::size_t kDelay = velmo_core::FRAME + kBudget;  // 1920
    static constexpr std::size_t kDryCapacity = kDelay + kMaxBlock;     // 6016
    static constexpr std::size_t kMixSlew = 480;  // samples for a full mix change

    // Builds the engine, its processor and adapter from the weights. Every
    // failure is StartFailed with the error chain. `cancel`, when given, is
    // checked between the graphs: once it is set the build gives up early
    // with StartFailed("cancelled").
    static velmo::Result<std::unique_ptr<HqSlot>, HqError> create(
        const std::shared_ptr<const velmo_dfn3::Dfn3Weights>& weights,
        const std::atomic<bool>* cancel = nullptr);

    // input and output of the same length, at most kMaxBlock (longer is
    // fatal). Output = mix of the processed signal and the input delayed by
    // kDelay; the mix slews toward target_mix by 1/480 per sample.
    VELMO_REALTIME void process(std::span<const float> input, std::span<float> output);

    // Fresh and not faulty: may be switched to.
    bool is_usable() const noexcept { return fresh && !is_faulty(); }
    // The health byte says 1, 2 or 3.
    bool is_faulty() const noexcept;
    std::uint8_t health_value() const noexcept;
    const velmo_dfn3::HealthByte& health() const noexcept { return health_; }

    // For the preparation thread: resets the processor and, unless that
    // faulted it, refills the dry delay, sets mix to target_mix and marks the
    // slot fresh. Returns false (slot faulty, to be dropped) otherwise.
    bool recycle();

    float mix = 1.0f;         // wet share now
    float target_mix = 1.0f;  // wet share the mix moves toward
    bool fresh = true;        // nothing processed since built or recycled

private:
    HqSlot(velmo_core::FrameAdapter adapter, velmo_dfn3::HealthByte health);

    velmo_core::FrameAdapter adapter_;
    velmo_core::SampleRing dry_;
    std::vector<float> wet_;
    std::vector<float> dry_out_;
    velmo_dfn3::HealthByte health_;
};

}  // namespace hq

enum class SwitchState : std::uint8_t { Fading = 0, Silent = 1, Steady = 2 };

class MicEngine {
public:
    static constexpr std::size_t kChunk = 4096;
    static constexpr std::size_t kFadeOut = 480;
    static constexpr std::size_t kFadeIn = 480;

    // Standard runner in mode 2 over `model`, or mode 1 when it is null.
    // With a slot the engine starts steady on High quality, else on
    // Standard. Strength clamped to 0..1 goes to both engines.
    MicEngine(std::shared_ptr<const velmo_core::VoiceMaskModel> model, float strength,
              std::unique_ptr<hq::HqSlot> slot);

    // Processes min(input, output length) samples in chunks of kChunk.
    VELMO_REALTIME void process(std::span<const float> input, std::span<float> output);

    struct Offer {
        bool installed = false;
        std::unique_ptr<hq::HqSlot> back;  // refused: the offered slot; else the previous one
    };
    // Takes a fresh, healthy slot while steady on Standard; not heard until
    // a switch to High quality starts.
    VELMO_REALTIME Offer install_high(std::unique_ptr<hq::HqSlot> slot);

    // Starts a switch toward `kind` from position 0.
    VELMO_REALTIME void switch_to(MicEngineKind kind, SwitchState start = SwitchState::Fading);
    // Restarts the Standard runner from silence (see the header note).
    void reset_standard();
    VELMO_REALTIME void set_strength(float strength);

    // The fault value seen since the last call (0 when none), cleared.
    std::uint8_t take_fault_code() noexcept;
    // Takes the slot out (the pipeline hands it back for recycling).
    std::unique_ptr<hq::HqSlot> take_slot() noexcept { return std::move(slot_); }

    MicEngineKind current() const noexcept { return current_; }
    MicEngineKind target() const noexcept { return target_; }
    SwitchState state() const noexcept { return state_; }
    std::size_t position() const noexcept { return position_; }
    std::size_t wait() const noexcept { return wait_; }
    bool steady() const noexcept { return state_ == SwitchState::Steady; }
    // current while steady, else the switch's target.
    MicEngineKind running_kind() const noexcept { return steady() ? current_ : target_; }
    bool fault_latched() const noexcept { return fault_latched_; }
    float strength() const noexcept { return strength_; }
    hq::HqSlot* slot() noexcept { return slot_.get(); }
    const hq::HqSlot* slot() const noexcept { return slot_.get(); }
    velmo_core::Interleaved& standard() noexcept { return standard_; }

private:
    VELMO_REALTIME void run(MicEngineKind kind, std::span<const float> input,
                            std::span<float> output);
    VELMO_REALTIME void process_chunk(std::span<const float> input, std::span<float> output);
    VELMO_REALTIME void check_fault();

    velmo_core::Interleaved standard_;
    float strength_ = 1.0f;
    std::vector<float> scratch_;
    MicEngineKind current_ = MicEngineKind::Standard;
    SwitchState state_ = SwitchState::Steady;
    MicEngineKind target_ = MicEngineKind::Standard;
    std::size_t fade_out_ = kFadeOut;
    std::size_t wait_ = kSwitchWait[0];
    std::size_t fade_in_ = kFadeIn;
    std::size_t position_ = 0;
    std::unique_ptr<hq::HqSlot> slot_;
    bool fault_latched_ = false;
    std::uint8_t fault_code_ = 0;
};

}  // namespace velmo_system::mic_engine
