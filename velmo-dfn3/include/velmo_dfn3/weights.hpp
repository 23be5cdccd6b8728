// Dfn3Weights: a DFN3 model archive, checked and prepared.
//
// An archive is a gzip-compressed tar holding three ONNX graphs (encoder
// "enc.onnx", ERB-mask decoder "erb_dec.onnx", deep-filter decoder
// "df_dec.onnx") and "config.ini". Entries are found by the last component
// of their path; other entries are skipped. The configuration must be the
// one the hop engine is built for (48 kHz, 960-point FFT, 480 hop, 32 ERB
// bands, 96 deep-filter bins of order 5, lookahead 0 to 2); each graph is
// prepared once as a plan that runs one frame per call with no output delay.
//
// The archive is untrusted: damaged data, oversized entries, a bad
// configuration or a graph the engine refuses give an error, never a crash;
// decompression stops at fixed caps. Loading runs off the audio threads and
// takes a while (graph analysis and optimisation).
//
// Dfn3Weights is immutable and shared by reference count; every engine makes
// its own run states from the plans, and any number of threads may read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "onnx_stream/onnx_stream.hpp"
#include "velmo_dfn3/config.hpp"
#include "velmo_dfn3/error.hpp"
#include "velmo_dfn3/signal.hpp"

namespace velmo_dfn3 {

using PlanRef = std::shared_ptr<const onnx_stream::Plan>;

// Highest lookahead whose latency (L * 480 + 480) fits the 1440-sample
// budget of the frame adapter that runs the engine.
inline constexpr std::size_t kMaxLookahead = 2;
inline constexpr std::size_t kLatencyBudget = 1440;

// Caps on what is decompressed from an archive. A full DFN3 archive holds
// about 10 MB of graphs.
struct ArchiveLimits {
    std::size_t graph_bytes = 64u << 20;     // one graph (entries of a name joined)
    std::size_t config_bytes = 1u << 20;     // config.ini
    std::size_t archive_bytes = 256u << 20;  // the whole tar stream, skipped entries too
};

struct Dfn3Weights {
    PlanRef enc;
    PlanRef erb_dec;
    PlanRef df_dec;
    std::size_t lookahead = 0;  // L, 0 to 2
    float norm_alpha = 0.0f;    // calc_norm_alpha(norm_tau)

    // Reads, checks and prepares a whole archive held in memory.
    static Result<std::shared_ptr<const Dfn3Weights>> from_targz(
        std::span<const std::uint8_t> archive, const ArchiveLimits& limits = {});
    // The configuration checks and graph preparation, in their fixed order.
    static Result<std::shared_ptr<const Dfn3Weights>> from_parts(
        std::span<const std::uint8_t> enc, std::span<const std::uint8_t> erb_dec,
        std::span<const std::uint8_t> df_dec, const Config& config);
};

// Smoothing factor of the feature normalisation for a time constant of tau
// seconds: exp(-0.01 / tau) rounded to the fewest decimals (at least three)
// that keep it below 1. tau = 0 gives 0. A tau with no such factor
// (negative, not a number, infinite or too large) is an error.
Result<float> calc_norm_alpha(float tau);

// Graph preparation: facts, names, pulsing to one frame, the zero-delay
// check, plan. Engine errors pass unchanged.
Result<PlanRef> init_encoder(std::span<const std::uint8_t> bytes);
Result<PlanRef> init_erb_decoder(std::span<const std::uint8_t> bytes);
Result<PlanRef> init_df_decoder(std::span<const std::uint8_t> bytes);

// Every streaming output of a pulsed graph must answer the frame of the same
// run: "{name}: pulsed output delay {d} (expected 0)" otherwise.
Result<void> check_zero_delay(std::string_view name, const onnx_stream::PulsedModel& pulsed);

}  // namespace velmo_dfn3
