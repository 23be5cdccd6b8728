/*
 * Checks how Dfn3Processor wraps a hop engine: how an estimate becomes a voice value, how a fault
 * switches the output to the delayed input, and how the health byte records it. FakeEngine
 * replaces the networks with an exact delay, so outputs compare sample for sample. The processor
 * owns its engine, so each test keeps a FakeState outside it to plan faults and count calls. The
 * last test adds a FrameAdapter and uneven blocks.
 */
#include "velmo_dfn3/dfn3_processor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "velmo/realtime.hpp"
#include "velmo_core/adapter.hpp"

namespace {

using velmo_core::FRAME;
using namespace velmo_dfn3;

// An engine that delays its input by `latency` samples exactly, reports a
// fixed estimate and fails on request.
struct FakeState {
    float lsnr = 10.0f;
    int fail_at_hop = -1;  // hop index that fails, -1 never
    int poison_at_hop = -1;  // hop index whose output gets `poison`, -1 never
    float poison = 0.0f;
    bool fail_reset = false;
    // Counts the failing call too and is not zeroed by reset(), so the hop indices above run on
    // across a reset.
    int hops = 0;
    int resets = 0;
};

class FakeEngine final : public HopEngine {
public:
    // The state is borrowed and must outlive the engine, so the tests declare it before the
    // processor.
    FakeEngine(std::size_t latency, FakeState* state)
        : line_(latency + FRAME, 0.0f), latency_(latency), state_(state) {}

    Result<float> process_hop(std::span<const float> input, std::span<float> output) override {
        const int hop = state_->hops++;
        if (hop == state_->fail_at_hop) return velmo::Err(Error("hop failed"));
        // The new frame goes in behind latency_ older samples, and the oldest FRAME samples come
        // out. With a latency of 960, hop 0 lands at index 960, moves to 480, then to 0, and
        // leaves on hop 2.
        std::copy(input.begin(), input.end(), line_.begin() + static_cast<long>(latency_));
        std::copy_n(line_.begin(), FRAME, output.begin());
        // The ranges can overlap; std::copy allows this because the target starts before the
        // source. The stale tail is overwritten by the next hop.
        std::copy(line_.begin() + FRAME, line_.end(), line_.begin());
        // Sits mid-frame, so a check of just the first or last sample would miss it.
        if (hop == state_->poison_at_hop) output[FRAME / 2] = state_->poison;
        return state_->lsnr;
    }
    Result<void> reset() override {
        ++state_->resets;
        std::fill(line_.begin(), line_.end(), 0.0f);
        if (state_->fail_reset) return velmo::Err(Error("reset failed"));
        return {};
    }
    std::size_t latency_samples() const override { return latency_; }

private:
    std::vector<float> line_;
    std::size_t latency_;
    FakeState* state_;
};

// Starts at 1 so that no input sample can pass for the silence of the delay. Whole numbers of this
// size are exact in float, so a shift by one sample fails an exact comparison.
std::vector<float> ramp(std::size_t n) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = 1.0f + static_cast<float>(i);
    return x;
}

float run_frame(Dfn3Processor& p, const float* in, float* out) {
    return p.process_frame(std::span<const float, FRAME>(in, FRAME),
                           std::span<float, FRAME>(out, FRAME));
}

TEST(Dfn3Processor, MapsTheEstimateToAVoiceValue) {
    struct Case {
        float lsnr;
        float voice;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The finite cases fit a line from -15 to 35, clamped at both ends: 10 gives (10 + 15) / 50 =
    // 0.5. A NaN estimate gives 0 and an infinite one 1, and neither counts as a fault.
    for (const Case& c :
         {Case{-40.0f, 0.0f}, Case{-15.0f, 0.0f}, Case{10.0f, 0.5f}, Case{35.0f, 1.0f},
          Case{60.0f, 1.0f}, Case{nan, 0.0f}, Case{std::numeric_limits<float>::infinity(), 1.0f}}) {
        FakeState st;
        st.lsnr = c.lsnr;
        auto health = make_health_byte();
        Dfn3Processor p(std::make_unique<FakeEngine>(960, &st), health);
        std::vector<float> in(FRAME, 0.1f), out(FRAME);
        EXPECT_FLOAT_EQ(run_frame(p, in.data(), out.data()), c.voice) << c.lsnr;
        EXPECT_EQ(health->load(), 0);
    }
}

TEST(Dfn3Processor, HealthyFramesAllocateNothing) {
    FakeState st;
    Dfn3Processor p(std::make_unique<FakeEngine>(1440, &st), make_health_byte());
    std::vector<float> in(FRAME, 0.5f), out(FRAME);
    // Building the processor and buffers allocates, so the counters are cleared after that.
    velmo::rt::reset_counts();
    {
        velmo::rt::RealtimeScope rt;
        for (int i = 0; i < 20; ++i) run_frame(p, in.data(), out.data());
    }
    EXPECT_EQ(velmo::rt::counts().allocations, 0u);
    EXPECT_EQ(velmo::rt::counts().frees, 0u);
}

TEST(Dfn3Processor, AFailedHopFallsBackToTheDelayedInputForGood) {
    for (std::size_t latency : {std::size_t{480}, std::size_t{1440}}) {
        FakeState st;
        // Hops 0 to 2 succeed. With a latency of 1440, frame 3 must return frame 0, so the
        // processor has to fill its own delay line during healthy frames too, not just from the
        // fault on.
        st.fail_at_hop = 3;
        auto health = make_health_byte();
        Dfn3Processor p(std::make_unique<FakeEngine>(latency, &st), health);
        EXPECT_EQ(p.latency_samples(), latency);
        EXPECT_STREQ(p.name(), "dfn3");
        const auto in = ramp(FRAME * 10);
        std::vector<float> out(in.size(), -1.0f);
        for (std::size_t f = 0; f < 10; ++f) {
            const float voice = run_frame(p, in.data() + f * FRAME, out.data() + f * FRAME);
            EXPECT_FLOAT_EQ(voice, f < 3 ? 0.5f : 0.0f) << f;
        }
        EXPECT_EQ(health->load(), kHopFailed);
        EXPECT_EQ(st.hops, 4);  // never called after the failure
        // Engine and fallback have the same delay: the output is one clean
        // delayed copy across the switch.
        for (std::size_t i = 0; i < out.size(); ++i)
            ASSERT_EQ(out[i], i < latency ? 0.0f : in[i - latency]) << latency << " " << i;

        // A reset clears the delay line but not the fault.
        p.reset();
        EXPECT_EQ(st.resets, 1);
        EXPECT_EQ(health->load(), kHopFailed);
        // The same input must start with silence again; an uncleared delay line would first give
        // the last `latency` samples of the first pass.
        std::vector<float> after(in.size());
        for (std::size_t f = 0; f < 10; ++f)
            run_frame(p, in.data() + f * FRAME, after.data() + f * FRAME);
        EXPECT_EQ(st.hops, 4);
        for (std::size_t i = 0; i < after.size(); ++i)
            ASSERT_EQ(after[i], i < latency ? 0.0f : in[i - latency]) << i;
    }
}

// A NaN or infinite sample in a hop that reports success is expected to count as a failed hop: the
// voice value drops to 0 although the engine returned 10, and the engine is not called again.
TEST(Dfn3Processor, ANonFiniteHopOutputNeverTrippedTheHealthByte) {
    const float inf = std::numeric_limits<float>::infinity();
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), inf, -inf}) {
        FakeState st;
        st.poison_at_hop = 3;
        st.poison = bad;
        auto health = make_health_byte();
        Dfn3Processor p(std::make_unique<FakeEngine>(960, &st), health);
        const auto in = ramp(FRAME * 8);
        std::vector<float> out(in.size());
        for (std::size_t f = 0; f < 8; ++f) {
            const float voice = run_frame(p, in.data() + f * FRAME, out.data() + f * FRAME);
            EXPECT_FLOAT_EQ(voice, f < 3 ? 0.5f : 0.0f) << bad << " frame " << f;
        }
        EXPECT_EQ(health->load(), kHopFailed) << bad;
        EXPECT_EQ(st.hops, 4);
        // The poisoned hop already gives the dry input, with the same delay.
        for (std::size_t i = 0; i < out.size(); ++i)
            ASSERT_EQ(out[i], i < 960 ? 0.0f : in[i - 960]) << bad << " " << i;
    }
    // A huge but finite sample is the engine's business, not a fault.
    FakeState st;
    st.poison_at_hop = 1;
    // Lies below the float maximum of about 3.4e38, but its square does not, so a finiteness check
    // by summed energy in float would trip here.
    st.poison = 3e38f;
    auto health = make_health_byte();
    Dfn3Processor p(std::make_unique<FakeEngine>(480, &st), health);
    std::vector<float> in(FRAME, 0.1f), out(FRAME);
    for (int f = 0; f < 3; ++f) run_frame(p, in.data(), out.data());
    EXPECT_EQ(health->load(), kHealthy);
}

TEST(Dfn3Processor, AFailedResetRecordsOnlyTheFirstFault) {
    {
        FakeState st;
        st.fail_reset = true;
        auto health = make_health_byte();
        Dfn3Processor p(std::make_unique<FakeEngine>(960, &st), health);
        p.reset();
        EXPECT_EQ(health->load(), kResetFailed);
        std::vector<float> in(FRAME, 0.25f), out(FRAME, -1.0f);
        EXPECT_EQ(run_frame(p, in.data(), out.data()), 0.0f);
        EXPECT_EQ(st.hops, 0);
        for (float x : out) ASSERT_EQ(x, 0.0f);  // the delayed input, still silence
    }
    {
        FakeState st;
        // The hop fault comes first here, so the later reset failure must not replace its code in
        // the byte.
        st.fail_at_hop = 0;
        st.fail_reset = true;
        auto health = make_health_byte();
        Dfn3Processor p(std::make_unique<FakeEngine>(960, &st), health);
        std::vector<float> in(FRAME, 0.25f), out(FRAME);
        run_frame(p, in.data(), out.data());
        EXPECT_EQ(health->load(), kHopFailed);
        p.reset();
        EXPECT_EQ(health->load(), kHopFailed);
    }
}

// A nonzero byte stored before construction keeps the engine from being called. The value stays as
// it was, and the output is still the input delayed by the engine's 480 samples.
TEST(Dfn3Processor, AnyNonZeroHealthCountsAsFaulted) {
    for (std::uint8_t value : {std::uint8_t{2}, std::uint8_t{4}, std::uint8_t{255}}) {
        FakeState st;
        auto health = make_health_byte();
        health->store(value);
        Dfn3Processor p(std::make_unique<FakeEngine>(480, &st), health);
        const auto in = ramp(FRAME * 3);
        std::vector<float> out(in.size(), -1.0f);
        for (std::size_t f = 0; f < 3; ++f)
            EXPECT_EQ(run_frame(p, in.data() + f * FRAME, out.data() + f * FRAME), 0.0f);
        EXPECT_EQ(st.hops, 0);
        EXPECT_EQ(health->load(), value);
        for (std::size_t i = 0; i < out.size(); ++i)
            ASSERT_EQ(out[i], i < 480 ? 0.0f : in[i - 480]) << i;
    }
}

TEST(Dfn3Processor, BehindAFrameAdapterAFaultKeepsTheDelay) {
    FakeState st;
    // Hop 7 needs 3840 input samples. The blocks below end at 1, 480, 1480, 1487, 3887 and 4220,
    // so that point falls inside the 2400-sample block.
    st.fail_at_hop = 7;
    auto health = make_health_byte();
    velmo_core::FrameAdapter adapter(
        std::make_unique<Dfn3Processor>(std::make_unique<FakeEngine>(1440, &st), health), 4096,
        1440);
    const auto in = ramp(FRAME * 20);
    std::vector<float> out(in.size());
    // Odd block lengths, as devices deliver them.
    std::size_t pos = 0;
    for (std::size_t len : {1, 479, 1000, 7, 2400, 333}) {
        if (pos >= in.size()) break;
        len = std::min(len, in.size() - pos);
        adapter.process_inner(std::span<const float>(in.data() + pos, len),
                              std::span<float>(out.data() + pos, len));
        pos += len;
    }
    while (pos < in.size()) {
        const std::size_t len = std::min<std::size_t>(512, in.size() - pos);
        adapter.process_inner(std::span<const float>(in.data() + pos, len),
                              std::span<float>(out.data() + pos, len));
        pos += len;
    }
    EXPECT_EQ(health->load(), kHopFailed);
    // The adapter adds one frame of 480 samples to the engine's 1440, and the sum must hold on
    // both sides of the fault.
    for (std::size_t i = 0; i < out.size(); ++i)
        ASSERT_EQ(out[i], i < 1920 ? 0.0f : in[i - 1920]) << i;
}

}  // namespace
