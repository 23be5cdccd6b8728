/*
 * Implements the frame processors: a plain copy and a noise suppressor that works in 16-bit range,
 * each returning a voice value per frame. Rnnoise scales samples up into input_, runs its state
 * and scales output_ back down.
 */
#include "velmo_core/processor.hpp"

#include <algorithm>

#include "rnnoise/denoise_state.hpp"
#include "velmo/fatal.hpp"

namespace velmo_core {
namespace {

// process_frame() hands over buffers of FRAME samples, while the suppressor reads and writes
// DENOISE_FRAME.
static_assert(rnnoise::DENOISE_FRAME == FRAME);
static_assert(rnnoise::DENOISE_DELAY == FRAME);

// 0.5 becomes 16384; 1.0 becomes 32768, which the suppressor clips to 32767.
constexpr float kToPcm16 = 32768.0f;
constexpr float kFromPcm16 = 3.0517578e-05f;  // 2^-15

rnnoise::DenoiseState* new_state() {
    rnnoise::DenoiseState* state = rnnoise::denoise_create();
    if (state == nullptr) velmo::fatal("out of memory creating the noise suppressor");
    return state;
}

}  // namespace

// Entry k of each span belongs to group[k], so the other spans need at least group.size() entries.
void Processor::process_frames(std::span<Processor* const> group,
                               std::span<const float* const> inputs,
                               std::span<float* const> outputs, std::span<float> voices) {
    for (std::size_t k = 0; k < group.size(); ++k)
        voices[k] = group[k]->process_frame(std::span<const float, FRAME>(inputs[k], FRAME),
                                            std::span<float, FRAME>(outputs[k], FRAME));
}

float Passthrough::process_frame(std::span<const float, FRAME> input,
                                 std::span<float, FRAME> output) {
    std::copy(input.begin(), input.end(), output.begin());
    return 1.0f;
}

void Rnnoise::StateDeleter::operator()(rnnoise::DenoiseState* state) const noexcept {
    rnnoise::denoise_destroy(state);
}

// new_state() ends in a fatal error rather than returning null, so state_ always holds a
// suppressor.
Rnnoise::Rnnoise() : state_(new_state()) {}

Rnnoise::~Rnnoise() = default;

float Rnnoise::process_frame(std::span<const float, FRAME> input, std::span<float, FRAME> output) {
    for (std::size_t i = 0; i < FRAME; ++i) input_[i] = input[i] * kToPcm16;
    const float voice = rnnoise::denoise_process_frame(state_.get(), output_.data(), input_.data());
    for (std::size_t i = 0; i < FRAME; ++i) output[i] = output_[i] * kFromPcm16;
    return voice;
}

// Drops the learned noise estimate by replacing the whole state, which allocates.
void Rnnoise::reset() {
    // The fresh state exists before the old one goes, so a failure leaves
    // nothing half-built.
    state_.reset(new_state());
}

}  // namespace velmo_core
