/*
 * Decodes sound files into shared mono clips and produces the samples that players and simulated
 * inputs emit. load_clip() hands out a clip that is still in use or decodes the file, and a
 * SourceState then steps through it or computes a sine, noise or impulse signal. The state carries
 * phase, position and frame count from one render() call to the next, so consecutive blocks join
 * without a break.
 */
#include "hal/source.hpp"

#include <sndfile.h>

#include <cmath>
#include <map>
#include <mutex>
#include <numbers>

namespace hal::sim {

namespace {
// Decoded clips by path, while anyone still plays them: a scenario checks a
// file and then plays it, and several players may share one.
std::mutex g_clips_mutex;
std::map<std::string, std::weak_ptr<const Clip>> g_clips;

velmo::Result<std::shared_ptr<const Clip>, std::string> decode(const std::string& path);
}  // namespace

velmo::Result<std::shared_ptr<const Clip>, std::string> load_clip(const std::string& path) {
    // Held through the decoding, so two threads asking for the same path decode it once.
    std::lock_guard g(g_clips_mutex);
    if (auto cached = g_clips[path].lock()) return cached;
    auto clip = decode(path);
    // Only a success is stored; a failed path is tried again on the next call.
    if (clip) g_clips[path] = *clip;
    return clip;
}

namespace {
velmo::Result<std::shared_ptr<const Clip>, std::string> decode(const std::string& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return velmo::Err("cannot open " + path + ": " + sf_strerror(nullptr));
    auto clip = std::make_shared<Clip>();
    clip->rate_hz = info.samplerate;
    const auto channels = static_cast<std::size_t>(std::max(1, info.channels));
    std::vector<float> block(4096 * channels);
    for (;;) {
        sf_count_t got = sf_readf_float(f, block.data(), 4096);
        if (got <= 0) break;
        for (sf_count_t i = 0; i < got; ++i) {
            float sum = 0;
            for (std::size_t c = 0; c < channels; ++c)
                sum += block[static_cast<std::size_t>(i) * channels + c];
            // Averaging keeps the mix in range: 0.5 and -0.1 give 0.2.
            clip->samples.push_back(sum / static_cast<float>(channels));
        }
    }
    sf_close(f);
    if (clip->samples.empty()) return velmo::Err(path + " holds no audio");
    return std::shared_ptr<const Clip>(std::move(clip));
}
}  // namespace

// An xorshift state of 0 would stay 0, so seed 0 becomes 1. The seed is read from spec_, which is
// initialized first, because `spec` has been moved from by then.
SourceState::SourceState(Source spec, std::shared_ptr<const Clip> clip)
    : spec_(std::move(spec)), clip_(std::move(clip)), rng_(spec_.seed ? spec_.seed : 1) {}

void SourceState::render(float* out, std::uint32_t frames, double rate_hz) noexcept {
    switch (spec_.kind) {
        case SourceKind::Silence:
            for (std::uint32_t i = 0; i < frames; ++i) out[i] = 0.0f;
            break;
        case SourceKind::Sine: {
            const double step = rate_hz > 0 ? spec_.frequency_hz / rate_hz : 0.0;
            for (std::uint32_t i = 0; i < frames; ++i) {
                out[i] =
                    spec_.amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * phase_));
                phase_ += step;
                // Keeping just the fraction of a cycle stops precision from fading in a long run.
                if (phase_ >= 1.0) phase_ -= std::floor(phase_);
            }
            break;
        }
        case SourceKind::Noise:
            for (std::uint32_t i = 0; i < frames; ++i) {
                // xorshift64*: cheap, deterministic per seed.
                rng_ ^= rng_ >> 12;
                rng_ ^= rng_ << 25;
                rng_ ^= rng_ >> 27;
                std::uint64_t r = rng_ * 2685821657736338717ull;
                // The top 53 bits scaled by 2^-53 give a value from 0 up to 1, which the next line
                // stretches to -1..1.
                double u = static_cast<double>(r >> 11) * (1.0 / 9007199254740992.0);
                out[i] = spec_.amplitude * static_cast<float>(2.0 * u - 1.0);
            }
            break;
        case SourceKind::Impulse: {
            // With a period of 480 and blocks of 512, the pulses fall on indexes 0 and 480, then
            // on 448 of the second block (frame 960).
            const std::uint64_t period = spec_.period_frames ? spec_.period_frames : 1;
            for (std::uint32_t i = 0; i < frames; ++i)
                out[i] = (frame_ + i) % period == 0 ? spec_.amplitude : 0.0f;
            break;
        }
        case SourceKind::Wav: {
            const auto n = clip_ ? clip_->samples.size() : 0;
            // Clip samples per output sample: a 24000 Hz clip at 48000 Hz moves by 0.5, so each
            // sample is used twice.
            const double step = rate_hz > 0 && clip_ ? clip_->rate_hz / rate_hz : 1.0;
            for (std::uint32_t i = 0; i < frames; ++i) {
                if (n == 0) {
                    out[i] = 0.0f;
                    continue;
                }
                auto idx = static_cast<std::size_t>(position_);
                if (idx >= n) {
                    if (!spec_.loop) {
                        out[i] = 0.0f;
                        continue;
                    }
                    // Wrapping with fmod keeps the fraction, so the loop point causes no timing
                    // jump.
                    position_ = std::fmod(position_, static_cast<double>(n));
                    idx = static_cast<std::size_t>(position_) % n;
                }
                out[i] = clip_->samples[idx];
                position_ += step;
            }
            break;
        }
    }
    frame_ += frames;
}

}  // namespace hal::sim
