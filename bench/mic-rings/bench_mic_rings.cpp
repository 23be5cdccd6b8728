// The microphone's hand-over between threads.
//
// Jitter::pull of 256-sample blocks in steady state, fed 256 samples per
// call: at a step ratio of exactly 1 (equal clocks, the pure-delay path) and
// at 1.003 (drifting clocks, the interpolating path). Reported: time per
// sample, mean and p99 of one call against the 5333 us period of a block,
// and allocations on the realtime-marked thread. SpscRing::pop of the same
// block is measured beside it: the floor of any read from the ring.
//
// SpscRing throughput: push then pop of one block on one thread (the
// copy cost), and a producer and a consumer thread streaming blocks through
// one ring (the cost of the two sides sharing the counters).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "velmo/realtime.hpp"
#include "velmo_system/jitter.hpp"
#include "velmo_system/spsc_ring.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using velmo_system::mic::Jitter;
using velmo_system::mic::SpscRing;

constexpr std::size_t kBlock = 256;
constexpr double kRate = 48000.0;

std::vector<float> noise(std::size_t n) {
    std::vector<float> v(n);
    std::uint32_t x = 1;
    for (float& s : v) {
        x = x * 1664525u + 1013904223u;
        s = static_cast<float>(static_cast<std::int32_t>(x >> 8) - (1 << 23)) / 8388608.0f;
    }
    return v;
}

void report_calls(benchmark::State& state, std::vector<double>& call_ns) {
    double sum = 0.0;
    for (const double v : call_ns) sum += v;
    std::sort(call_ns.begin(), call_ns.end());
    const double mean = call_ns.empty() ? 0.0 : sum / static_cast<double>(call_ns.size());
    const double p99 = call_ns.empty() ? 0.0 : call_ns[call_ns.size() * 99 / 100];
    const double period_ns = static_cast<double>(kBlock) / kRate * 1e9;
    state.counters["ns_per_sample"] = mean / static_cast<double>(kBlock);
    state.counters["mean_us"] = mean / 1e3;
    state.counters["p99_us"] = p99 / 1e3;
    state.counters["p99_pct_of_period"] = p99 / period_ns * 100.0;
}

// range(0): fill above n + target kept at each call; 0 gives a ratio of
// exactly 1, 1000 holds the ratio at its 1.003 bound.
void BM_JitterPull256(benchmark::State& state) {
    const auto excess = static_cast<std::size_t>(state.range(0));
    auto ring = SpscRing::create();
    const auto input = noise(kBlock * 64);
    std::vector<float> out(kBlock);
    Jitter jitter;
    std::size_t slice = 0;
    auto feed = [&] {
        while (ring->len() < kBlock + 256 + 1 + excess) {
            (void)ring->push(std::span<const float>(input).subspan(slice * kBlock, kBlock));
            slice = (slice + 1) % 64;
        }
    };
    for (int i = 0; i < 400; ++i) {  // started, faded in, first windows closed
        feed();
        (void)jitter.pull(*ring, out);
    }
    std::vector<double> call_ns;
    call_ns.reserve(1 << 20);
    velmo::rt::reset_counts();
    std::uint64_t underruns = 0;
    for (auto _ : state) {
        feed();
        const auto t0 = Clock::now();
        {
            velmo::rt::RealtimeScope rt;  // only the call: the harness allocates
            underruns += jitter.pull(*ring, out) ? 1 : 0;
        }
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(out.data());
        if (call_ns.size() < call_ns.capacity()) {
            call_ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
        }
    }
    report_calls(state, call_ns);
    state.counters["allocations"] = static_cast<double>(velmo::rt::counts().allocations);
    state.counters["underruns"] = static_cast<double>(underruns);
    state.counters["integral"] = jitter.integral;
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
}
BENCHMARK(BM_JitterPull256)->Arg(0)->Arg(1000)->MinTime(1.0);

// The floor beside it: a plain pop of the same block.
void BM_RingPop256(benchmark::State& state) {
    auto ring = SpscRing::create();
    const auto input = noise(kBlock);
    std::vector<float> out(kBlock);
    std::vector<double> call_ns;
    call_ns.reserve(1 << 20);
    for (auto _ : state) {
        (void)ring->push(input);
        const auto t0 = Clock::now();
        (void)ring->pop(out);
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(out.data());
        if (call_ns.size() < call_ns.capacity()) {
            call_ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
        }
    }
    report_calls(state, call_ns);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
}
BENCHMARK(BM_RingPop256)->MinTime(1.0);

// One thread: push a block, pop it back.
void BM_RingPushPop(benchmark::State& state) {
    const auto block = static_cast<std::size_t>(state.range(0));
    auto ring = SpscRing::create();
    const auto input = noise(block);
    std::vector<float> out(block);
    for (auto _ : state) {
        benchmark::DoNotOptimize(ring->push(input));
        benchmark::DoNotOptimize(ring->pop(out));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * block));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block * sizeof(float)));
}
BENCHMARK(BM_RingPushPop)->Arg(1)->Arg(64)->Arg(256)->Arg(4096);

// Two threads: a producer pushing blocks as fast as there is room, this
// thread popping them. Samples that did not fit are offered again, so every
// sample crosses once.
void BM_RingTwoThreads(benchmark::State& state) {
    const auto block = static_cast<std::size_t>(state.range(0));
    auto ring = SpscRing::create();
    const auto input = noise(block);
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        std::size_t at = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            const std::size_t left = ring->push(std::span<const float>(input).subspan(at));
            at = left == 0 ? 0 : input.size() - left;
        }
    });
    std::vector<float> out(block);
    std::uint64_t moved = 0;
    for (auto _ : state) {
        moved += ring->pop(out);
        benchmark::DoNotOptimize(out.data());
    }
    stop.store(true, std::memory_order_relaxed);
    producer.join();
    state.SetItemsProcessed(static_cast<std::int64_t>(moved));
    state.SetBytesProcessed(static_cast<std::int64_t>(moved * sizeof(float)));
}
BENCHMARK(BM_RingTwoThreads)->Arg(64)->Arg(256)->Arg(4096)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
