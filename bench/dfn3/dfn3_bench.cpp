// Cost of one DFN3 hop (480 samples, 10 ms of audio) on full-size graphs
// (about 2.1 M multiply-adds per frame for the three) with lookahead 2, on one thread: mean and p99 per hop against the 10 ms
// hop, and heap allocations per hop on a thread marked realtime.
//
//   /usr/bin/python3 tools/dfn3-fixtures/make_full_archive.py build-x/dfn3-full.dfn3.tar.gz
//   build-x/bench/dfn3/dfn3_bench [ARCHIVE]
//
// BM_Dfn3TrivialGraphs runs the same hop with the committed trivial graphs
// (a few elementwise nodes each): an upper bound on the hop engine's own
// share (transforms, features, mask, deep filter), next to the networks'.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "velmo/realtime.hpp"
#include "velmo_dfn3/dfn3.hpp"
#include "velmo_dfn3/dfn3_processor.hpp"

namespace {

std::string g_archive = VELMO_DFN3_BENCH_ARCHIVE;

std::shared_ptr<const velmo_dfn3::Dfn3Weights> load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    auto r = velmo_dfn3::Dfn3Weights::from_targz(bytes);
    if (!r) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), r.error().to_string().c_str());
        return nullptr;
    }
    return *r;
}

std::shared_ptr<const velmo_dfn3::Dfn3Weights> weights() {
    static std::shared_ptr<const velmo_dfn3::Dfn3Weights> w = load(g_archive);
    return w;
}

// The committed transparent archive: graphs of a few trivial nodes.
std::shared_ptr<const velmo_dfn3::Dfn3Weights> trivial_weights() {
    static std::shared_ptr<const velmo_dfn3::Dfn3Weights> w = load(VELMO_DFN3_TRIVIAL_ARCHIVE);
    return w;
}

std::vector<float> noise(std::size_t n) {
    std::mt19937 rng(42);
    std::normal_distribution<float> d(0.0f, 0.1f);
    std::vector<float> x(n);
    for (auto& v : x) v = d(rng);
    return x;
}

void run_hops(benchmark::State& state, const std::shared_ptr<const velmo_dfn3::Dfn3Weights>& w) {
    if (!w) {
        state.SkipWithError("archive did not load");
        return;
    }
    auto engine = velmo_dfn3::Dfn3::create(w);
    if (!engine) {
        state.SkipWithError(engine.error().to_string().c_str());
        return;
    }
    auto& e = **engine;
    const auto input = noise(velmo_dfn3::kHop * 100);
    std::vector<float> out(velmo_dfn3::kHop);
    std::vector<double> us;
    us.reserve(1 << 16);
    // Past the warm-up, so that every timed hop runs the three graphs.
    for (std::size_t h = 0; h < 4; ++h)
        (void)e.process_hop(std::span<const float>(input.data(), velmo_dfn3::kHop), out);
    std::size_t hop = 0;
    bool failed = false;
    velmo::rt::reset_counts();
    for (auto _ : state) {
        const float* in = input.data() + (hop++ % 100) * velmo_dfn3::kHop;
        const auto t0 = std::chrono::steady_clock::now();
        velmo::rt::RealtimeScope rt;
        auto r = e.process_hop(std::span<const float>(in, velmo_dfn3::kHop), out);
        const auto t1 = std::chrono::steady_clock::now();
        failed |= !r;
        benchmark::DoNotOptimize(out.data());
        if (us.size() < us.capacity())
            us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    const auto counts = velmo::rt::counts();
    if (failed) state.SkipWithError("a hop failed");
    std::sort(us.begin(), us.end());
    double sum = 0.0;
    for (double v : us) sum += v;
    state.counters["mean_us"] = us.empty() ? 0.0 : sum / double(us.size());
    state.counters["p99_us"] = us.empty() ? 0.0 : us[us.size() * 99 / 100];
    state.counters["max_us"] = us.empty() ? 0.0 : us.back();
    state.counters["allocs_per_hop"] =
        double(counts.allocations) / double(std::max<std::size_t>(hop, 1));
    state.counters["hop_budget_share"] =
        us.empty() ? 0.0 : (sum / double(us.size())) / 10000.0;  // one hop is 10 ms
}
void BM_Dfn3ProcessHop(benchmark::State& state) {
    run_hops(state, weights());
}
void BM_Dfn3TrivialGraphs(benchmark::State& state) {
    run_hops(state, trivial_weights());
}

}  // namespace

int main(int argc, char** argv) {
    // An archive named on the command line (not a --flag) replaces the default.
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && argv[i][0] != '-')
            g_archive = argv[i];
        else
            args.push_back(argv[i]);
    }
    int n = static_cast<int>(args.size());
    if (!std::ifstream(g_archive)) {
        std::printf(
            "dfn3_bench: %s not found; generate it with "
            "tools/dfn3-fixtures/make_full_archive.py. Full-size hops skipped.\n",
            g_archive.c_str());
    } else {
        benchmark::RegisterBenchmark("BM_Dfn3ProcessHop", BM_Dfn3ProcessHop)
            ->Unit(benchmark::kMicrosecond)
            ->MinTime(3.0)
            ->Repetitions(3);
    }
    benchmark::RegisterBenchmark("BM_Dfn3TrivialGraphs", BM_Dfn3TrivialGraphs)
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(1.0)
        ->Repetitions(3);
    benchmark::Initialize(&n, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
