/*
 * Runs the Dfn3 engine on archives packed in memory from small fixture graphs and checks its
 * audio, features, carried state and error texts. The usual path is load() for the weights,
 * engine() for an instance, then run() to push a signal through hop by hop. Weights can be shared
 * by several engines, which lets a test compare a used or disturbed engine with a new one. Later
 * tests put the engine behind Dfn3Processor and FrameAdapter, and the last two mix in graphs that
 * do not fit together.
 */
#include "velmo_dfn3/dfn3.hpp"
#include "velmo_dfn3/dfn3_processor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "archive_builder.hpp"
#include "velmo/realtime.hpp"
#include "velmo_core/adapter.hpp"

namespace {

using namespace velmo_dfn3;
using namespace velmo_dfn3::test;
using velmo_core::FRAME;

// Fatal assertions need a function that returns void, so a failure is recorded with ADD_FAILURE
// and null is returned; the test itself has to stop on it. The lookahead must suit the deep-filter
// graph passed as `df`.
std::shared_ptr<const Dfn3Weights> load(const std::string& erb, const std::string& df,
                                        unsigned lookahead) {
    auto r = Dfn3Weights::from_targz(targz({{"enc.onnx", fixture("enc.onnx")},
                                            {"erb_dec.onnx", fixture(erb)},
                                            {"df_dec.onnx", fixture(df)},
                                            {"config.ini", bytes_of(good_config(lookahead))}}));
    if (!r) ADD_FAILURE() << r.error().to_string();
    return r ? *r : nullptr;
}

std::unique_ptr<Dfn3> engine(const std::shared_ptr<const Dfn3Weights>& w) {
    auto r = Dfn3::create(w);
    if (!r) ADD_FAILURE() << r.error().to_string();
    return r ? std::move(*r) : nullptr;
}

// A fixed seed gives the same samples on each call, so two runs can be compared.
std::vector<float> noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    std::vector<float> x(n);
    for (auto& v : x) v = d(rng);
    return x;
}

// At 48000 Hz a hop of 480 samples holds 10 full cycles of 1000 Hz and 100 of 10000 Hz, so an RMS
// over whole hops has no partial cycle in it.
std::vector<float> tone(std::size_t n, double hz, double amp = 0.5) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] =
            static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * hz * double(i) / 48000.0));
    return x;
}

// Runs whole hops; returns the estimates.
std::vector<float> run(HopEngine& e, const std::vector<float>& in, std::vector<float>& out) {
    // Hops after a failure keep these zeros, and the returned list is then shorter than the number
    // of hops.
    out.assign(in.size(), 0.0f);
    std::vector<float> lsnr;
    // The input length must be a multiple of kHop, or the last span would reach past the end.
    for (std::size_t h = 0; h * kHop < in.size(); ++h) {
        auto r = e.process_hop(std::span<const float>(in.data() + h * kHop, kHop),
                               std::span<float>(out.data() + h * kHop, kHop));
        if (!r) {
            ADD_FAILURE() << "hop " << h << ": " << r.error().to_string();
            break;
        }
        lsnr.push_back(*r);
    }
    return lsnr;
}

float rms(const std::vector<float>& x, std::size_t from) {
    double s = 0.0;
    // `from` must be below x.size(), since the mean divides by the number of samples left.
    for (std::size_t i = from; i < x.size(); ++i) s += double(x[i]) * double(x[i]);
    return static_cast<float>(std::sqrt(s / double(x.size() - from)));
}

TEST(Dfn3, TransparentArchiveDelaysByItsLatencyAfterWarmUp) {
    // The tap in each fixture name goes with its lookahead: with the df_order of 5 in good_config,
    // 5 - 1 - lookahead gives 2 and 4. The latencies are 2 * 480 + 480 = 1440 and 480 samples.
    for (auto [df, lookahead] :
         {std::pair{"df_dec_tap2.onnx", 2u}, std::pair{"df_dec_tap4.onnx", 0u}}) {
        auto e = engine(load("erb_dec_one.onnx", df, lookahead));
        ASSERT_TRUE(e);
        const std::size_t latency = lookahead * kHop + kHop;
        EXPECT_EQ(e->latency_samples(), latency);
        const auto in = noise(kHop * 12, 1);
        std::vector<float> out;
        const auto lsnr = run(*e, in, out);
        ASSERT_EQ(lsnr.size(), 12u);
        // Warm-up hops report -15, the value the processor maps to voice 0; the 10 appears once
        // the networks run.
        for (std::size_t h = 0; h < lsnr.size(); ++h)
            EXPECT_EQ(lsnr[h], h < lookahead ? -15.0f : 10.0f) << h;
        // The warm-up hops are silent, exactly.
        for (std::size_t i = 0; i < lookahead * kHop; ++i) ASSERT_EQ(out[i], 0.0f) << i;
        for (std::size_t i = 0; i < out.size(); ++i)
            ASSERT_NEAR(out[i], i < latency ? 0.0f : in[i - latency], 1e-5f)
                << lookahead << " " << i;
    }
}

TEST(Dfn3, FeaturesMatchAnIndependentReference) {
    const auto raw = fixture("features.f32");
    constexpr std::size_t kHops = 6;
    // The file holds the input, then the ERB features, then the spectral features, hop after hop:
    // 2880 + 192 + 1152 = 4224 floats.
    ASSERT_EQ(raw.size(), (kHops * kHop + kHops * kNbErb + kHops * 2 * kNbDf) * sizeof(float));
    std::vector<float> data(raw.size() / sizeof(float));
    // Copying the bytes into a float vector gives aligned access, which a cast of the byte buffer
    // would not promise.
    std::memcpy(data.data(), raw.data(), raw.size());
    const float* input = data.data();
    const float* erb = input + kHops * kHop;
    const float* spec = erb + kHops * kNbErb;

    auto e = engine(load("erb_dec_one.onnx", "df_dec_tap2.onnx", 2));  // norm_tau 1
    ASSERT_TRUE(e);
    std::vector<float> out(kHop);
    for (std::size_t h = 0; h < kHops; ++h) {
        // The features are compared after each hop, the two warm-up hops included, so they must be
        // computed even while the networks do not run yet.
        ASSERT_TRUE(e->process_hop(std::span<const float>(input + h * kHop, kHop), out));
        for (std::size_t b = 0; b < kNbErb; ++b)
            ASSERT_NEAR(e->feat_erb()[b], erb[h * kNbErb + b], 2e-4f)
                << "hop " << h << " band " << b;
        for (std::size_t k = 0; k < 2 * kNbDf; ++k) {
            // The tolerance grows with the value: for 2.0 it is 1e-4 + 2e-4 = 3e-4.
            const float want = spec[h * 2 * kNbDf + k];
            ASSERT_NEAR(e->feat_spec()[k], want, 1e-4f + 1e-4f * std::fabs(want))
                << "hop " << h << " element " << k;
        }
    }
}

TEST(Dfn3, HalfMaskHalvesHighBandsAndKeepsTheDeepFilterBand) {
    auto w = load("erb_dec_half.onnx", "df_dec_tap2.onnx", 2);
    ASSERT_TRUE(w);
    // Bins are 48000 / 960 = 50 Hz apart, so the 96 deep-filter bins end below 4800 Hz. The 10000
    // Hz tone, bin 200, gets the mask's 0.5; the 1000 Hz tone, bin 20, gets the deep filter's
    // output at full level.
    for (auto [hz, gain] : {std::pair{10000.0, 0.5f}, std::pair{1000.0, 1.0f}}) {
        auto e = engine(w);
        ASSERT_TRUE(e);
        const auto in = tone(kHop * 30, hz);
        std::vector<float> out;
        run(*e, in, out);
        // Skipping six hops leaves out the three hops of latency and the onset. A steady tone
        // needs no alignment before levels are compared.
        const float ratio = rms(out, kHop * 6) / rms(in, kHop * 6);
        EXPECT_NEAR(ratio, gain, 0.01f) << hz;
    }
}

TEST(Dfn3, ResetStartsOverLikeANewEngine) {
    auto w = load("erb_dec_half.onnx", "df_dec_tap2.onnx", 2);
    ASSERT_TRUE(w);
    auto used = engine(w);
    auto fresh = engine(w);
    ASSERT_TRUE(used && fresh);
    std::vector<float> scratch;
    // Different noise from the compared run, so state that survives the reset would show as a
    // difference.
    run(*used, noise(kHop * 9, 2), scratch);
    ASSERT_TRUE(used->reset());
    const auto in = noise(kHop * 8, 3);
    std::vector<float> a, b;
    const auto la = run(*used, in, a);
    const auto lb = run(*fresh, in, b);
    // Both engines do the same arithmetic from the same state, so equality is exact. The norms are
    // compared directly as well, without relying on the graphs to pass a difference on to the
    // output.
    EXPECT_EQ(la, lb);
    EXPECT_EQ(a, b);
    EXPECT_EQ(used->stft().erb_norm, fresh->stft().erb_norm);
    EXPECT_EQ(used->stft().unit_norm, fresh->stft().unit_norm);
}

TEST(Dfn3, SilenceStillRunsTheNetworks) {
    auto e = engine(load("erb_dec_one.onnx", "df_dec_tap2.onnx", 2));
    ASSERT_TRUE(e);
    std::vector<float> out;
    const auto lsnr = run(*e, std::vector<float>(kHop * 4, 0.0f), out);
    // The 10 on hops 2 and 3 shows that zero input is not skipped; the output must still be
    // exactly zero.
    EXPECT_EQ(lsnr, (std::vector<float>{-15.0f, -15.0f, 10.0f, 10.0f}));
    for (float x : out) ASSERT_EQ(x, 0.0f);
}

TEST(Dfn3, OneNonFiniteOrHugeSamplePoisonedEveryLaterHop) {
    auto w = load("erb_dec_one.onnx", "df_dec_tap2.onnx", 2);
    ASSERT_TRUE(w);
    constexpr std::size_t kHops = 20;
    // Sample 2500 lies in hop 5, which the 960-sample analysis windows of hops 5 and 6 both cover.
    constexpr std::size_t kAt = 5 * kHop + 100;
    const auto clean = noise(kHop * kHops, 5);
    std::vector<float> reference;
    run(*engine(w), clean, reference);
    const float inf = std::numeric_limits<float>::infinity();
    // The last two values are finite, but their squares overflow float, so they can turn into
    // infinity inside a power computation. Either way the engine is expected to recover.
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), inf, -inf, 1e30f, -3e38f}) {
        auto e = engine(w);
        ASSERT_TRUE(e);
        auto in = clean;
        in[kAt] = bad;
        std::vector<float> out;
        const auto lsnr = run(*e, in, out);
        ASSERT_EQ(lsnr.size(), kHops);
        for (std::size_t h = 2; h < kHops; ++h) EXPECT_EQ(lsnr[h], 10.0f) << bad << " hop " << h;
        // The norms carry over from hop to hop, so a NaN that got in could spoil the features long
        // after the sample has left the window.
        for (float v : e->stft().erb_norm) ASSERT_TRUE(std::isfinite(v)) << bad;
        for (float v : e->stft().unit_norm) ASSERT_TRUE(std::isfinite(v)) << bad;
        // The bad sample leaves the two hops that overlap it; every hop after
        // those is what the clean input gives.
        const std::size_t recovered = (kAt / kHop + 2) * kHop + e->latency_samples();
        for (std::size_t i = 0; i < out.size(); ++i) {
            ASSERT_TRUE(std::isfinite(out[i])) << bad << " sample " << i;
            if (i >= recovered) {
                ASSERT_NEAR(out[i], reference[i], 1e-6f) << bad << " sample " << i;
            }
        }
    }
}

TEST(Dfn3, RefusesHopsOfTheWrongLength) {
    auto e = engine(load("erb_dec_one.onnx", "df_dec_tap2.onnx", 2));
    ASSERT_TRUE(e);
    // One sample longer than a hop, so the 481-sample span below still lies inside its buffer.
    std::vector<float> in(481, 0.0f), out(481, 0.0f);
    auto r =
        e->process_hop(std::span<const float>(in.data(), 479), std::span<float>(out.data(), 480));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "hop of 479 -> 480 samples, expected 480");
    r = e->process_hop(std::span<const float>(in.data(), 480), std::span<float>(out.data(), 481));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "hop of 480 -> 481 samples, expected 480");
}

TEST(Dfn3, AShortMaskFailsTheFirstNetworkHop) {
    auto e = engine(load("erb_dec_31.onnx", "df_dec_tap2.onnx", 2));
    ASSERT_TRUE(e);
    std::vector<float> in(kHop, 0.1f), out(kHop, 7.0f);
    // With a lookahead of 2 the first two hops run no network, so the wrong mask size is found on
    // the third. Warm-up writes the output, hence the second fill with 7.
    for (int h = 0; h < 2; ++h) ASSERT_TRUE(e->process_hop(in, out));  // warm-up
    std::fill(out.begin(), out.end(), 7.0f);
    auto r = e->process_hop(in, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "erb_dec mask of 31 bands, expected 32");
    for (float x : out) ASSERT_EQ(x, 7.0f);  // not written
}

// The refusal comes from from_targz, before an engine exists, and the text names the graph at
// fault.
TEST(Dfn3, ADelayedGraphOutputIsRefusedAtLoad) {
    auto r = Dfn3Weights::from_targz(targz({{"enc.onnx", fixture("enc.onnx")},
                                            {"erb_dec.onnx", fixture("erb_dec_one.onnx")},
                                            {"df_dec.onnx", fixture("df_dec_delay.onnx")},
                                            {"config.ini", bytes_of(good_config(2))}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "df_dec: pulsed output delay 1 (expected 0)");
}

TEST(Dfn3, HopsAllocateNothing) {
    auto e = engine(load("erb_dec_half.onnx", "df_dec_tap2.onnx", 2));
    ASSERT_TRUE(e);
    const auto in = noise(kHop, 4);
    std::vector<float> out(kHop);
    velmo::rt::reset_counts();
    {
        velmo::rt::RealtimeScope rt;
        // Two warm-up hops and eight network hops, so both paths are held to zero allocations.
        for (int h = 0; h < 10; ++h) ASSERT_TRUE(e->process_hop(in, out));
    }
    EXPECT_EQ(velmo::rt::counts().allocations, 0u);
    EXPECT_EQ(velmo::rt::counts().frees, 0u);
}

TEST(Dfn3Processor, TransparentBehindTheAdapterDelaysBy1920) {
    auto e = engine(load("erb_dec_one.onnx", "df_dec_tap2.onnx", 2));
    ASSERT_TRUE(e);
    auto health = make_health_byte();
    auto processor = std::make_unique<Dfn3Processor>(std::move(e), health);
    EXPECT_EQ(processor->latency_samples(), 1440u);
    velmo_core::FrameAdapter adapter(std::move(processor), 4096, 1440);
    const auto in = noise(FRAME * 16, 5);
    std::vector<float> out(in.size());
    std::vector<float> voices;
    for (std::size_t pos = 0; pos < in.size(); pos += 480) {
        adapter.process_inner(std::span<const float>(in.data() + pos, 480),
                              std::span<float>(out.data() + pos, 480));
        // Blocks are as long as a frame, so each call completes one frame and the voice read here
        // belongs to it.
        voices.push_back(adapter.voice);
    }
    EXPECT_EQ(health->load(), 0);
    EXPECT_EQ(voices[0], 0.0f);  // warm-up: -15 dB
    EXPECT_EQ(voices[1], 0.0f);
    EXPECT_EQ(voices[2], 0.5f);  // 10 dB
    // 1440 samples from the engine and 480 from the adapter's frame buffering.
    for (std::size_t i = 0; i < out.size(); ++i)
        ASSERT_NEAR(out[i], i < 1920 ? 0.0f : in[i - 1920], 1e-5f) << i;
}

TEST(Dfn3Processor, AFailingEngineHandsOverToTheDelayedInput) {
    auto e = engine(load("erb_dec_31.onnx", "df_dec_tap2.onnx", 2));
    ASSERT_TRUE(e);
    auto health = make_health_byte();
    Dfn3Processor p(std::move(e), health);
    const auto in = noise(FRAME * 6, 6);
    std::vector<float> out(in.size(), -1.0f);
    // The voice is 0 throughout for two reasons: frames 0 and 1 are warm-up at -15, and from frame
    // 2 on the engine has failed.
    for (std::size_t f = 0; f < 6; ++f) {
        const float v = p.process_frame(std::span<const float, FRAME>(in.data() + f * FRAME, FRAME),
                                        std::span<float, FRAME>(out.data() + f * FRAME, FRAME));
        EXPECT_EQ(v, 0.0f);
    }
    EXPECT_EQ(health->load(), kHopFailed);
    // Warm-up silence, then the dry input delayed by 1440 from the failing
    // hop on.
    for (std::size_t i = 0; i < out.size(); ++i)
        ASSERT_NEAR(out[i], i < 1440 ? 0.0f : in[i - 1440], 0.0f) << i;
}

}  // namespace

namespace {

// The ONNX engine's own DFN3-shaped fixtures: a real encoder (convolutions,
// GRU) at 16 instead of 64 channels.
velmo_dfn3::test::Bytes onnx_fixture(const std::string& name) {
    // Reads another module's test data, so this path has to follow if that directory moves. file()
    // aborts the test program when the file is missing.
    return velmo_dfn3::test::file(std::string(VELMO_SOURCE_DIR) + "/onnx-stream/tests/data/" +
                                  name);
}

TEST(Dfn3, NarrowDecodersAreRefusedWithTheEnginesError) {
    auto r = Dfn3Weights::from_targz(targz({{"enc.onnx", onnx_fixture("enc_op14.onnx")},
                                            {"erb_dec.onnx", onnx_fixture("erb_dec_op14.onnx")},
                                            {"df_dec.onnx", onnx_fixture("df_dec_op14.onnx")},
                                            {"config.ini", bytes_of(good_config(2))}}));
    ASSERT_FALSE(r);
    // The ERB-mask decoder's facts (64 channels) do not fit a 16-channel
    // graph; the engine says so in its own words.
    const std::string text = r.error().to_string();
    EXPECT_FALSE(text.empty());
    // Makes sure the refusal comes from the graphs and not from reading the config.
    EXPECT_EQ(text.find("config"), std::string::npos) << text;
}

TEST(Dfn3, AnEncoderThatDoesNotFitTheDecodersFailsItsFirstNetworkHop) {
    auto w = Dfn3Weights::from_targz(targz({{"enc.onnx", onnx_fixture("enc_op14.onnx")},
                                            {"erb_dec.onnx", fixture("erb_dec_one.onnx")},
                                            {"df_dec.onnx", fixture("df_dec_tap2.onnx")},
                                            {"config.ini", bytes_of(good_config(0))}}));
    // Loading does not compare the encoder with the decoders, so the mismatch shows at run time.
    // With a lookahead of 0 there is no warm-up and the first hop already meets it.
    ASSERT_TRUE(w) << w.error().to_string();
    auto e = engine(*w);
    ASSERT_TRUE(e);
    std::vector<float> in(kHop, 0.1f), out(kHop);
    auto r = e->process_hop(in, out);
    ASSERT_FALSE(r);
    // The sizes differ by the channel ratio: 512 / 128 = 64 / 16.
    EXPECT_EQ(r.error().to_string(), "erb_dec input emb takes 512 values, the encoder gives 128");
}

}  // namespace
