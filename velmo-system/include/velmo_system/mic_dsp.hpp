// The microphone's processing thread "velmo-mic-dsp".
//
// It builds a MicPipeline, reports the kind it starts on, asks for the
// time-constraint policy of its period, then pops up to 4096 samples at a
// time from the capture ring, runs the pipeline and hands each processed
// block to the sink. With an empty ring it parks for up to 20 ms; the
// capture wakes it after each push (MicDsp::wake, an atomic flag and a
// futex-style wait, so a wake is never lost and never blocks the waker).
// It looks at its stop flag only with an empty ring, so what was captured
// before a stop is still processed.
//
// Threads: start and the destructor run off the audio threads (they start
// and join threads). wake is realtime-safe. The sink runs on the processing
// thread under the realtime rules.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "park/park.hpp"
#include "thread_policy/thread_policy.hpp"
#include "velmo/realtime.hpp"
#include "velmo/result.hpp"
#include "velmo_system/mic_pipeline.hpp"
#include "velmo_system/spsc_ring.hpp"

namespace velmo_system::mic {

inline constexpr const char* kSpawnFailed = "spawning the mic processing thread: ";
inline constexpr const char* kThreadStopped = "the mic processing thread stopped";
inline constexpr const char* kNoStartReport = "the mic processing thread did not start within 2 s";

// The processing thread and its handle.
class MicDsp {
public:
    static constexpr std::size_t kMaxPop = 4096;
    static constexpr auto kPark = std::chrono::milliseconds(20);

    using Sink = std::function<void(std::span<const float>)>;

    static constexpr auto kStartReportTimeout = std::chrono::milliseconds(2000);

    // Starts "velmo-mic-dsp", waits up to report_timeout for its start
    // report and returns the handle with the kind the pipeline starts on,
    // or a text: the pipeline's error (the thread has ended then),
    // kThreadStopped, kNoStartReport (the thread is told to stop and left
    // to end by itself) or kSpawnFailed with the system's reason.
    // period_frames: the scheduling period at 48 kHz (256 for the
    // microphone).
    static velmo::Result<std::unique_ptr<MicDsp>, std::string> start(
        const MicConfig& config, std::shared_ptr<MicShared> shared, std::shared_ptr<SpscRing> ring,
        Sink sink, std::uint32_t period_frames,
        std::chrono::milliseconds report_timeout = kStartReportTimeout);

    // Stops (after the ring is drained), wakes and joins the thread.
    ~MicDsp();
    MicDsp(const MicDsp&) = delete;
    MicDsp& operator=(const MicDsp&) = delete;

    // Realtime-safe: call after every push into the ring.
    VELMO_REALTIME void wake() noexcept { wake_->raise(); }

    MicEngineKind starting_kind() const noexcept { return kind_; }
    const std::shared_ptr<SpscRing>& ring() const noexcept { return ring_; }

private:
    MicDsp() = default;

    std::shared_ptr<SpscRing> ring_;
    std::shared_ptr<std::atomic<bool>> stop_;
    std::shared_ptr<park::WakeFlag> wake_;
    std::shared_ptr<MicShared> shared_;
    std::thread thread_;
    MicEngineKind kind_ = MicEngineKind::Standard;
};

// The time-constraint request of a processing thread with this period: the
// period in host ticks, half of it computation, constraint = period; none
// when the time base cannot be read.
std::optional<thread_policy::TimeConstraint> dsp_time_constraint(std::uint32_t period_frames);

}  // namespace velmo_system::mic
