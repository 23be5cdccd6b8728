// The trained models installed in the build's resource folder, run through
// the engine on a held-out clip the training never saw (speech and music as
// two files; the test mixes them). The floors sit far below what the models
// reach and far above what a model with scrambled or random weights gives:
// they catch a broken export, reader or install, not a small loss of quality.
#include <sndfile.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "velmo_core/interleaved.hpp"
#include "velmo_core/voice_mask.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path kClipDir = fs::path(VELMO_SOURCE_DIR) / "assets" / "models" / "test-clip";
const fs::path kResources = fs::path(VELMO_BINARY_DIR) / "Resources";

std::vector<float> read_mono(const fs::path& p) {
    SF_INFO info{};
    SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
    if (f == nullptr) {
        ADD_FAILURE() << "cannot read " << p;
        return {};
    }
    EXPECT_EQ(info.channels, 1) << p;
    EXPECT_EQ(info.samplerate, 48000) << p;
    std::vector<float> x(static_cast<std::size_t>(info.frames));
    EXPECT_EQ(sf_readf_float(f, x.data(), info.frames), info.frames) << p;
    sf_close(f);
    return x;
}

double energy(const std::vector<float>& x) {
    double e = 0.0;
    for (float v : x) e += static_cast<double>(v) * static_cast<double>(v);
    return e + 1e-12;
}

double si_sdr(const std::vector<float>& est, const std::vector<float>& ref) {
    double dot = 0.0;
    for (std::size_t i = 0; i < ref.size(); ++i) {
        dot += static_cast<double>(est[i]) * static_cast<double>(ref[i]);
    }
    const double scale = dot / energy(ref);
    double target = 0.0, noise = 0.0;
    for (std::size_t i = 0; i < ref.size(); ++i) {
        const double t = scale * static_cast<double>(ref[i]);
        const double n = static_cast<double>(est[i]) - t;
        target += t * t;
        noise += n * n;
    }
    return 10.0 * std::log10((target + 1e-12) / (noise + 1e-12));
}

// The engine's output aligned with its input (its delay fed out with silence).
std::vector<float> filter(const std::shared_ptr<const velmo_core::VoiceMaskModel>& model,
                          const std::vector<float>& x) {
    velmo_core::Interleaved runner(1);
    runner.set_model(model);
    runner.set_mode(velmo_core::Mode{velmo_core::Mode::VOICE_MASK});
    std::vector<float> in(x);
    in.resize(x.size() + velmo_core::Interleaved::DELAY_SAMPLES, 0.0f);
    std::vector<float> out(in.size());
    EXPECT_TRUE(runner.process(in, out, in.size()));
    out.erase(out.begin(), out.begin() + velmo_core::Interleaved::DELAY_SAMPLES);
    return out;
}

class ShippedModel : public testing::TestWithParam<const char*> {};

TEST_P(ShippedModel, KeepsHeldOutSpeechAndRemovesMusic) {
    const fs::path path = kResources / GetParam();
    auto bytes = velmo_core::read_zkr_file(path.string());
    ASSERT_TRUE(bytes) << bytes.error();
    auto model = velmo_core::VoiceMaskModel::from_bytes(*bytes);
    ASSERT_TRUE(model) << velmo_core::debug_string(model.error());

    const std::vector<float> speech = read_mono(kClipDir / "speech.flac");
    std::vector<float> music = read_mono(kClipDir / "music.flac");
    ASSERT_EQ(speech.size(), music.size());
    // Music as loud as the speech: 0 dB.
    const double g = std::sqrt(energy(speech) / energy(music));
    for (float& v : music) v = static_cast<float>(static_cast<double>(v) * g);
    std::vector<float> mix(speech.size());
    for (std::size_t i = 0; i < mix.size(); ++i) mix[i] = speech[i] + music[i];

    const std::vector<float> speech_out = filter(*model, speech);
    const double improvement = si_sdr(filter(*model, mix), speech) - si_sdr(mix, speech);
    const double speech_alone = si_sdr(speech_out, speech);
    const double speech_att = 10.0 * std::log10(energy(speech) / energy(speech_out));
    const double music_att = 10.0 * std::log10(energy(music) / energy(filter(*model, music)));
    std::printf("SI-SDR improvement %.2f dB, speech alone SI-SDR %.2f dB, attenuation of speech "
                "alone %.2f dB, of music alone %.2f dB\n",
                improvement, speech_alone, speech_att, music_att);
    // Random or scrambled weights give a mask of about 0.5 everywhere: 6 dB
    // off speech and music alike.
    EXPECT_LT(speech_att, 3.0);
    EXPECT_GT(music_att - speech_att, 2.5);
    EXPECT_GT(speech_alone, 8.0);
    EXPECT_GT(improvement, -1.0);
}

INSTANTIATE_TEST_SUITE_P(Files, ShippedModel, testing::Values("model.zkr", "mic.zkr"));

TEST(ShippedModel, MicLabelIsUsable) {
    std::ifstream f(kResources / "mic-model.txt");
    ASSERT_TRUE(f) << "no mic-model.txt beside mic.zkr";
    std::string label;
    std::getline(f, label);
    // The program keeps only these characters, the first 40 of them.
    ASSERT_FALSE(label.empty());
    EXPECT_LE(label.size(), 40u);
    for (char c : label) {
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')
            << "label character '" << c << "' would be dropped";
    }
}

}  // namespace
