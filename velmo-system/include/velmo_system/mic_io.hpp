// The microphone's three IO procedures and their contexts.
//
//   capture_proc  real input device -> mono 48 kHz -> input ring, wakes the
//                 processing thread (MicDsp)
//   render_proc   render ring -> Jitter -> the driver's loopback device
//   monitor_proc  monitor ring -> Jitter -> (rate converter) -> FIFO -> the
//                 output device (headphones)
//
// Each procedure gets its context as client data. The session makes the
// contexts (every buffer, queue and converter sized up front) before it
// installs the procedure and frees them only after the procedure is
// destroyed.
//
// Threads: each procedure runs on its device's IO thread, one call at a
// time. Inside them (and in Capture::feed) nothing allocates, locks, sleeps,
// logs or throws; the only system call is the non-blocking wake of the
// processing thread. MicShared counters are touched with relaxed atomics:
// they are meters, nothing is ordered by them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "hal/hal.hpp"
#include "velmo/realtime.hpp"
#include "velmo/result.hpp"
#include "velmo_system/error.hpp"
#include "velmo_system/jitter.hpp"
#include "velmo_system/mic_dsp.hpp"
#include "velmo_system/mic_pipeline.hpp"
#include "velmo_system/resampler.hpp"
#include "velmo_system/spsc_ring.hpp"

namespace velmo_system::macos_mic {

using mic::MicDsp;
using mic::MicShared;
using mic::SpscRing;

// Longest step of a procedure, in frames (and the scratch buffers' length).
inline constexpr std::size_t kIoChunk = 4096;
// Samples the monitor FIFO holds at most.
inline constexpr std::size_t kMonitorFifo = 16384;
// Monitor pull without converter, in samples.
inline constexpr std::size_t kMonitorPull = 256;

// Context of capture_proc. Releasing it stops and joins the processing
// thread (MicDsp's destructor).
struct Capture {
    // converter: from the input rate to 48 kHz, none at 48 kHz. dsp may be
    // null (tests feed a bare ring); ring is the processing thread's input.
    Capture(std::optional<RateConverter> converter, std::unique_ptr<MicDsp> dsp,
            std::shared_ptr<SpscRing> ring, std::shared_ptr<MicShared> shared);

    // Hands mono samples at the input rate on at 48 kHz: into the ring, what
    // does not fit counted in MicShared::overflow, then wakes the thread.
    VELMO_REALTIME void feed(std::span<const float> samples) noexcept;

    std::vector<float> mono;  // kIoChunk samples
    std::optional<RateConverter> converter;
    std::shared_ptr<SpscRing> ring;
    std::shared_ptr<MicShared> shared;
    std::unique_ptr<MicDsp> dsp;  // last: released first

private:
    VELMO_REALTIME void push(std::span<const float> block) noexcept;
};

// Context of render_proc. Its jitter watches the route for one control
// window (250 ms of silence) before its first start, so the delay it
// settles at is the route's reported latency, whatever the phase between
// the capture and loopback clocks.
struct Render {
    Render(std::shared_ptr<SpscRing> ring, std::shared_ptr<MicShared> shared);

    std::vector<float> scratch;  // kIoChunk samples
    mic::Jitter jitter;
    std::shared_ptr<SpscRing> ring;
    std::shared_ptr<MicShared> shared;
};

// Context of monitor_proc.
struct MonitorIo {
    // converter: from 48 kHz to the output rate, none at 48 kHz.
    MonitorIo(std::shared_ptr<SpscRing> ring, std::optional<RateConverter> converter);

    // Most output-rate samples one refill pull can add to the FIFO: the
    // pull itself without converter, else every chunk the converter can
    // complete from a pull plus what it already queues.
    std::size_t max_pull_output() const noexcept { return max_pull_output_; }

    std::vector<float> scratch;  // one pull at 48 kHz
    SampleQueue fifo;            // kMonitorFifo output-rate samples
    std::optional<RateConverter> converter;
    mic::Jitter jitter;
    std::shared_ptr<SpscRing> ring;

private:
    std::size_t max_pull_output_ = 0;
};

VELMO_REALTIME hal::Status capture_proc(hal::ObjectId device, const hal::TimeStamp* now,
                                        const hal::BufferList* input,
                                        const hal::TimeStamp* input_time, hal::BufferList* output,
                                        const hal::TimeStamp* output_time, void* client_data);
VELMO_REALTIME hal::Status render_proc(hal::ObjectId device, const hal::TimeStamp* now,
                                       const hal::BufferList* input,
                                       const hal::TimeStamp* input_time, hal::BufferList* output,
                                       const hal::TimeStamp* output_time, void* client_data);
VELMO_REALTIME hal::Status monitor_proc(hal::ObjectId device, const hal::TimeStamp* now,
                                        const hal::BufferList* input,
                                        const hal::TimeStamp* input_time, hal::BufferList* output,
                                        const hal::TimeStamp* output_time, void* client_data);

}  // namespace velmo_system::macos_mic
