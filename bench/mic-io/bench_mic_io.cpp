// The microphone's IO procedures per 256-frame device buffer (5333 us at
// 48 kHz, 5805 us at 44.1 kHz) on one thread marked realtime: mean and p99
// of one call against the period, heap allocations and blocking locks.
//
//   BM_Capture/44100   stereo input mixed to mono, converted to 48 kHz
//   BM_Capture/48000   stereo input mixed to mono, no converter
//   BM_Render          jitter pull from the render ring into two channels
//   BM_Monitor/48000   jitter pull, FIFO, two channels
//   BM_Monitor/44100   the same through the 48 -> 44.1 kHz converter
//
// Budget: p99 < 5 % of the period; 0 allocations, 0 blocking locks.
//
//   build/release/bench/mic-io/bench-mic-io --benchmark_repetitions=3
//
// The ring on the other side of each procedure is fed (or drained) between
// the timed calls, as the processing thread would.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "velmo/realtime.hpp"
#include "velmo_system/mic_io.hpp"

namespace {

using namespace velmo_system;
using namespace velmo_system::macos_mic;

constexpr std::size_t kFrames = 256;

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const auto i =
        std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())));
    return v[i];
}

std::vector<float> tone(std::size_t n, std::size_t channels) {
    std::vector<float> x(n * channels);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t c = 0; c < channels; ++c)
            x[i * channels + c] =
                0.25f * static_cast<float>(
                            std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(i) / 48000.0));
    return x;
}

// Times `call` once per iteration; `between` runs untimed after each call.
template <class Call, class Between>
void run(benchmark::State& state, double rate, Call&& call, Between&& between) {
    for (int i = 0; i < 200; ++i) {
        call();
        between();
    }
    std::vector<double> us;
    us.reserve(1 << 20);
    velmo::rt::reset_counts();
    {
        velmo::rt::RealtimeScope realtime;
        for (auto _ : state) {
            const auto t0 = std::chrono::steady_clock::now();
            call();
            const auto t1 = std::chrono::steady_clock::now();
            us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            between();
        }
    }
    const auto counts = velmo::rt::counts();
    double sum = 0.0;
    for (double v : us) sum += v;
    const double period = 1e6 * static_cast<double>(kFrames) / rate;
    state.counters["mean_us"] = us.empty() ? 0.0 : sum / static_cast<double>(us.size());
    state.counters["p99_us"] = percentile(us, 0.99);
    state.counters["p99_pct_period"] = 100.0 * percentile(us, 0.99) / period;
    state.counters["period_us"] = period;
    state.counters["allocations"] = static_cast<double>(counts.allocations);
    state.counters["blocking_locks"] = static_cast<double>(counts.blocking_locks);
}

void BM_Capture(benchmark::State& state) {
    const auto rate = static_cast<std::uint32_t>(state.range(0));
    auto shared = std::make_shared<mic::MicShared>(1.0f, false);
    std::optional<RateConverter> converter;
    if (rate != 48000) converter = std::move(*RateConverter::create(rate, 48000));
    Capture cap(std::move(converter), nullptr, mic::SpscRing::create(), shared);
    auto samples = tone(kFrames, 2);
    hal::Buffer buffer{2, static_cast<std::uint32_t>(samples.size() * 4), samples.data()};
    hal::BufferList list{1, &buffer};
    run(
        state, rate, [&] { capture_proc(0, nullptr, &list, nullptr, nullptr, nullptr, &cap); },
        [&] { cap.ring->skip(cap.ring->len()); });
}
BENCHMARK(BM_Capture)->Arg(44100)->Arg(48000)->Iterations(50000)->Unit(benchmark::kMicrosecond);

void BM_Render(benchmark::State& state) {
    auto shared = std::make_shared<mic::MicShared>(1.0f, false);
    Render r(mic::SpscRing::create(), shared);
    const auto block = tone(kFrames, 1);
    std::vector<float> out(kFrames * 2);
    hal::Buffer buffer{2, static_cast<std::uint32_t>(out.size() * 4), out.data()};
    hal::BufferList list{1, &buffer};
    r.ring->push(block);
    r.ring->push(block);
    run(
        state, 48000.0, [&] { render_proc(0, nullptr, nullptr, nullptr, &list, nullptr, &r); },
        [&] { r.ring->push(block); });
}
BENCHMARK(BM_Render)->Iterations(50000)->Unit(benchmark::kMicrosecond);

void BM_Monitor(benchmark::State& state) {
    const auto rate = static_cast<std::uint32_t>(state.range(0));
    std::optional<RateConverter> converter;
    if (rate != 48000) converter = std::move(*RateConverter::create(48000, rate));
    MonitorIo m(mic::SpscRing::create(), std::move(converter));
    const auto block = tone(kFrames, 1);
    std::vector<float> out(kFrames * 2);
    hal::Buffer buffer{2, static_cast<std::uint32_t>(out.size() * 4), out.data()};
    hal::BufferList list{1, &buffer};
    m.ring->push(block);
    m.ring->push(block);
    // The output clock runs at its own rate: feed what 256 output frames
    // take at 48 kHz, carrying the fraction.
    double owed = 0.0;
    run(
        state, rate, [&] { monitor_proc(0, nullptr, nullptr, nullptr, &list, nullptr, &m); },
        [&] {
            owed += 48000.0 * static_cast<double>(kFrames) / static_cast<double>(rate);
            const auto n = static_cast<std::size_t>(owed);
            owed -= static_cast<double>(n);
            m.ring->push(std::span<const float>(block).first(std::min(n, block.size())));
            if (n > block.size())
                m.ring->push(std::span<const float>(block).first(n - block.size()));
        });
}
BENCHMARK(BM_Monitor)->Arg(48000)->Arg(44100)->Iterations(50000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
