#include <algorithm>
#include <future>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "host_time/host_time.hpp"
#include "thread_name.hpp"
#include "velmo_system/mic_dsp.hpp"

namespace velmo_system::mic {
namespace {

constexpr const char* kThreadName = "velmo-mic-dsp";
constexpr std::uint64_t kRate = 48000;
constexpr std::uint32_t kMinPeriodFrames = 64;

using StartReport = velmo::Result<MicEngineKind, std::string>;

struct DspContext {
    MicConfig config;
    std::shared_ptr<MicShared> shared;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<park::WakeFlag> wake;
    std::shared_ptr<SpscRing> ring;
    MicDsp::Sink sink;
    std::uint32_t period_frames;
};

void ask_for_realtime(std::uint32_t period_frames) {
    if (auto policy = dsp_time_constraint(period_frames))
        (void)thread_policy::set_time_constraint(*policy);  // a refusal leaves the usual policy
}

// Pops and processes until stopped; the stop flag is looked at only with an
// empty ring, so what was captured before the stop is still processed.
void run_loop(MicPipeline& pipeline, DspContext& ctx) {
    std::vector<float> input(MicDsp::kMaxPop, 0.0f);
    std::vector<float> output(MicDsp::kMaxPop, 0.0f);
    velmo::rt::RealtimeScope realtime;
    // Acquire pairs with the release store in ~MicDsp.
    if (ctx.stop->load(std::memory_order_acquire)) return;
    for (;;) {
        const std::size_t n = std::min(ctx.ring->len(), MicDsp::kMaxPop);
        if (n == 0) {
            if (ctx.stop->load(std::memory_order_acquire)) break;
            (void)ctx.wake->park_for(MicDsp::kPark);
            continue;
        }
        const std::size_t got = ctx.ring->pop(std::span<float>(input).first(n));
        const std::span<float> out = std::span<float>(output).first(got);
        pipeline.process(std::span<const float>(input).first(got), out);
        if (ctx.sink) ctx.sink(out);
    }
}

void dsp_main(DspContext ctx, std::promise<StartReport> report) {
    set_thread_name(kThreadName);
    auto pipeline = MicPipeline::create(ctx.config, ctx.shared);
    if (!pipeline) {
        report.set_value(velmo::Err(pipeline.error()));
        return;
    }
    report.set_value((*pipeline)->running_kind());
    // After the preparation thread has started: a raised priority would be
    // inherited by it.
    ask_for_realtime(ctx.period_frames);
    run_loop(**pipeline, ctx);
}

}  // namespace

std::optional<thread_policy::TimeConstraint> dsp_time_constraint(std::uint32_t period_frames) {
    host_time::Timebase tb;
    if (host_time::timebase_info(tb) != host_time::kSuccess || tb.numer == 0) return std::nullopt;
    const std::uint64_t frames = std::max(period_frames, kMinPeriodFrames);
    const std::uint64_t ns = frames * 1'000'000'000ull / kRate;
    const std::uint64_t ticks = std::min<std::uint64_t>(host_time::ns_to_ticks(ns, tb),
                                                        std::numeric_limits<std::uint32_t>::max());
    thread_policy::TimeConstraint policy;
    policy.period = static_cast<std::uint32_t>(ticks);
    policy.computation = static_cast<std::uint32_t>(ticks / 2);
    policy.constraint = static_cast<std::uint32_t>(ticks);
    policy.preemptible = true;
    return policy;
}

velmo::Result<std::unique_ptr<MicDsp>, std::string> MicDsp::start(
    const MicConfig& config, std::shared_ptr<MicShared> shared, std::shared_ptr<SpscRing> ring,
    Sink sink, std::uint32_t period_frames, std::chrono::milliseconds report_timeout) {
    std::unique_ptr<MicDsp> dsp(new MicDsp());
    dsp->ring_ = ring;
    dsp->stop_ = std::make_shared<std::atomic<bool>>(false);
    dsp->wake_ = std::make_shared<park::WakeFlag>();
    dsp->shared_ = shared;
    DspContext ctx{config,          std::move(shared), dsp->stop_,   dsp->wake_,
                   std::move(ring), std::move(sink),   period_frames};
    std::promise<StartReport> promise;
    std::future<StartReport> report = promise.get_future();
    try {
        dsp->thread_ = std::thread(dsp_main, std::move(ctx), std::move(promise));
    } catch (const std::system_error& e) {
        return velmo::Err(std::string(kSpawnFailed) + e.what());
    }
    if (report.wait_for(report_timeout) != std::future_status::ready) {
        // A pipeline that never finishes building must not hang the caller.
        // The thread holds its own references; with the stop flag set it
        // ends as soon as the build returns.
        dsp->stop_->store(true, std::memory_order_release);
        dsp->wake_->raise();
        dsp->thread_.detach();
        return velmo::Err(std::string(kNoStartReport));
    }
    StartReport started = velmo::Err(std::string(kThreadStopped));
    try {
        started = report.get();
    } catch (const std::future_error&) {
        // The thread ended without reporting; keeps kThreadStopped.
    }
    if (!started) {
        dsp->thread_.join();
        return velmo::Err(std::move(started).error());
    }
    dsp->kind_ = *started;
    return dsp;
}

MicDsp::~MicDsp() {
    if (!thread_.joinable()) return;
    // Release: the thread that sees the flag after its wake-up sees it set.
    stop_->store(true, std::memory_order_release);
    wake_->raise();
    thread_.join();
}

}  // namespace velmo_system::mic
