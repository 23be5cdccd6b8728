// Dfn3: the DFN3 hop engine.
//
// Every hop of 480 samples: a windowed 960-point spectrum, the ERB and
// complex features with their running normalisation, the three prepared
// graphs (encoder, ERB-mask decoder, deep-filter decoder), the ERB mask on
// the spectrum of L hops ago, the deep filter over the 96 lowest bins using
// the newest five spectra, and 480 resynthesised samples. Latency is
// L * 480 + 480 samples. After construction and after reset the first L hops
// only warm the histories up: they give silence and an estimate of -15 dB.
// Input samples that are not finite count as 0 and others are clipped to
// +-16 before anything keeps them, so one bad sample never poisons the
// running states.
//
// Built off the audio thread from shared weights (each engine has its own
// run states and buffers); then used by one thread at a time. process_hop
// allocates nothing on success.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "onnx_stream/onnx_stream.hpp"
#include "velmo_dfn3/hop_engine.hpp"
#include "velmo_dfn3/signal.hpp"
#include "velmo_dfn3/stft.hpp"
#include "velmo_dfn3/weights.hpp"

namespace velmo_dfn3 {

// A fixed number of spectra, oldest first; push drops the oldest.
class SpectrumHistory {
public:
    explicit SpectrumHistory(std::size_t length) : slots_(length) { clear(); }
    std::size_t size() const noexcept { return slots_.size(); }
    // Position 0 is the oldest.
    Spectrum& at(std::size_t position) noexcept {
        return slots_[(oldest_ + position) % slots_.size()];
    }
    void push(const Spectrum& s) noexcept {
        slots_[oldest_] = s;
        oldest_ = (oldest_ + 1) % slots_.size();
    }
    void clear() noexcept {
        for (auto& s : slots_) s.fill({0.0f, 0.0f});
        oldest_ = 0;
    }

private:
    std::vector<Spectrum> slots_;
    std::size_t oldest_ = 0;
};

class Dfn3 final : public HopEngine {
public:
    // `cancel`, when given, is checked before each graph's run state is
    // made: once set, the build stops with the error "cancelled", so a
    // thread asked to end never finishes a build first.
    static Result<std::unique_ptr<Dfn3>> create(std::shared_ptr<const Dfn3Weights> weights,
                                                const std::atomic<bool>* cancel = nullptr);

    VELMO_REALTIME Result<float> process_hop(std::span<const float> input,
                                             std::span<float> output) override;
    Result<void> reset() override;
    std::size_t latency_samples() const override { return lookahead_ * kHop + kHop; }

    std::size_t lookahead() const noexcept { return lookahead_; }
    const Stft& stft() const noexcept { return stft_; }
    // The encoder inputs of the last hop: 32 ERB features; 96 real parts
    // then 96 imaginary parts of the normalised low bins.
    std::span<const float, kNbErb> feat_erb() const noexcept { return feat_erb_; }
    std::span<const float, 2 * kNbDf> feat_spec() const noexcept { return feat_spec_; }

private:
    Dfn3(std::shared_ptr<const Dfn3Weights> weights, onnx_stream::State enc,
         onnx_stream::State erb_dec, onnx_stream::State df_dec);

    std::shared_ptr<const Dfn3Weights> weights_;  // keeps the plans alive
    onnx_stream::State enc_;
    onnx_stream::State erb_dec_;
    onnx_stream::State df_dec_;
    std::vector<onnx_stream::Tensor> enc_out_;
    std::vector<onnx_stream::Tensor> erb_out_;
    std::vector<onnx_stream::Tensor> df_out_;
    std::string wiring_error_;  // set when the graphs' sizes do not fit together

    std::array<float, kHop> clean_in_{};  // the hop's input, sanitised
    std::array<float, kNbErb> feat_erb_{};
    std::array<float, 2 * kNbDf> feat_spec_{};
    Dfn3SignalState signal_;
    Stft stft_;
    alignas(16) Spectrum spec_{};
    alignas(16) Spectrum out_spec_{};
    SpectrumHistory delayed_;
    SpectrumHistory df_frames_;
    std::size_t lookahead_;
    std::size_t warmup_ = 0;
    float norm_alpha_;
};

}  // namespace velmo_dfn3
