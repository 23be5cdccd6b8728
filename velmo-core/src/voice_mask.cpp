/*
 * Filters a stream of fixed-size audio frames with a recurrent network that yields a gain for each
 * frequency bin. analyse windows the previous and current input, transforms them and fills net_in_
 * with normalised log-magnitude features; run_network turns these into mask logits and optional
 * filter coefficients; synthesise applies them to spectrum_, transforms back and overlap-adds. The
 * three steps hand results on through member buffers, so each frame needs them in that order. The
 * model is shared and only read, while history and scratch belong to each processor. Output trails
 * input by one frame.
 */
#include "velmo_core/voice_mask.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "velmo/fatal.hpp"
#include "velmo_core/fft.hpp"

namespace velmo_core {
namespace {

// A short frame is two hops of 480 samples, and a real transform of N points has N / 2 + 1 bins:
// 960 gives 481 and 1920 gives 961. The long frame is 1440 kept samples plus one new hop. These
// sizes and FRAME have to change together.
constexpr std::size_t kN = 960;
constexpr std::size_t kBins = 481;
constexpr std::size_t kLongN = 1920;
constexpr std::size_t kLongBins = 961;
constexpr std::size_t kLongKeep = 1440;
// Keeps the logarithm finite for silent bins, which come out near -11.5.
constexpr float kLogEps = 1e-5f;
constexpr float kNormEps = 1e-5f;
constexpr float kLimit = 0.98f;
constexpr float kRelease = 1.01f;
// The carried limiter gain never drops below -60 dB: a single absurd sample
// (1e30, say) would otherwise leave the gain so small that its 1 %-per-frame
// release took minutes. The peak rule still limits every frame on its own.
constexpr float kMinCarriedGain = 1e-3f;

// Works in place. The variance divides by n, not n - 1, and kNormEps sits inside the root, so a
// constant vector ends up at about its bias instead of dividing by zero.
void layer_norm(float* v, std::size_t n, const float* weight, const float* bias) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) sum += v[i];
    const float mean = sum / static_cast<float>(n);
    float var = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float d = v[i] - mean;
        var += d * d;
    }
    var /= static_cast<float>(n);
    const float inv = 1.0f / std::sqrt(var + kNormEps);
    for (std::size_t i = 0; i < n; ++i) v[i] = (v[i] - mean) * inv * weight[i] + bias[i];
}

void layer_norm(float* v, std::size_t n, const LayerNormParams& p) {
    layer_norm(v, n, p.weight.data(), p.bias.data());
}

// Zero-padded cross-correlation along the 481 bins, then ReLU.
void frequency_conv(const float* in, std::size_t in_ch, const float* weight, const float* bias,
                    std::size_t out_ch, std::size_t kernel, float* out) {
    const std::ptrdiff_t half = static_cast<std::ptrdiff_t>(kernel / 2);
    const std::ptrdiff_t bins = static_cast<std::ptrdiff_t>(kBins);
    // in and out must not overlap: a finished output channel would overwrite input that later
    // channels still read. Weights are ordered by output channel, input channel, then tap.
    for (std::size_t o = 0; o < out_ch; ++o) {
        float* dst = out + o * kBins;
        std::fill(dst, dst + kBins, bias[o]);
        for (std::size_t i = 0; i < in_ch; ++i) {
            const float* src = in + i * kBins;
            for (std::size_t t = 0; t < kernel; ++t) {
                const float w = weight[(o * in_ch + i) * kernel + t];
                // Trimming the range stands in for the zero padding and keeps the inner loop free
                // of tests. With kernel 5, tap 0 has shift -2 and covers bins 2 to 480, while tap
                // 4 has shift 2 and covers bins 0 to 478.
                const std::ptrdiff_t shift = static_cast<std::ptrdiff_t>(t) - half;
                const std::ptrdiff_t lo = std::max<std::ptrdiff_t>(0, -shift);
                const std::ptrdiff_t hi = std::min<std::ptrdiff_t>(bins, bins - shift);
                for (std::ptrdiff_t f = lo; f < hi; ++f) dst[f] += w * src[f + shift];
            }
        }
        for (std::size_t f = 0; f < kBins; ++f) dst[f] = std::max(dst[f], 0.0f);
    }
}

float sigmoid(float x) {
    return 1.0f / (1.0f + std::exp(-x));
}

}  // namespace

VoiceMask::VoiceMask(std::shared_ptr<const VoiceMaskModel> model) : model_(std::move(model)) {
    if (!model_) velmo::fatal("voice mask needs a model");
    const VoiceMaskModel& m = *model_;
    fwd_ = &fft::RealForward32::get(kN);
    inv_ = &fft::RealInverse32::get(kN);

    window_.resize(kN);
    // Square root of a periodic Hann window, applied once before the forward transform and once
    // after the inverse. The squares of samples half a frame apart add up to 1, as overlap-add
    // needs: at 160 and 640 they are 0.25 and 0.75.
    for (std::size_t i = 0; i < kN; ++i)
        window_[i] = static_cast<float>(
            std::sqrt(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                           static_cast<double>(kN))));
    prev_input_.assign(FRAME, 0.0f);
    ola_tail_.assign(FRAME, 0.0f);
    gru_state_.assign(m.layers, std::vector<float>(m.hidden, 0.0f));
    // Holds the low bins of the last order frames, newest frame first.
    if (m.df_out) df_history_.assign(m.df_out->order * m.df_out->bins, {0.0f, 0.0f});
    if (m.long_norm) {
        fwd_long_ = &fft::RealForward32::get(kLongN);
        long_window_.resize(kLongN);
        // A plain Hann window is enough here, because the long spectrum only feeds features and is
        // not transformed back.
        for (std::size_t i = 0; i < kLongN; ++i)
            long_window_[i] = static_cast<float>(
                0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                     static_cast<double>(kLongN)));
        long_history_.assign(kLongKeep, 0.0f);
        long_frame_.assign(kLongN, 0.0f);
        long_spec_.assign(kLongBins, {0.0f, 0.0f});
    }
    if (m.cues) cue_state_.emplace(*m.cues);

    // Working buffers get their full size here, so that the frame code can write into them by
    // index without resizing.
    frame_.assign(kN, 0.0f);
    spectrum_.assign(kBins, {0.0f, 0.0f});
    out_spec_.assign(kBins, {0.0f, 0.0f});
    inv_scratch_.assign(kBins, {0.0f, 0.0f});
    synth_.assign(kN, 0.0f);
    net_in_.assign(m.in_proj.cols, 0.0f);
    x_.assign(m.hidden, 0.0f);
    norm_.assign(m.hidden, 0.0f);
    // Three blocks of hidden values each: reset gate, update gate, candidate.
    gates_i_.assign(3 * m.hidden, 0.0f);
    gates_h_.assign(3 * m.hidden, 0.0f);
    mask_.assign(kBins, 0.0f);
    if (m.local) {
        local_a_.assign(m.local->channels * kBins, 0.0f);
        local_q_.assign(m.local->channels * kBins, 0.0f);
        out_map_.assign(kBins, 0.0f);
    }
    if (m.df_out) df_coef_.assign(m.df_out->out.rows, 0.0f);
}

VoiceMask::~VoiceMask() = default;

// A model can carry several of these parts at once, so the order of the tests matters: the first
// match decides the name.
const char* VoiceMask::name() const {
    const VoiceMaskModel& m = *model_;
    if (m.cues) return "voice-mask-v6";
    if (m.long_norm) return "voice-mask-v5";
    if (m.stable) return "voice-mask-v4";
    if (m.df_out) return "voice-mask-v3";
    if (m.local) return "voice-mask-v2";
    return "voice-mask-v1";
}

// Clears what carries over from one frame to the next. The scratch buffers are left alone because
// each frame rewrites them before reading.
void VoiceMask::reset() {
    std::fill(prev_input_.begin(), prev_input_.end(), 0.0f);
    std::fill(ola_tail_.begin(), ola_tail_.end(), 0.0f);
    for (auto& s : gru_state_) std::fill(s.begin(), s.end(), 0.0f);
    std::fill(df_history_.begin(), df_history_.end(), std::complex<float>(0.0f, 0.0f));
    std::fill(long_history_.begin(), long_history_.end(), 0.0f);
    if (cue_state_) cue_state_->reset();
    limiter_gain_ = 1.0f;
    voice_ = 1.0f;
}

namespace {

// One dense layer for every processor of a group: in(vm) and out(vm) give
// each one's vectors.
template <class In, class Out>
void dense(const PackedMatrix& w, const std::vector<float>& bias, std::span<VoiceMask* const> group,
           In in, Out out) {
    // The pointer arrays have a fixed size, so a group must not exceed MAX_BATCH; process_frames
    // caps it.
    const float* v[Processor::MAX_BATCH];
    float* o[Processor::MAX_BATCH];
    for (std::size_t k = 0; k < group.size(); ++k) {
        v[k] = in(*group[k]);
        o[k] = out(*group[k]);
    }
    w.apply_many(bias.data(), std::span(v, group.size()), std::span(o, group.size()));
}

}  // namespace

// Takes weights from the first member's model, so the whole group must share it. Dense layers run
// for all members in one call, while element-wise steps loop over the members. On return mask_
// holds logits, not yet gains.
void VoiceMask::run_network(std::span<VoiceMask* const> group) {
    const VoiceMaskModel& m = *group[0]->model_;
    const std::size_t H = m.hidden;
    const auto net_in = [](VoiceMask& vm) -> const float* { return vm.net_in_.data(); };
    const auto x = [](VoiceMask& vm) { return vm.x_.data(); };
    const auto norm = [](VoiceMask& vm) { return vm.norm_.data(); };

    // Input projection.
    dense(m.in_proj.weight, m.in_proj.bias, group, net_in, x);
    for (VoiceMask* vm : group) {
        for (auto& v : vm->x_) v = std::max(v, 0.0f);
        if (m.stable) layer_norm(vm->x_.data(), H, m.stable->in_ln);
    }

    // The recurrent stack.
    for (std::size_t l = 0; l < m.layers; ++l) {
        const GruLayer& g = m.gru[l];
        const auto state = [l](VoiceMask& vm) { return vm.gru_state_[l].data(); };
        const auto layer_in = [&m](VoiceMask& vm) -> const float* {
            return m.stable ? vm.norm_.data() : vm.x_.data();
        };
        if (m.stable)
            for (VoiceMask* vm : group) {
                // The layer reads a normalised copy, because x_ itself must stay as it is for the
                // residual sum below.
                std::copy(vm->x_.begin(), vm->x_.end(), vm->norm_.begin());
                layer_norm(vm->norm_.data(), H, m.stable->layers[l].norm);
            }
        dense(g.weight_ih, g.bias_ih, group, layer_in,
              [](VoiceMask& vm) { return vm.gates_i_.data(); });
        // Reads the whole previous state before the loop below overwrites it, so each unit sees
        // last frame's values.
        dense(g.weight_hh, g.bias_hh, group, state,
              [](VoiceMask& vm) { return vm.gates_h_.data(); });
        for (VoiceMask* vm : group) {
            float* s = state(*vm);
            const float* gi = vm->gates_i_.data();
            const float* gh = vm->gates_h_.data();
            float check = 0.0f;
            for (std::size_t j = 0; j < H; ++j) {
                // The reset gate r scales the recurrent product rather than the state before it,
                // which lets one matrix product serve all three blocks. The update gate z keeps
                // the old state: z = 0.9, old 0.5 and candidate -0.5 give 0.45 - 0.05 = 0.4.
                const float r = sigmoid(gi[j] + gh[j]);
                const float z = sigmoid(gi[H + j] + gh[H + j]);
                const float n = std::tanh(gi[2 * H + j] + r * gh[2 * H + j]);
                s[j] = z * s[j] + (1.0f - z) * n;
                // States stay between -1 and 1, so the sum cannot overflow, and a single test
                // after the loop finds a NaN in any unit.
                check += s[j];
            }
            vm->state_finite_ = std::isfinite(check);
        }
        if (m.stable) {
            const DenseParams& rp = m.stable->layers[l].res_proj;
            // norm_ is free again once the input product is done, so it takes the projected state
            // that is added to x_.
            dense(rp.weight, rp.bias, group, state, norm);
            for (VoiceMask* vm : group)
                for (std::size_t j = 0; j < H; ++j) vm->x_[j] += vm->norm_[j];
        } else {
            for (VoiceMask* vm : group) std::copy_n(state(*vm), H, vm->x_.begin());
        }
        // A non-finite input sample turns the state into NaN, which the
        // recurrence would carry forever: this frame is lost to it anyway,
        // but the next one starts the layer over.
        for (VoiceMask* vm : group)
            if (!vm->state_finite_) std::fill_n(state(*vm), H, 0.0f);
    }

    // Outputs of the network.
    if (m.stable)
        for (VoiceMask* vm : group) layer_norm(vm->x_.data(), H, m.stable->out_ln);
    if (m.df_out)
        dense(m.df_out->out.weight, m.df_out->out.bias, group, x,
              [](VoiceMask& vm) { return vm.df_coef_.data(); });
    dense(m.out_proj.weight, m.out_proj.bias, group, x,
          [](VoiceMask& vm) { return vm.mask_.data(); });
}

// Refines the first kBins features in place through two convolutions, and prepares a second map
// for the output side. It must run before run_network, which consumes net_in_ and overwrites
// mask_.
void VoiceMask::run_local_encoder() {
    const LocalEncoder& le = *model_->local;
    const std::size_t C = le.channels;
    float* feat = net_in_.data();
    frequency_conv(feat, 1, le.conv_weight.data(), le.conv_bias.data(), C, le.kernel,
                   local_a_.data());
    frequency_conv(local_a_.data(), C, le.mix_weight.data(), le.mix_bias.data(), C, 5,
                   local_q_.data());
    // Channel by channel so the inner loop runs along the bins; mask_ is free
    // scratch until the mask logits are computed.
    std::fill(mask_.begin(), mask_.end(), le.in_bias);
    // out_map_ has to survive the network run: synthesise adds it to the mask logits.
    std::fill(out_map_.begin(), out_map_.end(), le.out_bias);
    for (std::size_t c = 0; c < C; ++c) {
        const float* q = local_q_.data() + c * kBins;
        const float wi = le.in_weight[c];
        const float wo = le.out_weight[c];
        for (std::size_t k = 0; k < kBins; ++k) {
            mask_[k] += wi * q[k];
            out_map_[k] += wo * q[k];
        }
    }
    for (std::size_t k = 0; k < kBins; ++k) feat[k] += mask_[k];
}

float VoiceMask::process_frame(std::span<const float, FRAME> input,
                               std::span<float, FRAME> output) {
    analyse(input);
    VoiceMask* self = this;
    // A single frame is a group of one, so it takes the same network path as a batch.
    run_network(std::span(&self, 1));
    return synthesise(output);
}

void VoiceMask::process_frames(std::span<Processor* const> group,
                               std::span<const float* const> inputs,
                               std::span<float* const> outputs, std::span<float> voices) {
    // Every member shares this processor's batch key, so each is a
    // VoiceMask over this model.
    VoiceMask* masks[MAX_BATCH];
    const std::size_t n = std::min(group.size(), MAX_BATCH);
    // Separate passes: the network needs the features of all members, and no output is written
    // until each input has been read.
    for (std::size_t k = 0; k < n; ++k) {
        masks[k] = static_cast<VoiceMask*>(group[k]);
        masks[k]->analyse(std::span<const float, FRAME>(inputs[k], FRAME));
    }
    run_network(std::span(masks, n));
    for (std::size_t k = 0; k < n; ++k)
        voices[k] = masks[k]->synthesise(std::span<float, FRAME>(outputs[k], FRAME));
}

void VoiceMask::analyse(std::span<const float, FRAME> input) {
    const VoiceMaskModel& m = *model_;

    // Analysis frame; the cues need the previous input before it is replaced.
    for (std::size_t i = 0; i < FRAME; ++i) {
        // The older half comes from the previous call, so consecutive frames overlap by half.
        frame_[i] = prev_input_[i] * window_[i];
        frame_[FRAME + i] = input[i] * window_[FRAME + i];
    }
    if (cue_state_) cue_state_->compute(prev_input_, input);
    std::copy(input.begin(), input.end(), prev_input_.begin());
    fwd_->forward(frame_, spectrum_);

    if (m.long_norm) {
        // The long frame is built from the history before the shift below drops its oldest hop.
        for (std::size_t i = 0; i < kLongKeep; ++i)
            long_frame_[i] = long_history_[i] * long_window_[i];
        for (std::size_t j = 0; j < FRAME; ++j)
            long_frame_[kLongKeep + j] = input[j] * long_window_[kLongKeep + j];
        // The ranges overlap, which std::copy permits here because the destination starts before
        // the source.
        std::copy(long_history_.begin() + FRAME, long_history_.end(), long_history_.begin());
        std::copy(input.begin(), input.end(), long_history_.end() - FRAME);
        fwd_long_->forward(long_frame_, long_spec_);
    }

    // Features.
    float* feat = net_in_.data();
    if (cue_state_) {
        // Only the features come from the cue spectrum; the mask is still applied to spectrum_.
        const auto cs = cue_state_->spectrum();
        for (std::size_t k = 0; k < kBins; ++k)
            feat[k] = static_cast<float>(std::log(std::abs(cs[k]) + 1e-5));
    } else {
        for (std::size_t k = 0; k < kBins; ++k)
            feat[k] = std::log(std::hypot(spectrum_[k].real(), spectrum_[k].imag()) + kLogEps);
    }
    layer_norm(feat, kBins, m.in_norm);
    // Comes after the normalisation, since the encoder reads the normalised features and adds its
    // result to them.
    if (m.local) run_local_encoder();
    if (cue_state_) {
        const auto cf = cue_state_->features();
        // Cue features follow the 481 spectral ones, so in_proj.cols must be at least kBins plus
        // their count.
        float* dst = net_in_.data() + kBins;
        std::copy(cf.begin(), cf.end(), dst);
        layer_norm(dst, cf.size(), m.cues->norm_weight.data(), m.cues->norm_bias.data());
    }
    if (m.long_norm) {
        // The long spectrum also starts behind the first 481 features, which takes 481 + 961 =
        // 1442 inputs in all.
        float* dst = net_in_.data() + kBins;
        for (std::size_t k = 0; k < kLongBins; ++k)
            dst[k] = std::log(std::hypot(long_spec_[k].real(), long_spec_[k].imag()) + kLogEps);
        layer_norm(dst, kLongBins, *m.long_norm);
    }
}

float VoiceMask::synthesise(std::span<float, FRAME> output) {
    const VoiceMaskModel& m = *model_;
    if (m.local)
        for (std::size_t k = 0; k < kBins; ++k) mask_[k] += out_map_[k];
    for (auto& v : mask_) v = 1.0f / (std::exp(-v) + 1.0f);

    // Voice value: the share of the frame's energy the mask keeps.
    float energy = 0.0f, kept = 0.0f;
    for (std::size_t k = 0; k < kBins; ++k) {
        const float p =
            spectrum_[k].real() * spectrum_[k].real() + spectrum_[k].imag() * spectrum_[k].imag();
        energy += p;
        kept += mask_[k] * p;
    }
    // Bins with powers 3 and 1 and masks 0.5 and 1 give 2.5 / 4 = 0.625. Near-silence has no
    // meaningful ratio and reports 1; so does a NaN energy, until drop_frame sets the value to 0.
    voice_ = energy > 1e-12f ? kept / energy : 1.0f;

    // Masked (and deep-filtered) spectrum.
    for (std::size_t k = 0; k < kBins; ++k) out_spec_[k] = mask_[k] * spectrum_[k];
    if (m.df_out) {
        const std::size_t D = m.df_out->bins;
        const std::size_t O = m.df_out->order;
        // Shifts each stored frame one slot back, dropping the oldest, so that t = 0 below is the
        // current frame. copy_backward is needed because the destination overlaps the source from
        // behind.
        std::copy_backward(df_history_.begin(), df_history_.end() - static_cast<std::ptrdiff_t>(D),
                           df_history_.end());
        std::copy(spectrum_.begin(), spectrum_.begin() + static_cast<std::ptrdiff_t>(D),
                  df_history_.begin());
        for (std::size_t k = 0; k < D; ++k) {
            std::complex<float> acc(0.0f, 0.0f);
            for (std::size_t t = 0; t < O; ++t) {
                // Coefficients lie frame by frame as pairs of real and imaginary part: with D =
                // 10, bin 3 of the frame two steps back uses entries 46 and 47.
                const std::size_t c = 2 * (k + D * t);
                const std::complex<float> a(df_coef_[c], df_coef_[c + 1]);
                const std::complex<float> h = df_history_[t * D + k];
                // Written out: std::complex's operator* takes a slow path
                // for NaN products that is of no use here.
                acc += std::complex<float>(a.real() * h.real() - a.imag() * h.imag(),
                                           a.real() * h.imag() + a.imag() * h.real());
            }
            out_spec_[k] += acc;
        }
    }
    // The first and last bins of a real signal's spectrum are real, but the complex filter above
    // can leave an imaginary part there.
    out_spec_[0].imag(0.0f);
    out_spec_[kBins - 1].imag(0.0f);

    inv_->inverse(out_spec_, inv_scratch_, synth_);
    constexpr float kScale = 1.0f / static_cast<float>(kN);
    for (std::size_t i = 0; i < FRAME; ++i) {
        // Joins the stored second half of the last frame with the first half of this one. With the
        // mask at 1 and no filter, this gives back the previous input hop.
        output[i] = ola_tail_[i] + synth_[i] * kScale * window_[i];
        ola_tail_[i] = synth_[FRAME + i] * kScale * window_[FRAME + i];
    }
    // The gain comes before the finite check, so a sample that overflows through the gain is
    // caught as well.
    apply_gain(output);
    if (!all_finite(output)) drop_frame(output);
    return voice_;
}

bool VoiceMask::all_finite(std::span<const float, FRAME> output) noexcept {
    // Branch-free so that the check vectorises: NaN fails the comparison too.
    int bad = 0;
    // Infinity exceeds the largest float, so the same comparison rejects it.
    for (float s : output) bad |= !(std::fabs(s) <= std::numeric_limits<float>::max());
    return bad == 0;
}

void VoiceMask::drop_frame(std::span<float, FRAME> output) noexcept {
    // The non-finite values may sit in any state (overlap tail, previous
    // input, histories, recurrent layers): start over from all of them.
    std::fill(output.begin(), output.end(), 0.0f);
    reset();
    // Has to follow reset(), which sets the voice value to 1.
    voice_ = 0.0f;
}

void VoiceMask::apply_gain(std::span<float, FRAME> output) {
    const float gain = model_->output_gain;
    // At unit gain the frame passes unchanged, without limiting, and the carried limiter gain is
    // not touched.
    if (gain == 1.0f) return;
    // Non-finite samples cannot be limited; like NaN, infinity is left out of
    // the peak so that it does not silence the frame and stall the gain at 0.
    float peak = 0.0f;
    for (float s : output)
        if (std::isfinite(s)) peak = std::max(peak, std::fabs(s));
    peak *= gain;
    // The gain recovers by 1 % a frame but drops at once: a peak of 0.7 with gain 2 reaches 1.4,
    // so g becomes 0.98 / 1.4 = 0.7 and the peak leaves at 0.98. The next quiet frame gets 0.707,
    // and full gain is back after 36 frames.
    float g = std::min(limiter_gain_ * kRelease, 1.0f);
    if (peak > kLimit && kLimit / peak < g) g = kLimit / peak;
    // The floor applies to the carried value alone; this frame still uses the unfloored g, so its
    // peak stays within kLimit.
    limiter_gain_ = std::max(g, kMinCarriedGain);
    const float total = g * gain;
    for (auto& s : output) s *= total;
}

}  // namespace velmo_core
