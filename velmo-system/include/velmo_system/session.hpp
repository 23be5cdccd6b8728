// One running instance of the system-wide filter.
//
// Session::build taps everything the computer plays except this process
// (muted at the source), wraps the tap and the default output device in a
// private aggregate device named "velmo", and installs io_proc on it: the
// tapped sound arrives as the aggregate's input, runs through the Pipeline
// and leaves as its output, which plays on the real output device. A
// default-output listener tells the supervisor when the route changes.
// Destroying a Session tears it down in reverse order (listener, IO
// procedure stop and destroy, processing state, aggregate device, tap).
//
// Threads: build and teardown run on the service's supervisor thread.
// io_proc runs on the aggregate device's IO thread and never blocks: it
// reads and writes Shared's atomics and only tries the capture lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/dispatch.hpp"
#include "hal/hal.hpp"
#include "velmo/realtime.hpp"
#include "velmo/result.hpp"
#include "velmo_system/error.hpp"
#include "velmo_system/pipeline.hpp"
#include "velmo_system/shared.hpp"

namespace velmo_system {

// What a running session reports.
struct SessionInfo {
    std::string device;   // name shown to the user (its UID when it has none)
    std::string detail;   // one technical line about the route
    std::string backend;  // "Core Audio process tap"
    std::uint32_t sample_rate = 0;
    float latency_ms = 0.0f;         // added by the filter
    float engine_latency_ms = 0.0f;  // always 0 for this session
    float device_latency_ms = 0.0f;  // output latency + safety offset
    bool operator==(const SessionInfo&) const = default;
};

// Sends DeviceChanged to the supervisor; shared by every listener.
using Notifier = std::function<void()>;

namespace macos {

inline constexpr const char* kBackend = "Core Audio process tap";
inline constexpr const char* kAggregateName = "velmo";
inline constexpr const char* kAggregateUidPrefix = "com.durnix.velmo.aggregate.";
inline constexpr const char* kTapName = "velmo";
inline constexpr const char* kRouteQueueLabel = "com.durnix.velmo.route";
// Largest chunk the IO procedure hands the pipeline, in frames.
inline constexpr std::size_t kMaxChunkFrames = 4096;

// The IO procedure's client data: everything it touches, made before it is
// installed and freed only after it is destroyed.
struct IoState {
    std::unique_ptr<Pipeline> pipeline;
    std::vector<float> input;   // one stereo chunk
    std::vector<float> output;  // one stereo chunk
    std::uint32_t tap_index = 0;
};

class Session {
public:
    // Fails with the step's error text; everything created is torn down
    // before it returns.
    static velmo::Result<std::unique_ptr<Session>, Error> build(
        const std::optional<std::vector<std::uint8_t>>& model,
        const std::shared_ptr<Shared>& shared, const Notifier& notifier);

    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const SessionInfo& info() const noexcept { return info_; }
    hal::ObjectId aggregate_device() const noexcept { return aggregate_; }
    hal::ObjectId tap() const noexcept { return tap_; }
    // Device frames between a sample entering the tap and leaving the output.
    std::uint64_t latency_frames() const noexcept { return latency_frames_; }
    // Device buffer size in frames, as read back after setting it.
    std::uint32_t buffer_frames() const noexcept { return buffer_frames_; }
    const IoState* io_state() const noexcept { return io_state_.get(); }

private:
    Session() = default;

    SessionInfo info_;
    hal::IoProcId proc_ = nullptr;
    std::unique_ptr<IoState> io_state_;
    dispatch::Queue listener_queue_;
    hal::ListenerBlock listener_;
    hal::ObjectId tap_ = 0;
    hal::ObjectId aggregate_ = 0;
    bool started_ = false;
    std::uint64_t latency_frames_ = 0;
    std::uint32_t buffer_frames_ = 0;
};

// The aggregate device's IO procedure; client_data is the IoState.
VELMO_REALTIME hal::Status io_proc(hal::ObjectId device, const hal::TimeStamp* now,
                                   const hal::BufferList* input, const hal::TimeStamp* input_time,
                                   hal::BufferList* output, const hal::TimeStamp* output_time,
                                   void* client_data);

// "tap 48000 Hz x2 → 48000 Hz, 256 frame buffers".
std::string detail_line(double tap_rate, std::uint32_t tap_channels, std::uint32_t rate,
                        std::uint32_t buffer_frames);

}  // namespace macos
}  // namespace velmo_system
