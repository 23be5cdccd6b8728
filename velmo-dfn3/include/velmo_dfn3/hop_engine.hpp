// HopEngine: the interface of an engine that enhances one hop of 480 mono
// samples at 48 kHz at a time. Dfn3 implements it; Dfn3Processor owns one.
//
// An engine belongs to one thread at a time. process_hop is realtime code:
// on success it neither allocates nor locks (its error path may allocate
// the error text). reset may allocate.
#pragma once

#include <cstddef>
#include <span>

#include "velmo/realtime.hpp"
#include "velmo_dfn3/error.hpp"

namespace velmo_dfn3 {

class HopEngine {
public:
    virtual ~HopEngine() = default;

    // Enhances one hop. Input and output must hold 480 samples each; the
    // output is written only on success. Returns the hop's local
    // signal-to-noise estimate in dB.
    VELMO_REALTIME virtual Result<float> process_hop(std::span<const float> input,
                                                     std::span<float> output) = 0;
    // Back to the state after construction.
    virtual Result<void> reset() = 0;
    // Delay in samples from input to output; constant.
    virtual std::size_t latency_samples() const = 0;

protected:
    HopEngine() = default;
    HopEngine(const HopEngine&) = default;
    HopEngine& operator=(const HopEngine&) = default;
};

}  // namespace velmo_dfn3
