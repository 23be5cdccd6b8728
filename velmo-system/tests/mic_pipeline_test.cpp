/*
 * Drives a microphone pipeline one block at a time on the test's own thread, while a preparation
 * thread builds high quality slots in the background. Tests steer it through the shared block
 * (strength, quality flag, weights, generation) and read back the running kind, fault state and
 * meters from the same block. Since a finished slot is taken up while blocks are processed, tests
 * that expect a switch keep feeding blocks until a condition holds. Fake slot builders stand in
 * where a build has to fail or hang.
 */
#include "velmo_system/mic_pipeline.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <thread>
#include <vector>

#include "velmo/realtime.hpp"
#include "velmo_core/zkr.hpp"

namespace velmo_system::mic {
namespace {

using mic_engine::HqError;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// The archive is read and parsed once, on the first call; later calls return the same object, so
// tests share one set of weights.
const HqModel& test_model() {
    static const HqModel model = [] {
        std::ifstream in(VELMO_TEST_HQ_ARCHIVE, std::ios::binary);
        const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto m = HqModel::from_bytes(bytes);
        if (!m) ADD_FAILURE() << m.error().to_string();
        return *m;
    }();
    return model;
}

std::shared_ptr<MicShared> shared_block(bool quality, float strength = 1.0f) {
    return std::make_shared<MicShared>(strength, quality);
}

// A null builder selects the two-argument create, so a test that passes none runs with the
// pipeline's default way of building slots.
std::unique_ptr<MicPipeline> make(const MicConfig& config, std::shared_ptr<MicShared> shared,
                                  testing::SlotBuilder builder = nullptr) {
    auto p = builder ? MicPipeline::create(config, std::move(shared), std::move(builder))
                     : MicPipeline::create(config, std::move(shared));
    EXPECT_TRUE(p) << (p ? "" : p.error());
    return std::move(*p);
}

// One 256-sample block of a quiet tone.
void block(MicPipeline& p) {
    // Both buffers are static and filled on the first call. A test that counts allocations must
    // therefore call this at least once before it starts counting.
    static const std::vector<float> in = [] {
        std::vector<float> x(256);
        for (std::size_t i = 0; i < x.size(); ++i)
            x[i] = 0.1f * std::sin(0.05f * static_cast<float>(i));
        return x;
    }();
    static std::vector<float> out(256);  // no allocation inside the measured blocks
    p.process(in, out);
}

// Processes blocks until `done` holds; the preparation thread works
// meanwhile. Bounded so that a broken pipeline fails instead of hanging.
template <class Pred>
bool process_until(MicPipeline& p, Pred done) {
    // Each pass sleeps at least 200 us, so the limit of 20000 passes gives the preparation thread
    // at least 4 seconds. The predicate is checked before a block is run, so a condition that
    // already holds costs no block.
    for (int i = 0; i < 20000; ++i) {
        if (done()) return true;
        block(p);
        std::this_thread::sleep_for(200us);
    }
    return done();
}

// The raw value is compared in the tests: 1 while High quality runs, 0 for Standard.
std::uint8_t running(const MicShared& s) {
    return s.running_kind.load();
}

TEST(MicPipelineTest, BadModelFailsWithItsDebugForm) {
    MicConfig config;
    config.model = Bytes{1, 2, 3};
    auto p = MicPipeline::create(config, shared_block(false));
    ASSERT_FALSE(p);
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // check.
    EXPECT_EQ(p.error().rfind("mic model: ", 0), 0u) << p.error();
}

TEST(MicPipelineTest, StartsOnHighQualityWithWeightsAndStoresThem) {
    auto shared = shared_block(true, 0.3f);
    MicConfig config;
    config.hq = test_model();
    velmo_core::zkr::ModelSpec spec;
    spec.hidden = 8;
    config.model = velmo_core::zkr::make_model(spec, 3);
    auto p = make(config, shared);
    EXPECT_EQ(p->running_kind(), MicEngineKind::HighQuality);
    EXPECT_EQ(running(*shared), 1);
    EXPECT_TRUE(shared->hq_model().has_value());
    // No block has run yet, so the mix still has its starting value of 1 while the target already
    // carries the shared strength of 0.3.
    EXPECT_FLOAT_EQ(p->engine().slot()->mix, 1.0f);
    EXPECT_FLOAT_EQ(p->engine().slot()->target_mix, 0.3f);
    EXPECT_TRUE(p->has_depot());
}

TEST(MicPipelineTest, HighQualityWithoutWeightsStaysStandard) {
    auto shared = shared_block(true);
    auto p = make({}, shared);
    EXPECT_EQ(p->running_kind(), MicEngineKind::Standard);
    for (int i = 0; i < 100; ++i) block(*p);
    EXPECT_EQ(p->running_kind(), MicEngineKind::Standard);
    // Asking for High quality without weights is a state to wait in, not a fault: nothing is
    // recorded.
    EXPECT_EQ(shared->hq_state.load(), kHqStateOk);
    EXPECT_FALSE(shared->hq_fault());
}

TEST(MicPipelineTest, StartFaultAtCreationIsRecordedAndNotRetried) {
    auto shared = shared_block(true);
    MicConfig config;
    config.hq = test_model();
    // Declared before the pipeline because the builder captures it by reference; locals are
    // destroyed in reverse order, so the counter outlives every build.
    std::atomic<int> builds{0};
    auto p = make(config, shared, [&](const HqModel&, const std::atomic<bool>*) {
        ++builds;
        return velmo::Result<std::unique_ptr<HqSlot>, HqError>(
            velmo::Err(HqError::start_failed("no run state")));
    });
    EXPECT_EQ(p->running_kind(), MicEngineKind::Standard);
    EXPECT_TRUE(p->hq_failed());
    EXPECT_EQ(shared->hq_state.load(), kHqStateStartFailed);
    EXPECT_EQ(shared->hq_fault(), "no run state");
    for (int i = 0; i < 100; ++i) block(*p);
    // The one build happened inside create; the 100 blocks after it did not trigger a second.
    EXPECT_EQ(builds.load(), 1);
}

// The preparation thread builds once per generation: a failure is recorded
// once and not retried until the quality choice is applied again.
TEST(MicPipelineTest, FailedBuildOnPrepThreadCountsOncePerGeneration) {
    auto shared = shared_block(false);
    std::atomic<int> builds{0};
    auto p = make({}, shared, [&](const HqModel&, const std::atomic<bool>*) {
        ++builds;
        return velmo::Result<std::unique_ptr<HqSlot>, HqError>(
            velmo::Err(HqError::start_failed("graph refused")));
    });
    shared->set_hq_model(test_model());
    shared->use_hq.store(true);
    // The state and the failed generation are separate atomics. Waiting for both keeps the checks
    // below from running between the two stores.
    ASSERT_TRUE(process_until(*p, [&] {
        return shared->hq_state.load() == kHqStateStartFailed &&
               p->depot()->failed_generation.load() == 1u;
    }));
    EXPECT_EQ(shared->hq_fault(), "graph refused");
    for (int i = 0; i < 200; ++i) block(*p);
    EXPECT_EQ(builds.load(), 1);
    EXPECT_EQ(p->running_kind(), MicEngineKind::Standard);

    // The generation starts at 1, so this makes it 2. The recorded failure belongs to 1 and no
    // longer holds back a build.
    shared->generation.fetch_add(1);
    ASSERT_TRUE(process_until(*p, [&] { return builds.load() == 2; }));
    ASSERT_TRUE(process_until(*p, [&] { return p->depot()->failed_generation.load() == 2u; }));
}

TEST(MicPipelineTest, SlotFromDepotIsInstalledAndSwitchedTo) {
    auto shared = shared_block(false, 0.5f);
    auto p = make({}, shared);
    for (int i = 0; i < 10; ++i) block(*p);
    shared->set_hq_model(test_model());
    shared->use_hq.store(true);
    ASSERT_TRUE(process_until(*p, [&] { return running(*shared) == 1; }));
    EXPECT_EQ(p->running_kind(), MicEngineKind::HighQuality);
    EXPECT_FLOAT_EQ(p->engine().slot()->target_mix, 0.5f);
    // The shared running kind already says High quality while the switch is under way; the
    // engine's current kind is checked only once it is steady.
    ASSERT_TRUE(process_until(*p, [&] { return p->engine().steady(); }));
    EXPECT_EQ(p->engine().current(), MicEngineKind::HighQuality);

    // Back to Standard; the used slot stays in the engine, not fresh.
    shared->use_hq.store(false);
    block(*p);
    EXPECT_EQ(running(*shared), 0);
    ASSERT_TRUE(process_until(*p, [&] { return p->engine().steady(); }));
    // After the usability check below, this pointer serves only as an address to compare with,
    // because the slot behind it may be recycled.
    const HqSlot* used = p->engine().slot();
    ASSERT_NE(used, nullptr);
    EXPECT_FALSE(used->is_usable());

    // Again High quality: a new slot replaces it and the used one is
    // handed back for recycling.
    shared->use_hq.store(true);
    ASSERT_TRUE(process_until(*p, [&] { return running(*shared) == 1; }));
    EXPECT_NE(p->engine().slot(), used);
    // The replaced slot stays with the pipeline until it can be handed over, which may take
    // several more blocks.
    ASSERT_TRUE(process_until(*p, [&] { return !p->holding_slot(); }));
}

TEST(MicPipelineTest, EngineFaultFallsBackUntilTheGenerationChanges) {
    auto shared = shared_block(true);
    MicConfig config;
    config.hq = test_model();
    auto p = make(config, shared);
    block(*p);
    // Raises the fault by hand through the slot's health flag; the very next block has to notice
    // it and fall back.
    p->engine().slot()->health()->store(1);
    block(*p);
    EXPECT_EQ(shared->hq_state.load(), kHqStateStopped);
    EXPECT_EQ(running(*shared), 0);
    EXPECT_TRUE(p->hq_failed());
    // The faulty slot leaves the engine once the switch is over.
    ASSERT_TRUE(process_until(*p, [&] { return p->engine().slot() == nullptr; }));
    for (int i = 0; i < 100; ++i) block(*p);
    EXPECT_EQ(p->running_kind(), MicEngineKind::Standard);

    // The quality flag was left on throughout, so the new generation alone is enough to bring High
    // quality back.
    shared->generation.fetch_add(1);
    ASSERT_TRUE(process_until(*p, [&] { return running(*shared) == 1; }));
}

TEST(MicPipelineTest, BusyDepotNeverBlocksProcessing) {
    auto shared = shared_block(true);
    auto p = make({}, shared);
    shared->set_hq_model(test_model());
    std::atomic<bool> locked{false};
    std::atomic<bool> release{false};
    // Holds the depot's mutex across the 100 blocks below. It is released only after them, so a
    // pipeline that waited for the mutex would hang here rather than pass.
    std::thread holder([&] {
        std::lock_guard lock(p->depot()->ready_mutex);
        locked = true;
        while (!release) std::this_thread::sleep_for(1ms);
    });
    while (!locked) std::this_thread::sleep_for(1ms);
    for (int i = 0; i < 100; ++i) block(*p);
    EXPECT_EQ(p->running_kind(), MicEngineKind::Standard);
    release = true;
    holder.join();
    ASSERT_TRUE(process_until(*p, [&] { return running(*shared) == 1; }));
}

TEST(MicPipelineTest, MetersAndStrength) {
    auto shared = shared_block(false);
    auto p = make({}, shared);
    // The peak is the largest magnitude, 0.75 from the negative sample, and the NaN beside it must
    // not disturb it.
    std::vector<float> in = {0.5f, -0.75f, std::numeric_limits<float>::quiet_NaN(), 0.25f};
    std::vector<float> out(4);
    p->process(in, out);
    EXPECT_FLOAT_EQ(shared->in_peak.load(), 0.75f);
    EXPECT_EQ(shared->blocks.load(), 1u);
    // An empty input still counts as a block, and its peaks of 0 replace the earlier ones: the
    // meters describe the latest block and do not hold a maximum.
    p->process(std::span<const float>(), out);
    EXPECT_FLOAT_EQ(shared->in_peak.load(), 0.0f);
    EXPECT_FLOAT_EQ(shared->out_peak.load(), 0.0f);
    EXPECT_EQ(shared->blocks.load(), 2u);

    // A strength above the range is limited to 1 when the block picks it up; 0.2 passes unchanged.
    shared->strength.store(7.0f);
    block(*p);
    EXPECT_FLOAT_EQ(p->engine().strength(), 1.0f);
    shared->strength.store(0.2f);
    block(*p);
    EXPECT_FLOAT_EQ(p->engine().strength(), 0.2f);
}

TEST(MicPipelineTest, SteadyProcessingAllocatesAndLocksNothing) {
    for (bool quality : {false, true}) {
        SCOPED_TRACE(quality ? "high quality" : "standard");
        auto shared = shared_block(quality);
        MicConfig config;
        if (quality) config.hq = test_model();
        auto p = make(config, shared);
        // Warm-up: first-use work, including the static buffers of the block helper, has to be
        // over before the counters are reset.
        for (int i = 0; i < 20; ++i) block(*p);
        velmo::rt::reset_counts();
        {
            // The scope closes before the expectations, so whatever the test framework allocates
            // stays out of the measured part.
            velmo::rt::RealtimeScope rt;
            for (int i = 0; i < 200; ++i) block(*p);
        }
        EXPECT_EQ(velmo::rt::counts().allocations, 0u);
        EXPECT_EQ(velmo::rt::counts().frees, 0u);
        EXPECT_EQ(velmo::rt::counts().blocking_locks, 0u);
    }
}

// Stopping while a slot is being built: the build sees the stop request and
// the pipeline's release returns without waiting for it to finish.
TEST(MicPipelineTest, ReleaseDuringABuildCancelsIt) {
    auto shared = shared_block(false);
    std::atomic<bool> started{false};
    std::atomic<bool> saw_cancel{false};
    auto p = make({}, shared, [&](const HqModel&, const std::atomic<bool>* cancel) {
        started = true;
        while (cancel && !cancel->load()) std::this_thread::sleep_for(1ms);
        // Reached after the stop request, or at once if no cancel flag was passed; only the first
        // case sets this to true.
        saw_cancel = cancel != nullptr;
        return velmo::Result<std::unique_ptr<HqSlot>, HqError>(
            velmo::Err(HqError::start_failed("cancelled")));
    });
    shared->set_hq_model(test_model());
    shared->use_hq.store(true);
    ASSERT_TRUE(process_until(*p, [&] { return started.load(); }));
    // The duration is only recorded as a test property. No limit is asserted, so a slow machine
    // cannot fail the test.
    const auto t0 = std::chrono::steady_clock::now();
    p.reset();
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(saw_cancel);
    // A cancelled build is not a failure of the choice.
    EXPECT_EQ(shared->hq_state.load(), kHqStateOk);
    RecordProperty(
        "release_us",
        std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
}

}  // namespace
}  // namespace velmo_system::mic
