// Stand-in suppressor over speexdsp's preprocessor (spectral noise
// estimation and suppression, with a speech probability per frame).
#include "rnnoise/denoise_state.hpp"

#include <speex/speex_preprocess.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <new>

namespace velmo_core::rnnoise {
namespace {

constexpr int kRateHz = 48000;
// speexdsp's default (-15 dB) leaves audible hiss between words.
constexpr int kNoiseSuppressDb = -30;
// speexdsp overlap-adds windows of two frames, so its output lags its input
// by one frame. Measured by the delay test; the line below pads the rest.
constexpr std::size_t kSpeexDelay = DENOISE_FRAME;
static_assert(kSpeexDelay <= DENOISE_DELAY);
constexpr std::size_t kPad = DENOISE_DELAY - kSpeexDelay;

std::int16_t to_pcm16(float x) noexcept {
    if (std::isnan(x)) return 0;
    if (x >= 32767.0f) return 32767;
    if (x <= -32768.0f) return -32768;
    return static_cast<std::int16_t>(std::lrintf(x));
}

}  // namespace

struct DenoiseState {
    SpeexPreprocessState* speex = nullptr;
    std::array<std::int16_t, DENOISE_FRAME> pcm{};
    // Holds the last kPad output samples between frames (unused when 0).
    std::array<float, kPad + 1> pad_line{};
};

DenoiseState* denoise_create() noexcept {
    auto* state = new (std::nothrow) DenoiseState;
    if (state == nullptr) return nullptr;
    state->speex = speex_preprocess_state_init(static_cast<int>(DENOISE_FRAME), kRateHz);
    if (state->speex == nullptr) {
        delete state;
        return nullptr;
    }
    int on = 1;
    int off = 0;
    int suppress = kNoiseSuppressDb;
    speex_preprocess_ctl(state->speex, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(state->speex, SPEEX_PREPROCESS_SET_AGC, &off);
    speex_preprocess_ctl(state->speex, SPEEX_PREPROCESS_SET_DEREVERB, &off);
    speex_preprocess_ctl(state->speex, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &suppress);
    return state;
}

void denoise_destroy(DenoiseState* state) noexcept {
    if (state == nullptr) return;
    speex_preprocess_state_destroy(state->speex);
    delete state;
}

float denoise_process_frame(DenoiseState* state, float* out, const float* in) noexcept {
    for (std::size_t i = 0; i < DENOISE_FRAME; ++i) state->pcm[i] = to_pcm16(in[i]);
    speex_preprocess_run(state->speex, state->pcm.data());
    int percent = 0;
    speex_preprocess_ctl(state->speex, SPEEX_PREPROCESS_GET_PROB, &percent);

    if constexpr (kPad == 0) {
        for (std::size_t i = 0; i < DENOISE_FRAME; ++i) out[i] = state->pcm[i];
    } else {
        // out = last kPad samples held back, then the frame's first
        // FRAME - kPad; the frame's tail is held back for the next call.
        std::array<float, DENOISE_FRAME + kPad> joined{};
        for (std::size_t i = 0; i < kPad; ++i) joined[i] = state->pad_line[i];
        for (std::size_t i = 0; i < DENOISE_FRAME; ++i) joined[kPad + i] = state->pcm[i];
        for (std::size_t i = 0; i < DENOISE_FRAME; ++i) out[i] = joined[i];
        for (std::size_t i = 0; i < kPad; ++i) state->pad_line[i] = joined[DENOISE_FRAME + i];
    }
    const float p = static_cast<float>(percent) / 100.0f;
    return p < 0.0f ? 0.0f : (p > 1.0f ? 1.0f : p);
}

}  // namespace velmo_core::rnnoise
