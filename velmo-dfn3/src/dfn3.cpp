/*
 * Runs a speech-enhancement engine one 480-sample hop at a time. Each hop is transformed, stored
 * in two spectrum histories and turned into normalised features. The encoder's outputs then feed a
 * decoder that scales bands and another that supplies filter coefficients for the lowest 96 bins.
 * create builds the network states and resets the engine, after which process_hop must see the
 * hops in order, because the histories, the running norms, the network states and the overlap-add
 * tail carry over between calls. Failures come back as error results.
 */
#include "velmo_dfn3/dfn3.hpp"

#include <algorithm>
#include <cmath>

namespace velmo_dfn3 {
namespace {

namespace ox = onnx_stream;

// Encoder outputs in declared order.
enum EncOut : std::size_t { E0, E1, E2, E3, EMB, C0, LSNR, ENC_OUTPUTS };

// The delayed history keeps L + 5 spectra; position 4 is always L hops
// before the newest.
constexpr std::size_t kEnhancedPosition = 4;
// Returned in place of the encoder's value on hops where the networks do not run.
constexpr float kWarmupLsnr = -15.0f;

// No real signal comes near these. A NaN, an infinity or a huge sample would
// otherwise stay in the histories and the running normalisation for good
// (inf - inf is NaN in every later hop); as 0 or a clipped sample it passes
// like a click. 16 is 24 dB above full scale.
constexpr float kSampleLimit = 16.0f;
// Normalised features stay within a few units; the bound keeps an extreme
// one (a loud onset after long silence) from overflowing the networks'
// recurrent state. A non-finite one (0 / 0 once a norm has decayed to 0)
// becomes 0.
constexpr float kFeatureLimit = 1e4f;

// The finite test comes first because clamping cannot remove a NaN. An infinity becomes 0, not the
// limit.
float sane(float x, float limit) noexcept {
    return std::isfinite(x) ? std::clamp(x, -limit, limit) : 0.0f;
}

Error engine_error(ox::Error e) {
    return Error(std::move(e.message));
}

// Nothing in an archive makes the encoder's outputs fit the decoders'
// inputs. A mismatch found once here fails every network hop with a clear
// message instead of handing the engine buffers of the wrong size.
std::string check_inputs(const char* graph, const ox::Plan& plan,
                         const std::vector<ox::Tensor>& enc_out,
                         std::initializer_list<std::size_t> wires) {
    if (plan.input_count() != wires.size())
        return std::string(graph) + " takes " + std::to_string(plan.input_count()) +
               " inputs, expected " + std::to_string(wires.size());
    std::size_t i = 0;
    for (std::size_t w : wires) {
        // The value count is the product of the dimensions: a shape of 1, 32, 3 wants 96 values.
        std::size_t want = 1;
        for (std::size_t d : plan.input_shape(i)) want *= d;
        // A wire beyond the encoder's outputs is passed over here; process_hop reports the short
        // output list itself, before it indexes it.
        if (w < enc_out.size() && enc_out[w].size() != want)
            return std::string(graph) + " input " + plan.input_name(i) + " takes " +
                   std::to_string(want) + " values, the encoder gives " +
                   std::to_string(enc_out[w].size());
        ++i;
    }
    return {};
}

// Results land in the tensors' own storage, since out_spans only points at it. The spans are
// refilled on every call, so one array can serve all three networks in turn.
template <std::size_t N>
Result<void> run(ox::State& state, const std::array<std::span<const float>, N>& inputs,
                 std::vector<ox::Tensor>& outputs, std::array<std::span<float>, 8>& out_spans) {
    const std::size_t count = std::min(outputs.size(), out_spans.size());
    for (std::size_t i = 0; i < count; ++i) out_spans[i] = outputs[i].values();
    auto r = state.run_into(std::span<const std::span<const float>>(inputs),
                            std::span<const std::span<float>>(out_spans.data(), count));
    if (!r) return velmo::Err(engine_error(std::move(r).error()));
    return {};
}

}  // namespace

// The weights must not be null. Building a state can be slow compared with a flag read, so
// cancellation is polled before each of the three; a null flag means the call cannot be cancelled.
Result<std::unique_ptr<Dfn3>> Dfn3::create(std::shared_ptr<const Dfn3Weights> weights,
                                           const std::atomic<bool>* cancel) {
    // Relaxed: the flag only says "give up"; nothing is read because of it.
    const auto stop = [cancel] { return cancel && cancel->load(std::memory_order_relaxed); };
    if (stop()) return velmo::Err(Error("cancelled"));
    auto enc = ox::State::create(weights->enc);
    if (!enc) return velmo::Err(engine_error(std::move(enc).error()));
    if (stop()) return velmo::Err(Error("cancelled"));
    auto erb_dec = ox::State::create(weights->erb_dec);
    if (!erb_dec) return velmo::Err(engine_error(std::move(erb_dec).error()));
    if (stop()) return velmo::Err(Error("cancelled"));
    auto df_dec = ox::State::create(weights->df_dec);
    if (!df_dec) return velmo::Err(engine_error(std::move(df_dec).error()));
    std::unique_ptr<Dfn3> engine(
        new Dfn3(std::move(weights), std::move(*enc), std::move(*erb_dec), std::move(*df_dec)));
    if (auto r = engine->reset(); !r) return velmo::Err(std::move(r).error());
    return engine;
}

// The weights parameter has been moved from by the time the histories are sized, so those
// initialisers read weights_. Members initialise in declaration order, hence weights_ and signal_
// have to be declared before the members built from them.
Dfn3::Dfn3(std::shared_ptr<const Dfn3Weights> weights, ox::State enc, ox::State erb_dec,
           ox::State df_dec)
    : weights_(std::move(weights)),
      enc_(std::move(enc)),
      erb_dec_(std::move(erb_dec)),
      df_dec_(std::move(df_dec)),
      stft_(signal_),
      delayed_(weights_->lookahead + 5),
      df_frames_(std::max<std::size_t>(kDfOrder, weights_->lookahead)),
      lookahead_(weights_->lookahead),
      norm_alpha_(weights_->norm_alpha) {
    // The output tensors are made once here and reused by every hop.
    enc_out_ = enc_.make_outputs();
    erb_out_ = erb_dec_.make_outputs();
    df_out_ = df_dec_.make_outputs();
    wiring_error_ = check_inputs("erb_dec", erb_dec_.plan(), enc_out_, {EMB, E3, E2, E1, E0});
    if (wiring_error_.empty())
        wiring_error_ = check_inputs("df_dec", df_dec_.plan(), enc_out_, {EMB, C0});
}

Result<void> Dfn3::reset() {
    for (ox::State* state : {&enc_, &erb_dec_, &df_dec_}) {
        if (auto r = state->reset(); !r)
            return velmo::Err(
                engine_error(std::move(r).error()).context("re-initialising operator states"));
    }
    stft_.reset();
    delayed_.clear();
    df_frames_.clear();
    // Until L further hops have arrived, position 4 of the delayed history predates the first hop
    // after the reset.
    warmup_ = lookahead_;
    return {};
}

// Returns the encoder's LSNR value for the hop. Only synthesis writes output, so a hop that fails
// leaves it untouched, although the histories and norms may already have advanced.
Result<float> Dfn3::process_hop(std::span<const float> input, std::span<float> output) {
    // The fixed-size spans below take the length for granted, so it has to be checked first.
    if (input.size() != kHop || output.size() != kHop)
        return velmo::Err(Error("hop of " + std::to_string(input.size()) + " -> " +
                                std::to_string(output.size()) + " samples, expected " +
                                std::to_string(kHop)));
    const std::span<const float, kHop> in(input.data(), kHop);
    const std::span<float, kHop> out(output.data(), kHop);

    for (std::size_t n = 0; n < kHop; ++n) clean_in_[n] = sane(in[n], kSampleLimit);
    stft_.analysis(clean_in_, spec_);
    delayed_.push(spec_);
    df_frames_.push(spec_);

    const float alpha = norm_alpha_;
    // Runs on across the bands without restarting; the widths add up to 481, so it ends exactly at
    // kBins.
    std::size_t bin = 0;
    for (std::size_t b = 0; b < kNbErb; ++b) {
        const std::size_t width = signal_.erb_widths[b];
        const float inv_width = 1.0f / static_cast<float>(width);
        float energy = 0.0f;
        for (std::size_t k = 0; k < width; ++k, ++bin) {
            const auto c = spec_[bin];
            energy += (c.real() * c.real() + c.imag() * c.imag()) * inv_width;
        }
        // The small offset keeps the logarithm finite: a silent band gives -100 dB.
        const float db = 10.0f * std::log10(energy + 1e-10f);
        // The norm is updated before it is subtracted, so the current hop counts in its own
        // reference. With alpha 0.99, an old norm of -60 and a level of -20, the norm becomes
        // -59.6 and the feature 39.6 / 40 = 0.99.
        stft_.erb_norm[b] = stft_.erb_norm[b] * alpha + db * (1.0f - alpha);
        feat_erb_[b] = sane((db - stft_.erb_norm[b]) / 40.0f, kFeatureLimit);
    }
    for (std::size_t k = 0; k < kNbDf; ++k) {
        const auto c = spec_[k];
        const float mag = std::hypot(c.real(), c.imag());
        // Tracks the mean magnitude but divides by its square root: a bin steady at 0.04 has scale
        // 0.2 and comes out with magnitude 0.2. Real parts fill the first 96 features, imaginary
        // parts the next 96.
        stft_.unit_norm[k] = stft_.unit_norm[k] * alpha + mag * (1.0f - alpha);
        const float scale = std::sqrt(stft_.unit_norm[k]);
        feat_spec_[k] = sane(c.real() / scale, kFeatureLimit);
        feat_spec_[kNbDf + k] = sane(c.imag() / scale, kFeatureLimit);
    }

    // Sits after the feature code so that the norms also learn from warm-up hops. With L = 2, hops
    // 1 and 2 leave here and hop 3 is the first to run the networks, enhancing the spectrum of hop
    // 1.
    if (warmup_ > 0) {
        --warmup_;
        out_spec_ = delayed_.at(kEnhancedPosition);
        stft_.synthesis(out_spec_, out);
        return kWarmupLsnr;
    }

    std::array<std::span<float>, 8> spans{};
    const std::array<std::span<const float>, 2> enc_in{feat_erb_, feat_spec_};
    if (auto r = run(enc_, enc_in, enc_out_, spans); !r) return velmo::Err(std::move(r).error());
    if (enc_out_.size() < ENC_OUTPUTS)
        return velmo::Err(Error("the inference engine returned " + std::to_string(enc_out_.size()) +
                                " encoder outputs, the graph declares 7"));
    if (enc_out_[LSNR].size() == 0) return velmo::Err(Error("enc output lsnr is empty"));
    const float lsnr = enc_out_[LSNR].values()[0];
    if (!wiring_error_.empty()) return velmo::Err(Error(wiring_error_));

    // Must keep the order of the wire list in the constructor, which is what the sizes were
    // checked against.
    const std::array<std::span<const float>, 5> erb_in{
        enc_out_[EMB].values(), enc_out_[E3].values(), enc_out_[E2].values(), enc_out_[E1].values(),
        enc_out_[E0].values()};
    if (auto r = run(erb_dec_, erb_in, erb_out_, spans); !r)
        return velmo::Err(std::move(r).error());
    if (erb_out_.empty())
        return velmo::Err(Error("the inference engine returned no erb_dec output"));
    const auto mask = std::as_const(erb_out_.back()).values();
    if (mask.size() != kNbErb)
        return velmo::Err(Error("erb_dec mask of " + std::to_string(mask.size()) +
                                " bands, expected " + std::to_string(kNbErb)));
    // Masks the history entry in place. The deep filter below reads df_frames_, which received its
    // own push of the spectrum, so it works on unmasked frames.
    signal_.apply_erb_mask(delayed_.at(kEnhancedPosition),
                           std::span<const float, kNbErb>(mask.data(), kNbErb));
    out_spec_ = delayed_.at(kEnhancedPosition);

    const std::array<std::span<const float>, 2> df_in{enc_out_[EMB].values(),
                                                      enc_out_[C0].values()};
    if (auto r = run(df_dec_, df_in, df_out_, spans); !r) return velmo::Err(std::move(r).error());
    if (df_out_.empty()) return velmo::Err(Error("the inference engine returned no df_dec output"));
    const auto coefs = std::as_const(df_out_.back()).values();
    constexpr std::size_t kCoefs = kNbDf * kDfOrder * 2;
    if (coefs.size() != kCoefs)
        return velmo::Err(Error("df_dec gave " + std::to_string(coefs.size()) +
                                " coefficients, expected " + std::to_string(kCoefs)));

    // Clears the low bins for the sum below; bins 96 to 480 keep their masked values.
    for (std::size_t k = 0; k < kNbDf; ++k) out_spec_[k] = {0.0f, 0.0f};
    for (std::size_t t = 0; t < kDfOrder; ++t) {
        const Spectrum& frame = df_frames_.at(t);
        for (std::size_t k = 0; k < kNbDf; ++k) {
            // Each bin has ten consecutive floats, a real and imaginary pair per frame. Bin 1 at t
            // = 2 reads 14 and 15, and the last pair, bin 95 at t = 4, reads 958 and 959, the end
            // of the 960 checked above.
            const float cr = coefs[10 * k + 2 * t];
            const float ci = coefs[10 * k + 2 * t + 1];
            const float re = frame[k].real();
            const float im = frame[k].imag();
            out_spec_[k] = {out_spec_[k].real() + (re * cr - im * ci),
                            out_spec_[k].imag() + (re * ci + im * cr)};
        }
    }
    stft_.synthesis(out_spec_, out);
    return lsnr;
}

}  // namespace velmo_dfn3
