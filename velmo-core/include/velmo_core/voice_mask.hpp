// The voice-mask network: its model (read from a ZKR file) and its frame
// processor.
//
// VoiceMaskModel::from_bytes checks a whole ZKR file held in memory and turns
// it into an immutable model shared by reference count between every
// processor built from it, or returns a ModelError naming the first problem.
// Every file is untrusted: no input crashes, hangs or makes the reader
// reserve more memory than the file's own length justifies. Reading runs off
// the audio thread and may allocate.
//
// VoiceMask is the Processor (480-sample frames at 48 kHz, latency 480) that
// runs the network: log-magnitude features, optional local encoder, long
// window or near-talker cues, an input projection, a GRU stack (optionally
// stabilised with layer norms and residual projections), a sigmoid mask,
// optional deep filter, overlap-add synthesis, and an output gain with peak
// limiter. Construction allocates everything; process_frame and reset run on
// the audio thread and neither allocate nor lock.
//
// Non-finite values: a weight that is NaN or infinite makes the file a
// BadShape naming its tensor. No output frame is ever NaN or infinite: a
// frame that would be (a NaN or infinite input sample, or finite weights so
// large that the arithmetic overflows) is dropped to silence with voice 0,
// and every state is reset as by reset(), so the next frame starts clean. A
// recurrent state that turns non-finite starts over from zero, cue history
// keeps an empty row in its place, and the limiter leaves non-finite samples
// out of its peak and never carries a gain below -60 dB into the next frame.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velmo/realtime.hpp"
#include "velmo/result.hpp"
#include "velmo_core/near_cue.hpp"
#include "velmo_core/packed_matrix.hpp"
#include "velmo_core/processor.hpp"

namespace velmo_core {

namespace fft {
class RealForward32;
class RealInverse32;
}  // namespace fft

struct ModelError {
    enum class Kind { BadMagic, Truncated, MissingTensor, BadShape, Unsupported };
    Kind kind;
    // Tensor name (MissingTensor, BadShape) or message (Unsupported); empty
    // for the other two.
    std::string text;

    static ModelError bad_magic() { return {Kind::BadMagic, {}}; }
    static ModelError truncated() { return {Kind::Truncated, {}}; }
    static ModelError missing_tensor(std::string name) {
        return {Kind::MissingTensor, std::move(name)};
    }
    static ModelError bad_shape(std::string name) { return {Kind::BadShape, std::move(name)}; }
    static ModelError unsupported(std::string message) {
        return {Kind::Unsupported, std::move(message)};
    }
    bool operator==(const ModelError&) const = default;
};

// The most tensor data read_zkr_file reads: the largest model from_bytes
// accepts (hidden 2048, eight stabilised layers, the widest deep filter)
// holds about 1.02 GB; the rest leaves room for optional tensors.
inline constexpr std::uint64_t kMaxZkrTensorBytes = 1536ull << 20;

// Reads a ZKR file from `path` only as far as from_bytes looks at it, so a
// file that is no model costs no memory: the magic first (anything else ends
// the read after four bytes), then each record's header, then its values.
// The read stops at the first header from_bytes would refuse and after the
// last record; from_bytes then gives the same answer as on the whole file.
// Errors name the path: it cannot be opened or read, or its records claim
// more than kMaxZkrTensorBytes. Blocking I/O; not for audio threads.
velmo::Result<std::vector<std::uint8_t>, std::string> read_zkr_file(
    const std::filesystem::path& path);

// The error's debug form, as the services print it after "model: " or
// "mic model: ": BadMagic, Truncated, MissingTensor("in_proj.bias"),
// BadShape("meta"), Unsupported("too many tensors") (text quoted and escaped).
std::string debug_string(const ModelError& error);

struct LayerNormParams {
    std::vector<float> weight;
    std::vector<float> bias;
};

// Weight [rows x cols] and bias [rows].
struct DenseParams {
    std::size_t rows = 0;
    std::size_t cols = 0;
    PackedMatrix weight;
    std::vector<float> bias;
};

struct GruLayer {
    PackedMatrix weight_ih;      // [3H x H]: reset, update, candidate rows
    PackedMatrix weight_hh;      // [3H x H]
    std::vector<float> bias_ih;  // [3H]
    std::vector<float> bias_hh;  // [3H]
};

struct LocalEncoder {
    std::size_t channels = 0;        // C
    std::size_t kernel = 0;          // K, odd
    std::vector<float> conv_weight;  // [C x 1 x K]
    std::vector<float> conv_bias;    // [C]
    std::vector<float> mix_weight;   // [C x C x 5]
    std::vector<float> mix_bias;     // [C]
    std::vector<float> in_weight;    // [C]
    float in_bias = 0.0f;
    std::vector<float> out_weight;  // [C]
    float out_bias = 0.0f;
};

struct DeepFilter {
    std::size_t bins = 0;   // D
    std::size_t order = 0;  // O
    DenseParams out;        // [2DO x H]
};

struct StableLayer {
    LayerNormParams norm;
    DenseParams res_proj;  // [H x H]
};

struct StableStack {
    std::vector<StableLayer> layers;
    LayerNormParams in_ln;
    LayerNormParams out_ln;
};

class VoiceMaskModel {
public:
    // Checks the whole file and builds the model only when every check passed.
    static velmo::Result<std::shared_ptr<const VoiceMaskModel>, ModelError> from_bytes(
        std::span<const std::uint8_t> bytes);

    // Every matrix below keeps its weights here, in the order a frame reads
    // them; declared first so that it goes last.
    WeightBlock weights;

    std::size_t bins = 0;
    std::size_t hidden = 0;
    std::size_t layers = 0;
    LayerNormParams in_norm;
    DenseParams in_proj;  // [H x F]
    std::vector<GruLayer> gru;
    DenseParams out_proj;  // [481 x H]
    std::optional<LocalEncoder> local;
    std::optional<DeepFilter> df_out;
    std::optional<StableStack> stable;
    std::optional<LayerNormParams> long_norm;  // present: the long window is on
    std::optional<NearCues> cues;
    float output_gain = 1.0f;
    std::uint32_t required_bits = 0;
    std::uint32_t optional_bits = 0;
};

class VoiceMask final : public Processor {
public:
    explicit VoiceMask(std::shared_ptr<const VoiceMaskModel> model);
    ~VoiceMask() override;
    VoiceMask(const VoiceMask&) = delete;
    VoiceMask& operator=(const VoiceMask&) = delete;

    VELMO_REALTIME float process_frame(std::span<const float, FRAME> input,
                                       std::span<float, FRAME> output) override;
    VELMO_REALTIME void reset() override;
    std::size_t latency_samples() const override { return FRAME; }
    const char* name() const override;

    // Processors over the same model step their frames together: each dense
    // layer runs all of their vectors through one pass over its weights.
    const void* batch_key() const noexcept override { return model_.get(); }
    VELMO_REALTIME void process_frames(std::span<Processor* const> group,
                                       std::span<const float* const> inputs,
                                       std::span<float* const> outputs,
                                       std::span<float> voices) override;

    // Voice value of the last frame.
    float voice() const noexcept { return voice_; }
    // Current gain of the output limiter (1.0 when idle).
    float limiter_gain() const noexcept { return limiter_gain_; }

private:
    // A frame in three steps: up to the network input, the dense network for
    // a group over one model, and from the mask to the output.
    void analyse(std::span<const float, FRAME> input);
    static void run_network(std::span<VoiceMask* const> group);
    float synthesise(std::span<float, FRAME> output);
    void run_local_encoder();
    void apply_gain(std::span<float, FRAME> output);
    static bool all_finite(std::span<const float, FRAME> output) noexcept;
    void drop_frame(std::span<float, FRAME> output) noexcept;

    std::shared_ptr<const VoiceMaskModel> model_;
    const fft::RealForward32* fwd_;
    const fft::RealInverse32* inv_;
    const fft::RealForward32* fwd_long_ = nullptr;

    std::vector<float> window_;      // 960, sqrt periodic Hann
    std::vector<float> prev_input_;  // 480
    std::vector<float> ola_tail_;    // 480
    std::vector<std::vector<float>> gru_state_;
    std::vector<std::complex<float>> df_history_;  // O x D, newest first
    std::vector<float> long_window_;               // 1920, periodic Hann
    std::vector<float> long_history_;              // 1440, oldest first
    std::optional<NearCueState> cue_state_;
    float limiter_gain_ = 1.0f;
    float voice_ = 1.0f;

    // Scratch.
    bool state_finite_ = true;                      // the GRU layer just run left a finite state
    std::vector<float> frame_;                      // 960
    std::vector<std::complex<float>> spectrum_;     // 481
    std::vector<std::complex<float>> out_spec_;     // 481
    std::vector<std::complex<float>> inv_scratch_;  // 481
    std::vector<float> synth_;                      // 960
    std::vector<float> net_in_;                     // F; features are its first 481
    std::vector<float> x_;
    std::vector<float> norm_;
    std::vector<float> gates_i_;
    std::vector<float> gates_h_;
    std::vector<float> mask_;
    std::vector<float> local_a_;
    std::vector<float> local_q_;
    std::vector<float> out_map_;
    std::vector<float> df_coef_;
    std::vector<float> long_frame_;               // 1920
    std::vector<std::complex<float>> long_spec_;  // 961
};

}  // namespace velmo_core
