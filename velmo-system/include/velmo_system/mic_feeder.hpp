// The microphone self-test's two ends on the live route: the file feeder
// that stands in for the capture procedure, and the recorder procedure that
// reads what call applications would read from "velmo Microphone".
//
//   auto feeder = macos_mic::spawn_feeder(std::move(capture), samples);  // starts at once
//   ... feeder->start_host_time() ...                                    // 0 until block 0
//   feeder.reset();                                                      // stops, joins
//
// The feeder thread "velmo-mic-feeder" delivers the file through
// Capture::feed in blocks of 256 samples, block i due at t0 + i * 256 / 48000
// s on the monotonic clock (t0 noted when the thread starts), so an overrun
// sleep makes one block late and never shifts the ones after it. After the
// file it delivers blocks of zeros until stopped. It owns the Capture
// context and releases it (which stops the processing thread) when it ends.
//
// record_proc is an IO procedure (client data: a Recorder) that keeps
// channel 0 of every frame until Recorder::samples is full.
//
// Threads: spawn_feeder and the Feeder's destructor run off the audio
// threads (they start and join a thread). The feeder thread runs the
// realtime rules between its sleeps. record_proc runs on the device's IO
// thread: no allocation, lock or system call. Recorder::count is written by
// the procedure (release, after the samples it counts) and may be read
// from any thread (acquire); the samples and first_host_time only once the
// procedure is stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "hal/hal.hpp"
#include "thread_policy/thread_policy.hpp"
#include "velmo/realtime.hpp"
#include "velmo_system/mic_io.hpp"

namespace velmo_system::macos_mic {

inline constexpr const char* kFeederThread = "velmo-mic-feeder";
inline constexpr const char* kFeederSpawnFailed = "spawning the feeder";
inline constexpr std::size_t kFeedBlock = 256;
inline constexpr std::uint64_t kFeedRate = 48000;

// What paces a feeder: the monotonic clock, or a stand-in in tests and
// benchmarks. Times are nanoseconds since any fixed epoch. Called on the
// feeder thread only.
class FeederClock {
public:
    virtual ~FeederClock() = default;
    virtual std::chrono::nanoseconds now() = 0;
    virtual void sleep_until(std::chrono::nanoseconds when) = 0;
};

// A running file feeder. Destroying it sets the stop flag and joins the
// thread (at most one more block is delivered).
class Feeder {
public:
    ~Feeder();
    Feeder(const Feeder&) = delete;
    Feeder& operator=(const Feeder&) = delete;

    // Host ticks at which block 0 was delivered; 0 before that.
    std::uint64_t start_host_time() const noexcept {
        // Acquire pairs with the feeder's release store: a reader that sees
        // the time sees it whole (it is one word anyway).
        return start_->load(std::memory_order_acquire);
    }

private:
    friend std::unique_ptr<Feeder> spawn_feeder(std::unique_ptr<Capture>, std::vector<float>,
                                                std::shared_ptr<FeederClock>);
    Feeder() = default;

    std::shared_ptr<std::atomic<bool>> stop_;
    std::shared_ptr<std::atomic<std::uint64_t>> start_;
    std::thread thread_;
};

// Starts the feeder on `capture` with mono 48 kHz `samples`. A thread that
// cannot be started is fatal ("spawning the feeder"). clock: none for the
// monotonic clock.
std::unique_ptr<Feeder> spawn_feeder(std::unique_ptr<Capture> capture, std::vector<float> samples,
                                     std::shared_ptr<FeederClock> clock = nullptr);

// The feeder thread's time-constraint request: period 5,333,000 ns,
// computation 1,333,250 ns, constraint 2,666,500 ns, preemptible, each as
// ns * denom / numer host ticks truncated to 32 bits; none when the time
// base cannot be read.
std::optional<thread_policy::TimeConstraint> feeder_time_constraint();

// Client data of record_proc.
struct Recorder {
    // Room for `length` samples, zero-filled (allocates; off the IO thread).
    explicit Recorder(std::size_t length) : samples(length, 0.0f) {}

    std::vector<float> samples;
    std::atomic<std::size_t> count{0};
    std::uint64_t first_host_time = 0;  // host time of the first recorded input block
};

// Records channel 0 of input buffer 0; always returns 0.
VELMO_REALTIME hal::Status record_proc(hal::ObjectId device, const hal::TimeStamp* now,
                                       const hal::BufferList* input,
                                       const hal::TimeStamp* input_time, hal::BufferList* output,
                                       const hal::TimeStamp* output_time, void* client_data);

}  // namespace velmo_system::macos_mic
