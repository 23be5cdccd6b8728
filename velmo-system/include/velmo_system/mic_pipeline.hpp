// The microphone's processing chain and its two threads.
//
// MicPipeline (48 kHz mono) owns the MicEngine, follows the settings in
// MicShared (strength, the quality choice and its generation), decides when
// to switch engines, trades High-quality slots with its preparation thread
// through an HqDepot, and keeps the meters (mic_dsp.hpp runs it on its
// processing thread). The preparation thread "velmo-mic-hq-prep" builds and
// recycles slots; it wakes every 250 ms or when poked, and notices a stop
// request between the graphs of a build, so stopping never waits for one.
//
// Threads and costs:
// - MicPipeline::create allocates and starts the preparation thread; call it
//   off the audio threads.
// - MicPipeline::process runs on the processing thread only. In steady state
//   it allocates nothing and never waits: MicShared is read with atomic
//   loads, the depot's locks are only tried, the preparation thread is woken
//   without a lock. A switch to Standard restarts the Standard runner (see
//   mic_engine.hpp); that is the one exception.
// - MicShared may be read and written from any thread; its two mutexes guard
//   only a text and a model handle, and the processing thread never takes
//   them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "park/park.hpp"
#include "velmo/realtime.hpp"
#include "velmo/result.hpp"
#include "velmo_system/mic_engine.hpp"

namespace velmo_system::mic {

using mic_engine::HqModel;
using mic_engine::MicEngine;
using mic_engine::MicEngineKind;
using mic_engine::hq::HqSlot;

// How a microphone session starts; copied into the processing thread.
struct MicConfig {
    std::optional<std::string> input;                // device UID or name; none: default
    std::optional<std::vector<std::uint8_t>> model;  // ZKR file for Standard
    std::optional<std::filesystem::path> hq_path;    // High-quality archive location
    std::optional<HqModel> hq;                       // weights loaded beforehand
    bool quality = false;                            // High quality chosen
};

// hq_state values.
inline constexpr std::uint8_t kHqStateOk = 0;
inline constexpr std::uint8_t kHqStateStopped = 1;      // engine fault
inline constexpr std::uint8_t kHqStateStartFailed = 2;  // see hq_fault

// One per microphone service; shared by everyone who touches the microphone.
struct MicShared {
    // strength is clamped to 0..1; quality sets use_hq and running_kind.
    MicShared(float strength, bool quality);

    std::atomic<std::uint64_t> blocks{0};
    std::atomic<std::uint64_t> underruns{0};
    std::atomic<std::uint64_t> slack{256};
    std::atomic<std::uint64_t> overflow{0};
    std::atomic<float> strength{1.0f};
    std::atomic<float> in_peak{0.0f};
    std::atomic<float> out_peak{0.0f};
    std::atomic<std::uint32_t> generation{0};
    std::atomic<bool> monitor_wanted{false};
    std::atomic<bool> use_hq{false};
    std::atomic<std::uint8_t> running_kind{0};  // a MicEngineKind
    std::atomic<std::uint8_t> hq_state{kHqStateOk};

    // A new reference to the loaded model, if any.
    std::optional<HqModel> hq_model() const;
    void set_hq_model(std::optional<HqModel> model);
    // Stores the text and sets hq_state to kHqStateStartFailed.
    void note_hq_build_fault(std::string_view text);
    std::optional<std::string> hq_fault() const;
    void clear_hq_fault();

private:
    mutable std::mutex fault_mutex_;
    std::optional<std::string> fault_;
    mutable std::mutex model_mutex_;
    std::optional<HqModel> model_;
};

// Where slots wait between the two threads. At most one slot in each place.
struct HqDepot {
    std::mutex ready_mutex;
    std::unique_ptr<HqSlot> ready;  // prepared, fresh
    std::mutex returned_mutex;
    std::unique_ptr<HqSlot> returned;                 // handed back for recycling
    std::atomic<std::uint32_t> failed_generation{0};  // generation + 1 of the last failed build
    std::atomic<bool> request{false};                 // the processing thread wants a slot
    std::atomic<bool> stop{false};                    // the preparation thread must end
    park::WakeFlag wake;                              // wakes the preparation thread
};

namespace testing {
// Stands in for HqSlot::create on the preparation thread (and at pipeline
// creation), to make builds fail or block in tests. `cancel` is the stop
// flag of the preparation thread (null at creation).
using SlotBuilder = std::function<velmo::Result<std::unique_ptr<HqSlot>, mic_engine::HqError>(
    const HqModel&, const std::atomic<bool>* cancel)>;
}  // namespace testing

class MicPipeline {
public:
    static constexpr std::uint32_t kPokeEvery = 32;  // calls skipped between two pokes

    // Fails with "mic model: <debug form>" when the model does not parse.
    static velmo::Result<std::unique_ptr<MicPipeline>, std::string> create(
        const MicConfig& config, std::shared_ptr<MicShared> shared);
    static velmo::Result<std::unique_ptr<MicPipeline>, std::string> create(
        const MicConfig& config, std::shared_ptr<MicShared> shared, testing::SlotBuilder builder);

    // Stops and joins the preparation thread, then frees the engines.
    ~MicPipeline();
    MicPipeline(const MicPipeline&) = delete;
    MicPipeline& operator=(const MicPipeline&) = delete;

    // Processes min(input, output length) samples.
    VELMO_REALTIME void process(std::span<const float> input, std::span<float> output);

    // The kind being run: current when steady, else the switch's target.
    MicEngineKind running_kind() const noexcept { return engine_.running_kind(); }
    const MicEngine& engine() const noexcept { return engine_; }
    MicEngine& engine() noexcept { return engine_; }
    bool has_depot() const noexcept { return depot_ != nullptr; }
    const std::shared_ptr<HqDepot>& depot() const noexcept { return depot_; }
    bool hq_failed() const noexcept { return hq_failed_; }
    bool holding_slot() const noexcept { return held_ != nullptr; }

private:
    MicPipeline(MicEngine engine, std::shared_ptr<MicShared> shared);

    VELMO_REALTIME void follow_settings();
    VELMO_REALTIME void steer(bool want_high);
    VELMO_REALTIME bool try_take_ready();
    VELMO_REALTIME void poke();
    VELMO_REALTIME void note_fault();
    VELMO_REALTIME void hand_back();
    VELMO_REALTIME void meter(std::span<const float> input, std::span<const float> output);
    void start_prep(testing::SlotBuilder builder);

    MicEngine engine_;
    std::shared_ptr<MicShared> shared_;
    std::shared_ptr<HqDepot> depot_;
    std::thread prep_;
    std::unique_ptr<HqSlot> held_;
    float last_strength_ = 0.0f;
    std::uint32_t generation_ = 0;
    bool hq_failed_ = false;
    std::uint32_t poke_countdown_ = 0;
};

}  // namespace velmo_system::mic
