/*
 * Produces the two sides of a microphone test: offline_twin runs samples through a MicPipeline in
 * memory, while run_selftest feeds them to a live MicSession and records what the microphone
 * device delivers. The recording goes through record_proc into a buffer of fixed length; the
 * waiting thread polls its count, stops the device and only then takes the samples. Both work at
 * strength 1.
 */
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <new>
#include <thread>

#include "host_time/host_time.hpp"
#include "velmo_system/macos.hpp"
#include "velmo_system/mic_devices.hpp"
#include "velmo_system/mic_selftest.hpp"
#include "velmo_system/mic_session.hpp"

namespace velmo_system {
namespace mic {

namespace {
constexpr std::size_t kTwinBlock = 256;
}  // namespace

velmo::Result<std::vector<float>, Error> offline_twin(std::span<const float> input,
                                                      const MicConfig& config) {
    auto shared = std::make_shared<MicShared>(1.0f, config.quality);
    if (config.hq) shared->set_hq_model(config.hq);
    auto pipeline = MicPipeline::create(config, shared);
    if (!pipeline) return velmo::Err(Error::message(std::move(pipeline).error()));
    // Asked of the pipeline and not of config.quality, since create can go on without a High
    // quality slot and the wait is looked up by kind.
    const std::size_t latency = mic_engine::kSwitchWait[index_of((*pipeline)->running_kind())];

    std::vector<float> in(input.begin(), input.end());
    // The zeros push the last samples out of the engine, and the first latency outputs are cut off
    // at the end, so the result is as long as the input: 1000 samples stay 1000.
    in.resize(input.size() + latency, 0.0f);
    std::vector<float> out(in.size(), 0.0f);
    for (std::size_t at = 0; at < in.size(); at += kTwinBlock) {
        // The last block may be short: 600 samples run as 256, 256 and 88.
        const std::size_t n = std::min(kTwinBlock, in.size() - at);
        (*pipeline)->process(std::span<const float>(in).subspan(at, n),
                             std::span<float>(out).subspan(at, n));
    }
    pipeline->reset();
    return std::vector<float>(out.begin() + static_cast<std::ptrdiff_t>(latency), out.end());
}

}  // namespace mic

namespace macos_mic {
namespace {

using velmo::Err;

constexpr double kRate = 48000.0;
constexpr auto kPoll = std::chrono::milliseconds(50);
constexpr double kGraceSeconds = 3.0;

// Samples to record: SECONDS * 48000, none for a negative or NaN SECONDS;
// nothing when the buffer could not be a real allocation here (an
// infinite or huge SECONDS): half of the machine's memory at most.
std::optional<std::size_t> recording_length(float seconds) {
    const double n = static_cast<double>(seconds) * kRate;
    // Written as a negation so that NaN, for which n > 0.0 is false, lands here too.
    if (!(n > 0.0)) return std::size_t{0};
    if (!std::isfinite(n)) return std::nullopt;
    double limit = static_cast<double>(std::numeric_limits<std::size_t>::max()) / 2.0;
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && page > 0) limit = static_cast<double>(pages) * static_cast<double>(page) / 2.0;
    // Compared in bytes and before the cast, which is undefined for a double beyond the range of
    // size_t: 2.5 seconds are 120000 samples or 480000 bytes.
    if (n * sizeof(float) > limit) return std::nullopt;
    return static_cast<std::size_t>(n);
}

Error too_long(float seconds) {
    char text[96];
    std::snprintf(text, sizeof text, "%g seconds is too long to record",
                  static_cast<double>(seconds));
    return Error::message(text);
}

double ticks_to_seconds(double ticks) {
    host_time::Timebase tb;
    if (host_time::timebase_info(tb) != host_time::kSuccess) tb = {};
    const double denom = tb.denom == 0 ? 1.0 : static_cast<double>(tb.denom);
    // Ticks times numer / denom are nanoseconds: with 125/3, 24000000 ticks give 1e9 ns, or 1
    // second.
    return ticks * static_cast<double>(tb.numer) / denom / 1e9;
}

}  // namespace

velmo::Result<Selftest, Error> run_selftest(const mic::MicConfig& config,
                                            std::span<const float> samples, float seconds) {
    const auto mic = device_for_uid(kMicUid);
    if (!mic) return Err(Error::driver_missing());
    auto shared = std::make_shared<mic::MicShared>(1.0f, config.quality);
    if (config.hq) shared->set_hq_model(config.hq);

    const auto length = recording_length(seconds);
    if (!length) return Err(too_long(seconds));
    // Declared before the session: destroyed after it.
    IoProc<Recorder> recorder;
    recorder.device = *mic;
    try {
        recorder.context = std::make_unique<Recorder>(*length);
    } catch (const std::bad_alloc&) {
        return Err(too_long(seconds));
    }
    hal::Status st =
        hal::device_create_io_proc_id(*mic, &record_proc, recorder.context.get(), &recorder.id);
    if (auto r = macos::check(kRecordingStep, st); !r) {
        recorder.id = nullptr;
        return Err(std::move(r).error());
    }

    auto session = MicSession::build(config, shared, std::nullopt,
                                     std::vector<float>(samples.begin(), samples.end()));
    if (!session) return Err(std::move(session).error());
    st = hal::device_start(*mic, recorder.id);
    if (auto r = macos::check(kRecordingStep, st); !r) return Err(std::move(r).error());
    recorder.started = true;

    const Recorder& rec = *recorder.context;
    const auto t0 = std::chrono::steady_clock::now();
    const double limit = static_cast<double>(seconds) + kGraceSeconds;
    // Ends when the buffer is full, or 3 seconds past the wanted length if the device delivers too
    // little. NaN seconds make the limit NaN, but the buffer is then empty and the loop does not
    // start.
    while (
        rec.count.load(std::memory_order_acquire) < rec.samples.size() &&
        !(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() > limit)) {
        std::this_thread::sleep_for(kPoll);
    }

    Selftest out;
    // Taken while the session lives; it is destroyed below, before the recording is unpacked.
    const std::uint64_t fed_at = (*session)->feeder_start_host_time();
    out.info = (*session)->info();
    out.underruns = shared->underruns.load(std::memory_order_relaxed);
    out.slack = shared->slack.load(std::memory_order_relaxed);

    (void)hal::device_stop(*mic, recorder.id);
    recorder.started = false;
    session->reset();
    // The procedure is stopped: its samples and first time stamp are ours.
    out.recorded = std::move(recorder.context->samples);
    // The buffer was sized for the full length up front; a recording cut off by the time limit
    // keeps only the samples that were counted.
    out.recorded.resize(recorder.context->count.load(std::memory_order_acquire));
    const std::uint64_t first = recorder.context->first_host_time;
    recorder.teardown();
    // Subtracted as doubles, so a first stamp earlier than the feeder start gives a negative time
    // instead of wrapping round as unsigned values would.
    out.fed_to_readable =
        ticks_to_seconds(static_cast<double>(first) - static_cast<double>(fed_at));
    return out;
}

}  // namespace macos_mic
}  // namespace velmo_system
