// Interleaved::process on stereo 48 kHz noise, in blocks of one frame (480,
// the frame budget of 10 ms) and of 512 (a common device buffer), per mode.
//
// Counters: x_realtime is audio seconds processed per second of wall time
// (the real-time factor is its inverse); mean_us and p99_us are the time of
// one call, against budget_us, the audio length of one call.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "velmo_core/interleaved.hpp"

namespace {

constexpr std::size_t kChannels = 2;
constexpr double kRateHz = 48000.0;

void BM_InterleavedProcess(benchmark::State& state) {
    const auto mode = static_cast<std::uint32_t>(state.range(0));
    const auto frames = static_cast<std::size_t>(state.range(1));
    std::mt19937 rng(42);
    std::normal_distribution<float> g(0.0f, 0.05f);
    std::vector<float> in(frames * kChannels * 64), out(frames * kChannels);
    for (float& v : in) v = g(rng);

    velmo_core::Interleaved runner(kChannels);
    runner.set_mode(mode);
    std::vector<double> call_us;
    call_us.reserve(1 << 20);
    std::size_t slice = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok = runner.process(
            std::span<const float>(in).subspan(slice * frames * kChannels, frames * kChannels), out,
            frames);
        const auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(out.data());
        if (call_us.size() < call_us.capacity()) {
            call_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
        slice = (slice + 1) % 64;
    }
    const double audio_seconds =
        static_cast<double>(state.iterations()) * static_cast<double>(frames) / kRateHz;
    state.counters["x_realtime"] = benchmark::Counter(audio_seconds, benchmark::Counter::kIsRate);
    if (!call_us.empty()) {
        double sum = 0.0;
        for (double v : call_us) sum += v;
        std::sort(call_us.begin(), call_us.end());
        state.counters["mean_us"] = sum / static_cast<double>(call_us.size());
        state.counters["p99_us"] = call_us[call_us.size() * 99 / 100];
    }
    state.counters["budget_us"] = static_cast<double>(frames) / kRateHz * 1e6;
    state.SetLabel(mode == 0 ? "passthrough" : "rnnoise");
}

BENCHMARK(BM_InterleavedProcess)
    ->ArgNames({"mode", "frames"})
    ->ArgsProduct({{0, 1}, {480, 512}})
    ->Repetitions(3)
    ->ReportAggregatesOnly(false);

}  // namespace

BENCHMARK_MAIN();
