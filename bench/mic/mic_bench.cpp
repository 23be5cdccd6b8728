// MicPipeline::process per 256-sample block (5333 us of audio at 48 kHz) on
// one thread marked realtime: mean, p99 and p99.9 of one call, heap
// allocations and blocking locks.
//
//   BM_MicStandard       voice mask H=256 L=2; budget p99.9 < 2667 us
//   BM_MicHighQuality    full-size DFN3 graphs; a block holds at most one
//                        480-sample hop, so p99 of a block bounds a hop;
//                        budget p99 < 5000 us
//   BM_HqSlotCreate      one High-quality slot built from the full graphs
//                        (what the preparation thread does per request)
//   BM_MicDspStop        MicDsp released (both threads joined): idle, and
//   BM_MicDspStopInBuild while the preparation thread builds a slot from
//                        the full graphs; budgets 50 ms and 100 ms (max_ms)
//   BM_MicDepotFree /    Standard while wanting High quality (no weights, so
//   BM_MicDepotLocked    the pipeline tries the depot every block): with the
//                        depot lock free, and held by another thread for
//                        100 ms at a time; their p99 should agree within 10 %
//
//   build-x/bench/mic/bench-mic --benchmark_repetitions=3
//
// Fixed seeds; the processing runs on the benchmark's one thread (the
// preparation thread only sleeps, the lock holder only sleeps). Wall-clock
// percentiles include preemption by other processes on a loaded machine;
// the cpu_ counters (the thread's own CPU time per call) do not.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>
#include <vector>

#include "velmo/realtime.hpp"
#include "velmo_core/zkr.hpp"
#include "velmo_system/mic_dsp.hpp"
#include "velmo_system/mic_pipeline.hpp"

namespace {

using velmo_system::mic::MicConfig;
using velmo_system::mic::MicPipeline;
using velmo_system::mic::MicShared;
using velmo_system::mic_engine::HqModel;
using velmo_system::mic_engine::MicEngineKind;

constexpr std::size_t kBlock = 256;
constexpr double kPeriodUs = 1e6 * kBlock / 48000.0;

std::vector<float> noise(std::size_t n) {
    std::mt19937 rng(42);
    std::normal_distribution<float> d(0.0f, 0.1f);
    std::vector<float> x(n);
    for (auto& v : x) v = d(rng);
    return x;
}

const std::vector<std::uint8_t>& voice_mask_model() {
    static const std::vector<std::uint8_t> bytes = [] {
        velmo_core::zkr::ModelSpec spec;
        spec.hidden = 256;
        spec.layers = 2;
        return velmo_core::zkr::make_model(spec, 11);
    }();
    return bytes;
}

const std::optional<HqModel>& full_model() {
    static const std::optional<HqModel> model = []() -> std::optional<HqModel> {
        std::ifstream in(VELMO_MIC_BENCH_ARCHIVE, std::ios::binary);
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                              std::istreambuf_iterator<char>());
        auto m = HqModel::from_bytes(bytes);
        if (!m) return std::nullopt;
        return *m;
    }();
    return model;
}

double thread_cpu_us() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const auto i =
        std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())));
    return v[i];
}

// Times every process() call of the benchmark loop.
void run_blocks(benchmark::State& state, MicPipeline& pipeline) {
    const auto input = noise(kBlock * 1000);
    std::vector<float> out(kBlock);
    // Past start-up: the engines' delays filled, the mix settled.
    for (std::size_t b = 0; b < 200; ++b)
        pipeline.process(std::span<const float>(input).subspan((b % 1000) * kBlock, kBlock), out);
    std::vector<double> us;
    std::vector<double> cpu_us;
    us.reserve(1 << 20);
    cpu_us.reserve(1 << 20);
    velmo::rt::reset_counts();
    std::size_t b = 0;
    {
        velmo::rt::RealtimeScope realtime;
        for (auto _ : state) {
            const auto in = std::span<const float>(input).subspan((b++ % 1000) * kBlock, kBlock);
            const double c0 = thread_cpu_us();
            const auto t0 = std::chrono::steady_clock::now();
            pipeline.process(in, out);
            const auto t1 = std::chrono::steady_clock::now();
            const double c1 = thread_cpu_us();
            benchmark::DoNotOptimize(out.data());
            us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            cpu_us.push_back(c1 - c0);
        }
    }
    const auto counts = velmo::rt::counts();
    double sum = 0.0;
    for (double v : us) sum += v;
    state.counters["mean_us"] = us.empty() ? 0.0 : sum / static_cast<double>(us.size());
    state.counters["p99_us"] = percentile(us, 0.99);
    state.counters["p999_us"] = percentile(us, 0.999);
    state.counters["cpu_p99_us"] = percentile(cpu_us, 0.99);
    state.counters["cpu_p999_us"] = percentile(cpu_us, 0.999);
    state.counters["period_us"] = kPeriodUs;
    state.counters["allocations"] = static_cast<double>(counts.allocations);
    state.counters["blocking_locks"] = static_cast<double>(counts.blocking_locks);
}

void BM_MicStandard(benchmark::State& state) {
    auto shared = std::make_shared<MicShared>(1.0f, false);
    MicConfig config;
    config.model = voice_mask_model();
    auto pipeline = MicPipeline::create(config, shared);
    if (!pipeline) {
        state.SkipWithError(pipeline.error().c_str());
        return;
    }
    run_blocks(state, **pipeline);
}
BENCHMARK(BM_MicStandard)->Iterations(20000)->Unit(benchmark::kMicrosecond);

void BM_MicHighQuality(benchmark::State& state) {
    if (!full_model()) {
        state.SkipWithError("no full-size archive (see the header of this file)");
        return;
    }
    auto shared = std::make_shared<MicShared>(1.0f, true);
    MicConfig config;
    config.model = voice_mask_model();
    config.hq = *full_model();
    auto pipeline = MicPipeline::create(config, shared);
    if (!pipeline || (*pipeline)->running_kind() != MicEngineKind::HighQuality) {
        state.SkipWithError("High quality did not start");
        return;
    }
    run_blocks(state, **pipeline);
}
BENCHMARK(BM_MicHighQuality)->Iterations(5000)->Unit(benchmark::kMicrosecond);

// Standard wanting High quality without weights: every block tries the
// depot's ready lock.
std::unique_ptr<MicPipeline> wanting_pipeline(benchmark::State& state) {
    auto shared = std::make_shared<MicShared>(1.0f, true);
    MicConfig config;
    config.model = voice_mask_model();
    auto pipeline = MicPipeline::create(config, shared);
    if (!pipeline || !(*pipeline)->has_depot()) {
        state.SkipWithError("no pipeline with a depot");
        return nullptr;
    }
    return std::move(*pipeline);
}

void BM_MicDepotFree(benchmark::State& state) {
    auto pipeline = wanting_pipeline(state);
    if (pipeline) run_blocks(state, *pipeline);
}
BENCHMARK(BM_MicDepotFree)->Iterations(20000)->Unit(benchmark::kMicrosecond);

void BM_MicDepotLocked(benchmark::State& state) {
    auto pipeline = wanting_pipeline(state);
    if (!pipeline) return;
    std::atomic<bool> done{false};
    std::thread holder([&] {
        while (!done.load()) {
            std::lock_guard lock(pipeline->depot()->ready_mutex);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    run_blocks(state, *pipeline);
    done = true;
    holder.join();
}
BENCHMARK(BM_MicDepotLocked)->Iterations(20000)->Unit(benchmark::kMicrosecond);

void BM_HqSlotCreate(benchmark::State& state) {
    if (!full_model()) {
        state.SkipWithError("no full-size archive (see the header of this file)");
        return;
    }
    for (auto _ : state) {
        auto slot = velmo_system::mic_engine::hq::HqSlot::create(full_model()->weights());
        if (!slot) state.SkipWithError(slot.error().to_string().c_str());
        benchmark::DoNotOptimize(slot);
    }
}
BENCHMARK(BM_HqSlotCreate)->Iterations(20)->Unit(benchmark::kMillisecond);

// Starts a processing thread, feeds it, then times its release. With
// `in_build`, High quality is chosen just before the release so that the
// preparation thread is asked to build a slot from the full graphs.
void stop_run(benchmark::State& state, bool in_build) {
    using velmo_system::mic::MicDsp;
    using velmo_system::mic::SpscRing;
    if (in_build && !full_model()) {
        state.SkipWithError("no full-size archive (see the header of this file)");
        return;
    }
    double max_ms = 0.0;
    double sum_ms = 0.0;
    std::size_t runs = 0;
    const auto input = noise(kBlock);
    for (auto _ : state) {
        auto shared = std::make_shared<MicShared>(1.0f, false);
        if (in_build) shared->set_hq_model(*full_model());
        auto dsp = MicDsp::start({}, shared, SpscRing::create(), nullptr, kBlock);
        if (!dsp) {
            state.SkipWithError(dsp.error().c_str());
            return;
        }
        for (int b = 0; b < 8; ++b) {
            (void)(*dsp)->ring()->push(input);
            (*dsp)->wake();
        }
        if (in_build) {
            shared->use_hq.store(true);
            (void)(*dsp)->ring()->push(input);
            (*dsp)->wake();
            // Give the poke time to reach the preparation thread.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        const auto t0 = std::chrono::steady_clock::now();
        dsp->reset();
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count();
        max_ms = std::max(max_ms, ms);
        sum_ms += ms;
        ++runs;
    }
    state.counters["mean_ms"] = runs ? sum_ms / static_cast<double>(runs) : 0.0;
    state.counters["max_ms"] = max_ms;
}

void BM_MicDspStop(benchmark::State& state) {
    stop_run(state, false);
}
BENCHMARK(BM_MicDspStop)->Iterations(50)->Unit(benchmark::kMillisecond);

void BM_MicDspStopInBuild(benchmark::State& state) {
    stop_run(state, true);
}
BENCHMARK(BM_MicDspStopInBuild)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
