// The processing path allocates, frees and locks nothing once built: a long
// run with varying block lengths, mode switches (the voice mask among them)
// and crossfades, counted by
// the test allocation counter on a thread marked realtime. Building the new
// adapters of a switch and dropping the old one at the takeover are the
// allowed exceptions; the engine lifts the mark for exactly those.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "velmo/realtime.hpp"
#include "velmo_core/adapter.hpp"
#include "velmo_core/interleaved.hpp"
#include "velmo_core/voice_mask.hpp"
#include "velmo_core/zkr.hpp"

namespace velmo_core {
namespace {

TEST(Realtime, InterleavedProcessAllocatesNothing) {
    constexpr std::size_t kChannels = 2;
    constexpr std::size_t kMaxFrames = 10000;  // longer than a chunk
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> sample(-0.5f, 0.5f);
    std::vector<float> in(kChannels * kMaxFrames), out(in.size());
    for (float& v : in) v = sample(rng);
    const std::size_t lengths[] = {0, 1, 7, 479, 480, 481, 512, 4096, 4097, kMaxFrames, 33, 960};
    const std::uint32_t modes[] = {0, 1, 2, 1, 0, 1};

    Interleaved runner(kChannels);
    // Mode 2 runs the voice mask, its channels stepping through each frame
    // together.
    zkr::ModelSpec spec;
    spec.version = 5;
    spec.hidden = 8;
    spec.layers = 2;
    spec.stable = true;
    spec.long_window = true;
    spec.df_bins = 8;
    runner.set_model(*VoiceMaskModel::from_bytes(zkr::make_model(spec, 3)));
    velmo::rt::reset_counts();
    {
        velmo::rt::RealtimeScope realtime;
        std::size_t total = 0;
        for (std::size_t i = 0; total < 48000 * 20; ++i) {
            const std::size_t frames = lengths[(i * 7 + rng() % 3) % std::size(lengths)];
            // Switches allocate by design (they mark themselves allowed);
            // some land during a running crossfade.
            if (i % 40 == 0) runner.set_mode(modes[(i / 40) % std::size(modes)]);
            if (i % 25 == 0) runner.set_strength(static_cast<float>((i / 25) % 5) / 4.0f);
            ASSERT_TRUE(runner.process(in, out, frames));
            (void)runner.voice();
            total += frames;
        }
    }
    const velmo::rt::Counts counts = velmo::rt::counts();
    EXPECT_EQ(counts.allocations, 0u);
    EXPECT_EQ(counts.frees, 0u);
    EXPECT_EQ(counts.blocking_locks, 0u);
}

TEST(Realtime, AdapterResetOfPassthroughAllocatesNothing) {
    FrameAdapter adapter(std::make_unique<Passthrough>(), 4096, 480);
    std::vector<float> x(1000, 0.1f), y(1000);
    velmo::rt::reset_counts();
    {
        velmo::rt::RealtimeScope realtime;
        adapter.process_inner(x, y);
        adapter.reset();
        adapter.process_inner(x, y);
    }
    EXPECT_EQ(velmo::rt::counts().allocations, 0u);
    EXPECT_EQ(velmo::rt::counts().frees, 0u);
}

// The counter does see heap use on a marked thread, so the zeros above mean
// something.
TEST(Realtime, CounterSeesAnAllocation) {
    velmo::rt::reset_counts();
    {
        velmo::rt::RealtimeScope realtime;
        auto* p = new std::vector<float>(10);
        delete p;
    }
    EXPECT_GE(velmo::rt::counts().allocations, 1u);
}

}  // namespace
}  // namespace velmo_core
