// The suppressor behind Rnnoise: one opaque state per instance, 480-sample
// frames at 48 kHz in 16-bit range in and out, a voice-activity probability
// per frame and a delay of exactly 480 samples. Any suppressor that keeps
// this contract can replace the one in denoise_state.cpp.
#pragma once

#include <cstddef>

namespace velmo_core::rnnoise {

inline constexpr std::size_t DENOISE_FRAME = 480;
inline constexpr std::size_t DENOISE_DELAY = 480;

struct DenoiseState;

// A fresh state (allocates); nullptr when memory runs out.
DenoiseState* denoise_create() noexcept;
void denoise_destroy(DenoiseState* state) noexcept;

// One frame of DENOISE_FRAME samples, 16-bit range (values beyond it are
// clipped). out may equal in. Returns the probability (0..1) that the frame
// holds voice. Allocates, locks and blocks nothing.
float denoise_process_frame(DenoiseState* state, float* out, const float* in) noexcept;

}  // namespace velmo_core::rnnoise
