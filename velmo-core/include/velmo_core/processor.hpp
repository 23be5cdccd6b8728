// Frame processors: the one interface every signal processor implements.
//
// A processor turns one frame of 480 mono samples (10 ms at 48 kHz, f32,
// full scale +-1.0) into one output frame and reports a voice value 0..1.
// Only its FrameAdapter calls it, on the thread that owns the adapter.
//
// process_frame is realtime code (see velmo/realtime.hpp): it must not
// allocate, lock, block or throw. reset may allocate.
#pragma once

#include <cstddef>
#include <span>

#include "velmo/realtime.hpp"

namespace velmo_core {

inline constexpr std::size_t FRAME = 480;

class Processor {
public:
    virtual ~Processor() = default;

    // Processes one frame; writes every output sample; returns the frame's
    // voice value, 0..1.
    VELMO_REALTIME virtual float process_frame(std::span<const float, FRAME> input,
                                               std::span<float, FRAME> output) = 0;
    // Forgets all history, as if newly built.
    virtual void reset() = 0;
    // Samples between a sample entering process_frame and leaving it;
    // constant for the object's life.
    virtual std::size_t latency_samples() const = 0;
    // Short fixed name used in messages.
    virtual const char* name() const = 0;

protected:
    Processor() = default;
    Processor(const Processor&) = default;
    Processor& operator=(const Processor&) = default;
};

}  // namespace velmo_core
