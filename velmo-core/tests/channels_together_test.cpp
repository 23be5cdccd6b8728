// Channels that step through each frame together: a runner's channels over
// one voice-mask model share every pass over the weights, yet each keeps its
// own state and gives exactly (bit for bit) what it gives when the channels
// run one after another, through switches, crossfades, odd block lengths
// and groups wider than one batch; the stereo output still matches the
// PyTorch reference fixtures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "fixture_files.hpp"
#include "velmo_core/adapter.hpp"
#include "velmo_core/interleaved.hpp"
#include "velmo_core/voice_mask.hpp"

namespace velmo_core {
namespace {

using Model = std::shared_ptr<const VoiceMaskModel>;

using testing::data_path;
using testing::read_f32;
using testing::read_file;

Model load_fixture(const std::string& stem) {
    auto r = VoiceMaskModel::from_bytes(read_file(data_path(stem + ".zkr")));
    EXPECT_TRUE(r) << stem;
    return r ? *r : nullptr;
}

// Every feature set the processor runs.
const char* const kFixtures[] = {"vm_v1",        "vm_v2_local", "vm_v3_df_gain",
                                 "vm_v4_stable", "vm_v5_long",  "vm_v6_cues"};

// Channel c: the reference signal, scaled and mixed with its own noise so
// that no two channels carry the same samples.
std::vector<float> channel_signal(const std::vector<float>& base, std::size_t c) {
    std::mt19937 rng(static_cast<unsigned>(c) + 11);
    std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
    std::vector<float> x(base.size());
    const float gain = 1.0f - 0.15f * static_cast<float>(c % 5);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = base[i] * gain + noise(rng);
    return x;
}

struct Step {
    std::size_t frames;
    int mode;  // -1: no switch before this block
};

// Blocks around and across frame boundaries and the 4096-frame chunk, with
// a switch from Rnnoise into the voice mask mid-run (a crossfade with
// pending adapters) and one back during a later stretch.
const Step kSteps[] = {{256, -1}, {1000, 2}, {37, -1}, {4100, -1}, {480, -1},
                       {1, -1},   {512, 1},  {960, 2}, {3000, -1}, {256, -1}};

void run_steps(Interleaved& runner, const std::vector<float>& in, std::vector<float>& out) {
    std::size_t at = 0;
    const std::size_t ch = runner.channel_count();
    for (const Step& s : kSteps) {
        if (s.mode >= 0) runner.set_mode(static_cast<std::uint32_t>(s.mode));
        ASSERT_TRUE(runner.process(std::span(in).subspan(at * ch, s.frames * ch),
                                   std::span(out).subspan(at * ch, s.frames * ch), s.frames));
        at += s.frames;
    }
}

TEST(ChannelsTogether, EqualChannelsRunOneByOne) {
    std::size_t total = 0;
    for (const Step& s : kSteps) total += s.frames;
    const auto base = read_f32(data_path("vm_input.f32"));
    std::vector<float> mono(total);
    for (std::size_t i = 0; i < total; ++i) mono[i] = base[i % base.size()];

    for (const char* stem : kFixtures) {
        const Model model = load_fixture(stem);
        ASSERT_TRUE(model);
        // Two (the pair kernel), three (the N kernel) and nine channels
        // (wider than one batch of processors).
        for (std::size_t channels : {2u, 3u, 9u}) {
            std::vector<std::vector<float>> sig(channels);
            std::vector<float> in(total * channels), out(in.size());
            for (std::size_t c = 0; c < channels; ++c) {
                sig[c] = channel_signal(mono, c);
                for (std::size_t i = 0; i < total; ++i) in[i * channels + c] = sig[c][i];
            }
            Interleaved together(channels);
            together.set_model(model);
            together.set_strength(0.8f);
            run_steps(together, in, out);

            for (std::size_t c = 0; c < channels; ++c) {
                Interleaved alone(1);
                alone.set_model(model);
                alone.set_strength(0.8f);
                std::vector<float> expected(total);
                run_steps(alone, sig[c], expected);
                std::vector<float> got(total);
                for (std::size_t i = 0; i < total; ++i) got[i] = out[i * channels + c];
                ASSERT_EQ(got, expected) << stem << ", channel " << c << " of " << channels;
                EXPECT_EQ(together.engine().channels[c].current.voice,
                          alone.engine().channels[0].current.voice);
            }
        }
    }
}

// The reference runs each model in float64 PyTorch (tools/zkr/reference.py);
// as for one channel, the processor stays within 2e-5 of it.
TEST(ChannelsTogether, StereoMatchesThePyTorchReference) {
    const auto input = read_f32(data_path("vm_input.f32"));
    constexpr std::size_t kBlock = 256;
    // The runner delays by 960 = the voice mask's own 480 + a frame of
    // buffering; the reference output carries only the first.
    constexpr std::size_t kBuffering = Interleaved::DELAY_SAMPLES - FRAME;
    const std::size_t frames = input.size() + kBuffering;
    for (const char* stem : kFixtures) {
        const std::string s = stem;
        const auto expected = read_f32(data_path(s + ".expected.f32"));
        Interleaved runner(2);
        runner.set_model(load_fixture(s));
        runner.set_mode(2);
        // Left: the reference input; right: another signal, to show that
        // the channels do not leak into each other.
        std::vector<float> in(2 * frames, 0.0f), out(in.size());
        const auto right = channel_signal(input, 3);
        for (std::size_t i = 0; i < input.size(); ++i) {
            in[2 * i] = input[i];
            in[2 * i + 1] = right[i];
        }
        for (std::size_t at = 0; at < frames; at += kBlock) {
            const std::size_t n = std::min(kBlock, frames - at);
            ASSERT_TRUE(runner.process(std::span(in).subspan(2 * at, 2 * n),
                                       std::span(out).subspan(2 * at, 2 * n), n));
        }
        float worst = 0.0f;
        for (std::size_t i = 0; i < expected.size(); ++i)
            worst = std::max(worst, std::fabs(out[2 * (i + kBuffering)] - expected[i]));
        EXPECT_LT(worst, 2e-5f) << s;
    }
}

// Adapters that are not at the same point of their frame cannot step
// together: each then runs on its own, with the same results.
TEST(ChannelsTogether, AdaptersOutOfStepRunApart) {
    const Model model = load_fixture("vm_v4_stable");
    ASSERT_TRUE(model);
    const auto base = read_f32(data_path("vm_input.f32"));
    const auto make = [&] { return FrameAdapter(std::make_unique<VoiceMask>(model), 4096, 480); };
    FrameAdapter a = make(), b = make(), ref_a = make(), ref_b = make();
    std::vector<float> lead(100), sink(100);
    std::copy_n(base.begin(), 100, lead.begin());
    b.process_inner(lead, sink);
    ref_b.process_inner(lead, sink);

    const auto xa = channel_signal(base, 1);
    const auto xb = channel_signal(base, 2);
    constexpr std::size_t kBlock = 700;
    for (std::size_t at = 0; at + kBlock <= base.size(); at += kBlock) {
        std::vector<float> ya(kBlock), yb(kBlock), ea(kBlock), eb(kBlock);
        FrameAdapter* group[] = {&a, &b};
        const float* ins[] = {xa.data() + at, xb.data() + at};
        float* outs[] = {ya.data(), yb.data()};
        FrameAdapter::process_group(group, ins, outs, kBlock);
        ref_a.process_inner(std::span(xa).subspan(at, kBlock), ea);
        ref_b.process_inner(std::span(xb).subspan(at, kBlock), eb);
        ASSERT_EQ(ya, ea) << at;
        ASSERT_EQ(yb, eb) << at;
    }
}

}  // namespace
}  // namespace velmo_core
