// The voice-mask processor: against the PyTorch reference fixtures, on
// known-answer models, on silence, after reset, with non-finite input, in
// the limiter, and without heap use per frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "velmo/realtime.hpp"
#include "fixture_files.hpp"
#include "velmo_core/voice_mask.hpp"
#include "velmo_core/zkr.hpp"

namespace velmo_core {
namespace {

using Model = std::shared_ptr<const VoiceMaskModel>;

using testing::data_path;
using testing::read_f32;
using testing::read_file;

// A rejected file is recorded as a non-fatal failure and gives a null model, so a caller that
// wants to go on after it has to check the pointer first.
Model load(const std::vector<std::uint8_t>& bytes) {
    auto r = VoiceMaskModel::from_bytes(bytes);
    if (!r) ADD_FAILURE() << debug_string(r.error());
    return r ? *r : nullptr;
}

// Builds a model in memory by writing generated tensors to ZKR bytes and loading them back.
// "random" keeps the seeded weights. The other presets zero the output projection's weights, so
// its bias alone sets the mask: +100 drives it to exactly 1 and -100 to exactly 0. "df-pass" also
// takes the -100 branch, so whatever comes out has gone through the deep filter.
Model make(const zkr::ModelSpec& spec, const std::string& preset = "random",
           std::uint64_t seed = 5) {
    auto tensors = zkr::model_tensors(spec, seed);
    if (preset != "random") {
        zkr::fill(tensors, "out_proj.weight", 0.0f);
        zkr::fill(tensors, "out_proj.bias", preset == "mask-one" ? 100.0f : -100.0f);
        // The local encoder's output layer is zeroed too, so that its random weights cannot move
        // the mask away from the preset.
        zkr::fill(tensors, "local_out.weight", 0.0f);
        zkr::fill(tensors, "local_out.bias", 0.0f);
    }
    if (preset == "df-pass") {
        zkr::fill(tensors, "df_out.weight", 0.0f);
        auto* b = zkr::find(tensors, "df_out.bias");
        std::fill(b->values.begin(), b->values.end(), 0.0f);
        // The first 2 * df_bins bias values hold the first tap as one pair per bin. Setting the
        // even entry to 1 and leaving the odd one at 0 passes the bin unchanged; the values for
        // later taps stay 0.
        for (std::size_t k = 0; k < spec.df_bins; ++k) b->values[2 * k] = 1.0f;
    }
    return load(zkr::write(zkr::header_for(spec), tensors));
}

// The version alone switches no optional part on: spec(6) as returned here describes the same
// plain network as spec(1). Callers set the fields they need.
zkr::ModelSpec spec(int version) {
    zkr::ModelSpec s;
    s.version = version;
    s.hidden = 8;
    s.layers = 2;
    return s;
}

// One spec per feature set the processor runs.
std::vector<zkr::ModelSpec> every_feature_set() {
    // The order matters, because LatencyAndName pairs entry i with the name of version i + 1.
    std::vector<zkr::ModelSpec> out;
    out.push_back(spec(1));
    auto s = spec(2);
    s.local_channels = 3;
    s.local_kernel = 5;
    out.push_back(s);
    s = spec(3);
    s.df_bins = 40;
    s.df_order = 3;
    s.output_gain = 2.0f;
    out.push_back(s);
    s = spec(4);
    s.stable = true;
    out.push_back(s);
    s = spec(5);
    s.long_window = true;
    s.stable = true;
    s.df_bins = 8;
    s.df_order = 2;
    out.push_back(s);
    s = spec(6);
    s.cues = true;
    // The band widths have to add up to the 481 spectrum bins: 100 + 100 + 281.
    s.cue_widths = {100, 100, 281};
    s.cue_taps = 5;
    s.stable = true;
    s.df_bins = 16;
    s.df_order = 2;
    out.push_back(s);
    return out;
}

// The second sine, at 0.37 radians per sample (about 2.8 kHz), adds 30 %, so the peak can reach
// 1.3 times the amplitude: 0.65 for 0.5.
std::vector<float> tone(std::size_t n, float amplitude, double hz = 440.0) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz *
                                                       static_cast<double>(i) / 48000.0) +
                                              0.3 * std::sin(0.37 * static_cast<double>(i)));
    return x;
}

// Feeds whole frames in order and collects one voice value per frame if asked. State carries over
// between calls on the same processor, which the reset test uses.
std::vector<float> run(Processor& p, const std::vector<float>& input,
                       std::vector<float>* voices = nullptr) {
    std::vector<float> out(input.size());
    for (std::size_t f = 0; f + FRAME <= input.size(); f += FRAME) {
        const float v = p.process_frame(std::span<const float, FRAME>(input.data() + f, FRAME),
                                        std::span<float, FRAME>(out.data() + f, FRAME));
        if (voices) voices->push_back(v);
    }
    return out;
}

// Indices are samples. `from` skips the start, and the shorter vector sets the end.
float max_abs_diff(const std::vector<float>& a, const std::vector<float>& b, std::size_t from = 0) {
    float d = 0.0f;
    for (std::size_t i = from; i < std::min(a.size(), b.size()); ++i)
        d = std::max(d, std::fabs(a[i] - b[i]));
    return d;
}

// Looks at samples in the half-open range from..to, so `to` may equal the size but not exceed it.
float peak(const std::vector<float>& v, std::size_t from, std::size_t to) {
    float p = 0.0f;
    for (std::size_t i = from; i < to; ++i) p = std::max(p, std::fabs(v[i]));
    return p;
}

// The reference runs the same network in float64 PyTorch (tools/zkr/reference.py);
// the single-precision processor has stayed within 2.2e-6 of it on these
// signals of peak ~0.9; the bound leaves ten times that.
constexpr float kReferenceTolerance = 2e-5f;

TEST(VoiceMask, MatchesPyTorchReference) {
    const auto input = read_f32(data_path("vm_input.f32"));
    // A whole number of frames matters here, since run leaves an unfinished last frame at zero.
    ASSERT_EQ(input.size(), 16 * FRAME);
    const std::pair<const char*, const char*> fixtures[] = {
        {"vm_v1", "voice-mask-v1"},         {"vm_v2_local", "voice-mask-v2"},
        {"vm_v3_df_gain", "voice-mask-v3"}, {"vm_v4_stable", "voice-mask-v4"},
        {"vm_v5_long", "voice-mask-v5"},    {"vm_v6_cues", "voice-mask-v6"},
    };
    for (const auto& [stem, name] : fixtures) {
        const std::string s = stem;
        auto model = load(read_file(data_path(s + ".zkr")));
        // This has to come before the processor is built, as load returns null for a file it could
        // not read.
        ASSERT_TRUE(model) << s;
        VoiceMask vm(model);
        EXPECT_STREQ(vm.name(), name);
        std::vector<float> voices;
        const auto out = run(vm, input, &voices);
        const auto expected = read_f32(data_path(s + ".expected.f32"));
        const auto expected_voice = read_f32(data_path(s + ".voice.f32"));
        EXPECT_LT(max_abs_diff(out, expected), kReferenceTolerance) << s;
        // There is one voice value per frame, so this compares 16 numbers, with a wider bound than
        // the samples get.
        EXPECT_LT(max_abs_diff(voices, expected_voice), 1e-4f) << s;
    }
}

TEST(VoiceMask, KnownAnswers) {
    const auto input = tone(20 * FRAME, 0.5f);
    // Mask exactly 1: the analysis and synthesis windows overlap-add to one,
    // so the output is the input delayed by one frame.
    for (const auto& s : every_feature_set()) {
        if (s.df_bins > 0) continue;  // a random deep filter adds to the mask
        VoiceMask one(make(s, "mask-one"));
        const auto out = run(one, input);
        float err = 0.0f;
        // The first output frame is the delay itself and has to be silent; its error goes into the
        // same maximum as the delayed copy below.
        for (std::size_t i = 0; i < FRAME; ++i) err = std::max(err, std::fabs(out[i]));
        for (std::size_t i = FRAME; i < out.size(); ++i)
            err = std::max(err, std::fabs(out[i] - input[i - FRAME]));
        EXPECT_LT(err, 2e-6f) << one.name();
        EXPECT_FLOAT_EQ(one.voice(), 1.0f);
    }
    // Mask exactly 0: silence, and the voice value says nothing was kept.
    for (const auto& s : every_feature_set()) {
        if (s.df_bins > 0) continue;
        VoiceMask zero(make(s, "mask-zero"));
        const auto out = run(zero, input);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; }))
            << zero.name();
        EXPECT_EQ(zero.voice(), 0.0f);
    }
    // The deep filter alone, first tap 1 on every bin, passes the input.
    for (std::size_t order : {1u, 3u}) {
        auto s = spec(4);
        // With all 481 bins under the deep filter, none is left to the zero mask. Order 3 also
        // shows that taps with zero weight add nothing.
        s.stable = true;
        s.df_bins = 481;
        s.df_order = order;
        VoiceMask df(make(s, "df-pass"));
        const auto out = run(df, input);
        float err = 0.0f;
        for (std::size_t i = FRAME; i < out.size(); ++i)
            err = std::max(err, std::fabs(out[i] - input[i - FRAME]));
        EXPECT_LT(err, 2e-6f) << order;
    }
    // With D = 1 only the DC bin passes: a constant comes through (spread
    // by the window, so not whole), a pure high tone does not.
    auto s = spec(3);
    s.df_bins = 1;
    s.df_order = 2;
    const Model dc_model = make(s, "df-pass");
    VoiceMask dc(dc_model);
    // The check starts two frames in, once the windows no longer reach back to the zeros before
    // the signal.
    const auto from_level = run(dc, std::vector<float>(20 * FRAME, 0.25f));
    EXPECT_GT(peak(from_level, 2 * FRAME, from_level.size()), 0.05f);
    VoiceMask high(dc_model);
    std::vector<float> pure(20 * FRAME);
    // Bins are 50 Hz apart (48000 / 960), so 6000 Hz falls exactly on bin 120, far from DC. Only
    // the onset spreads over the spectrum, and skipping two output frames leaves it out.
    for (std::size_t i = 0; i < pure.size(); ++i)
        pure[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 6000.0 *
                                                     static_cast<double>(i) / 48000.0));
    const auto from_tone = run(high, pure);
    EXPECT_LT(peak(from_tone, 2 * FRAME, from_tone.size()), 1e-4f);
}

TEST(VoiceMask, SilenceStaysExactlySilent) {
    const std::vector<float> silence(10 * FRAME, 0.0f);
    for (const auto& s : every_feature_set()) {
        VoiceMask vm(make(s));
        std::vector<float> voices;
        const auto out = run(vm, silence, &voices);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; }))
            << vm.name();
        // Silence has a voice value of exactly 1, unlike the zero mask on a real signal in
        // KnownAnswers, where it is 0.
        EXPECT_TRUE(std::all_of(voices.begin(), voices.end(), [](float v) { return v == 1.0f; }))
            << vm.name();
    }
}

TEST(VoiceMask, ResetGivesTheOutputOfANewProcessor) {
    const auto input = tone(12 * FRAME, 0.8f, 300.0);
    // A louder, higher and shorter signal than the one under test, so that any state left after
    // reset differs from what `input` would build up itself.
    const auto other = tone(7 * FRAME, 1.5f, 2000.0);
    for (const auto& s : every_feature_set()) {
        const Model model = make(s);
        VoiceMask fresh(model);
        const auto expected = run(fresh, input);
        VoiceMask used(model);
        run(used, other);
        used.reset();
        // The floats must match exactly, not just closely. The same model object serves both
        // processors, so this also needs a run to leave the model unchanged.
        EXPECT_EQ(run(used, input), expected) << used.name();
    }
}

TEST(VoiceMask, LatencyAndName) {
    const char* names[] = {"voice-mask-v1", "voice-mask-v2", "voice-mask-v3",
                           "voice-mask-v4", "voice-mask-v5", "voice-mask-v6"};
    const auto sets = every_feature_set();
    for (std::size_t i = 0; i < sets.size(); ++i) {
        VoiceMask vm(make(sets[i]));
        EXPECT_EQ(vm.latency_samples(), 480u);
        EXPECT_STREQ(vm.name(), names[i]);
    }
    // The name follows the network, not the file's version.
    VoiceMask plain(make(spec(6)));
    EXPECT_STREQ(plain.name(), "voice-mask-v1");
}

TEST(VoiceMask, NoHeapUsePerFrame) {
    const auto input = tone(6 * FRAME, 0.5f);
    for (const auto& s : every_feature_set()) {
        VoiceMask vm(make(s));
        std::vector<float> out(FRAME);
        // The model, the processor and the output buffer are allocated before the counters are
        // cleared, so the counts cover only processing and reset.
        velmo::rt::reset_counts();
        {
            velmo::rt::RealtimeScope realtime;
            for (std::size_t f = 0; f < input.size(); f += FRAME)
                vm.process_frame(std::span<const float, FRAME>(input.data() + f, FRAME),
                                 std::span<float, FRAME>(out.data(), FRAME));
            vm.reset();
        }
        // The counters are read after the realtime scope has closed and before the checks, whose
        // own work could use the heap.
        const auto c = velmo::rt::counts();
        EXPECT_EQ(c.allocations, 0u) << vm.name();
        EXPECT_EQ(c.frees, 0u) << vm.name();
        EXPECT_EQ(c.blocking_locks, 0u) << vm.name();
    }
}

bool all_finite(const std::vector<float>& v, std::size_t from, std::size_t to) {
    return std::all_of(v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(to),
                       [](float x) { return std::isfinite(x); });
}

TEST(VoiceMask, RecoversFromNonFiniteInput) {
    const float bad_values[] = {std::numeric_limits<float>::quiet_NaN(),
                                std::numeric_limits<float>::infinity(),
                                -std::numeric_limits<float>::infinity()};
    for (const auto& s : every_feature_set()) {
        for (float bad : bad_values) {
            auto input = tone(20 * FRAME, 0.3f);
            // The bad value sits inside frame 3, at sample 3 * 480 + 17 = 1457, so it is neither
            // the first nor the last of its frame.
            input[3 * FRAME + 17] = bad;
            VoiceMask vm(make(s));
            const auto out = run(vm, input);
            // The frame that holds the bad sample is dropped to silence and
            // the processor starts over: no output sample is ever non-finite.
            EXPECT_TRUE(all_finite(out, 0, out.size())) << vm.name() << " " << bad;
            for (std::size_t i = 3 * FRAME; i < 4 * FRAME; ++i) ASSERT_EQ(out[i], 0.0f) << i;
            // From the next frame on it is a new processor fed the rest.
            VoiceMask fresh(make(s));
            // The remaining 16 frames, 4 to 19, go to a new processor. An exact match shows that
            // neither the bad sample nor the good frames before it left a trace.
            const std::vector<float> rest(input.begin() + 4 * FRAME, input.end());
            const auto expected = run(fresh, rest);
            const std::vector<float> tail(out.begin() + 4 * FRAME, out.end());
            EXPECT_EQ(tail, expected) << vm.name() << " " << bad;
            EXPECT_GE(vm.voice(), 0.0f);
            EXPECT_LE(vm.voice(), 1.0f);
        }
    }
}

TEST(VoiceMask, AHugeFiniteWeightTurnedTheOutputIntoNan) {
    for (const auto& s : every_feature_set()) {
        auto tensors = zkr::model_tensors(s, 5);
        // The value is finite, so the reader accepts it, but float ends near 3.4e38: multiplying
        // by anything above about 1.13 overflows to infinity during processing.
        zkr::find(tensors, "in_norm.weight")->values[0] = 3e38f;
        auto model = load(zkr::write(zkr::header_for(s), tensors));
        ASSERT_TRUE(model);
        VoiceMask vm(model);
        std::vector<float> voices;
        const auto out = run(vm, tone(12 * FRAME, 0.3f), &voices);
        EXPECT_TRUE(all_finite(out, 0, out.size())) << vm.name();
        for (float v : voices) {
            ASSERT_GE(v, 0.0f) << vm.name();
            ASSERT_LE(v, 1.0f) << vm.name();
        }
    }
}

TEST(VoiceMask, LimiterHoldsThePeakAndReleases) {
    auto s = spec(3);
    // Version 3 files are refused without a deep filter, so a small one over the four lowest bins
    // is set beside the mask of 1.
    s.df_bins = 4;
    s.output_gain = 2.0f;
    VoiceMask vm(make(s, "mask-one"));
    // Loud (peak 1.3 in, 2.6 after the gain), then quiet.
    auto input = tone(10 * FRAME, 1.0f);
    const auto quiet = tone(400 * FRAME, 0.01f);
    input.insert(input.end(), quiet.begin(), quiet.end());
    std::vector<float> out(input.size());
    std::vector<float> gains;
    for (std::size_t f = 0; f < input.size(); f += FRAME) {
        vm.process_frame(std::span<const float, FRAME>(input.data() + f, FRAME),
                         std::span<float, FRAME>(out.data() + f, FRAME));
        gains.push_back(vm.limiter_gain());
    }
    // The ceiling is 0.98, with a tiny allowance for rounding in the last multiplication.
    EXPECT_LE(peak(out, 0, out.size()), 0.98f * (1.0f + 1e-6f));
    // Frame 9 is the last loud one. Bringing a peak of 2.6 down to 0.98 takes a gain of about
    // 0.38.
    EXPECT_LT(gains[9], 0.5f);
    // Release: 1 % per frame up to exactly 1.
    for (std::size_t f = 12; f < gains.size() && gains[f - 1] < 0.99f; ++f)
        ASSERT_FLOAT_EQ(gains[f], gains[f - 1] * 1.01f) << f;
    EXPECT_EQ(gains.back(), 1.0f);
}

TEST(VoiceMask, UnitGainPassesLoudSamplesUntouched) {
    VoiceMask vm(make(spec(1), "mask-one"));
    const auto input = tone(6 * FRAME, 1.2f);
    const auto out = run(vm, input);
    // The input peaks above 1.2 and no output gain is set, so samples past full scale have to come
    // through with the limiter at rest.
    EXPECT_GT(peak(out, FRAME, out.size()), 1.2f);
    EXPECT_EQ(vm.limiter_gain(), 1.0f);
}

TEST(VoiceMask, LimiterGainRecoversAfterInfiniteOrHugeSample) {
    auto s = spec(3);
    s.df_bins = 4;
    s.output_gain = 0.5f;
    // Infinity takes the non-finite path, while 1e30 and the largest float are finite and reach
    // the limiter. The 1 % release alone multiplies a gain by only about 20,000 in 1000 frames,
    // far too little to climb back from around 1e-30, so recovery has to be faster than that.
    for (float bad :
         {std::numeric_limits<float>::infinity(), 1e30f, std::numeric_limits<float>::max()}) {
        VoiceMask vm(make(s, "mask-one"));
        auto input = tone(1000 * FRAME, 0.1f);
        input[2 * FRAME + 5] = bad;
        const auto out = run(vm, input);
        // A gain stuck near 0 would leave the tail silent.
        EXPECT_EQ(vm.limiter_gain(), 1.0f) << bad;
        // The tail peaks near 0.13 at the input and about half that after the gain of 0.5, which
        // leaves room above 0.04.
        EXPECT_GT(peak(out, out.size() - FRAME, out.size()), 0.04f) << bad;
        EXPECT_TRUE(all_finite(out, 10 * FRAME, out.size())) << bad;
    }
}

}  // namespace
}  // namespace velmo_core
