// Per-frame cost of the voice-mask processor (one channel, one core) against
// the 10 ms frame budget, with mean and p99 over every frame timed, and the
// matvec kernels alone (vector and portable) on the largest GRU matrix.
//
//   bench-voice-mask --benchmark_repetitions=3
//
// Also writes the benchmarked models when given --write-models DIR, so the
// PyTorch reference can be timed on exactly the same networks
// (tools/zkr/reference.py MODEL --time N).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "velmo_core/fft.hpp"
#include "velmo_core/packed_matrix.hpp"
#include "velmo_core/voice_mask.hpp"
#include "velmo_core/zkr.hpp"

namespace {

using namespace velmo_core;

zkr::ModelSpec small_v1() {
    zkr::ModelSpec s;
    s.version = 1;
    s.hidden = 256;
    s.layers = 2;
    return s;
}

zkr::ModelSpec large_v6_long() {
    zkr::ModelSpec s;
    s.version = 6;
    s.hidden = 512;
    s.layers = 3;
    s.long_window = true;
    s.stable = true;
    s.df_bins = 96;
    s.df_order = 3;
    return s;
}

zkr::ModelSpec large_v6_cues() {
    zkr::ModelSpec s = large_v6_long();
    s.long_window = false;
    s.cues = true;
    s.cue_taps = 100;
    return s;
}

void run_model(benchmark::State& state, const zkr::ModelSpec& spec) {
    fft::prepare();
    auto model = VoiceMaskModel::from_bytes(zkr::make_model(spec, 42));
    if (!model) {
        state.SkipWithError(debug_string(model.error()).c_str());
        return;
    }
    VoiceMask vm(*model);
    std::vector<float> input(100 * FRAME), out(FRAME);
    for (std::size_t i = 0; i < input.size(); ++i)
        input[i] = 0.3f * std::sin(0.013f * static_cast<float>(i)) +
                   0.1f * std::sin(0.71f * static_cast<float>(i));
    std::vector<double> times;
    times.reserve(1 << 16);
    std::size_t f = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const float v =
            vm.process_frame(std::span<const float, FRAME>(input.data() + f * FRAME, FRAME),
                             std::span<float, FRAME>(out.data(), FRAME));
        const auto end = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(v);
        times.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        f = (f + 1) % 100;
    }
    std::sort(times.begin(), times.end());
    double sum = 0.0;
    for (double t : times) sum += t;
    state.counters["mean_us"] = sum / static_cast<double>(times.size());
    state.counters["p99_us"] = times[times.size() * 99 / 100];
    // Share of the 10 ms frame budget.
    state.counters["budget_pct"] = sum / static_cast<double>(times.size()) / 100.0;
    state.SetLabel(vm.name());
}

void BM_VoiceMask_v1_H256_L2(benchmark::State& state) {
    run_model(state, small_v1());
}
void BM_VoiceMask_v6_long_stable_df_H512_L3(benchmark::State& state) {
    run_model(state, large_v6_long());
}
void BM_VoiceMask_v6_cues_stable_df_H512_L3(benchmark::State& state) {
    run_model(state, large_v6_cues());
}
BENCHMARK(BM_VoiceMask_v1_H256_L2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VoiceMask_v6_long_stable_df_H512_L3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VoiceMask_v6_cues_stable_df_H512_L3)->Unit(benchmark::kMicrosecond);

void run_matvec(benchmark::State& state, MatvecKernel kernel) {
    if (!matvec_kernel_available(kernel)) {
        state.SkipWithError("kernel not available on this CPU");
        return;
    }
    const auto rows = static_cast<std::size_t>(state.range(0));
    const auto cols = static_cast<std::size_t>(state.range(1));
    std::vector<float> w(rows * cols), b(rows), v(cols), out(rows);
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = static_cast<float>(i % 17) * 0.01f - 0.08f;
    for (std::size_t i = 0; i < cols; ++i) v[i] = static_cast<float>(i % 7) * 0.1f;
    const PackedMatrix m(w, rows, cols, kernel);
    for (auto _ : state) {
        m.apply(b.data(), v.data(), out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows * cols));
}

void BM_Matvec_Avx512(benchmark::State& state) {
    run_matvec(state, MatvecKernel::Avx512);
}
void BM_Matvec_Avx2(benchmark::State& state) {
    run_matvec(state, MatvecKernel::Avx2);
}
void BM_Matvec_Neon(benchmark::State& state) {
    run_matvec(state, MatvecKernel::Neon);
}
void BM_Matvec_Portable(benchmark::State& state) {
    run_matvec(state, MatvecKernel::Portable);
}
BENCHMARK(BM_Matvec_Avx512)->Args({1536, 512})->Args({512, 1442})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Matvec_Avx2)->Args({1536, 512})->Args({512, 1442})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Matvec_Neon)->Args({1536, 512})->Args({512, 1442})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Matvec_Portable)->Args({1536, 512})->Args({512, 1442})->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--write-models") == 0) {
            const std::string dir = argv[i + 1];
            const std::pair<const char*, zkr::ModelSpec> models[] = {
                {"/bench_v1_H256_L2.zkr", small_v1()},
                {"/bench_v6_long_H512_L3.zkr", large_v6_long()},
                {"/bench_v6_cues_H512_L3.zkr", large_v6_cues()},
            };
            for (const auto& [name, spec] : models) {
                const auto bytes = zkr::make_model(spec, 42);
                std::ofstream(dir + name, std::ios::binary)
                    .write(reinterpret_cast<const char*>(bytes.data()),
                           static_cast<std::streamsize>(bytes.size()));
            }
            return 0;
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
