// Per-frame cost of the voice-mask processor (one channel, one core) against
// the 10 ms frame budget, with mean and p99 over every frame timed; one
// frame of a mono and of a stereo runner in the same run (the channels share
// each pass over the weights), with their ratio; and the matvec kernels
// alone (vector and portable, one and two vectors) on the largest GRU
// matrix, the long-window input projection and the small model's GRU matrix.
// The version-4/5 cases are the forms train.py can train that might fit
// the 0.25 ms per-channel budget.
//
//   bench-voice-mask [--kernel=portable|avx2|avx512|neon] --benchmark_repetitions=3
//
// --kernel packs the models' weights for a narrower kernel than the CPU's
// best (to measure an AVX2-only machine on an AVX-512 one). Frames are
// timed on the monotonic clock and summed up by their median, which a
// shared machine taking the core away now and then hardly moves; thread CPU
// time is read only around a whole run (cpu_mean_us): reading it is a
// system call (about 1.4 us in the VMs here, and the frame after it runs
// slower), too dear to take around every 70 us frame.
//
// Also writes the benchmarked models when given --write-models DIR, so the
// PyTorch reference can be timed on exactly the same networks
// (tools/zkr/reference.py MODEL --time N).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <time.h>

#include "velmo_core/fft.hpp"
#include "velmo_core/interleaved.hpp"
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

// The forms tools/train/train.py trains besides version 1: the stable
// stack (version 4) and the stable stack with the long window (version 5).
zkr::ModelSpec stable_v4(std::size_t hidden, std::size_t layers = 2) {
    zkr::ModelSpec s;
    s.version = 4;
    s.hidden = hidden;
    s.layers = layers;
    s.stable = true;
    return s;
}

// The stable stack with the local encoder along the bins (train.py local).
zkr::ModelSpec stable_local_v4(std::size_t layers, std::size_t channels, std::size_t kernel) {
    zkr::ModelSpec s = stable_v4(256, layers);
    s.local_channels = channels;
    s.local_kernel = kernel;
    return s;
}

zkr::ModelSpec stable_long_v5(std::size_t hidden) {
    zkr::ModelSpec s = stable_v4(hidden);
    s.version = 5;
    s.long_window = true;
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

// Every network benchmarked, under the name its cases and written file
// carry; the stereo runner is timed only for the forms that might ship.
struct Network {
    const char* name;
    zkr::ModelSpec spec;
    bool channels;
};

std::vector<Network> networks() {
    return {
        {"v1_H256_L2", small_v1(), true},
        {"v4_stable_H256_L2", stable_v4(256), true},
        {"v4_stable_H256_L3", stable_v4(256, 3), true},
        {"v4_stable_H256_L4", stable_v4(256, 4), true},
        {"v4_stable_H256_L5", stable_v4(256, 5), true},
        {"v4_stable_H256_L6", stable_v4(256, 6), true},
        {"v4_stable_local_C16_K15_H256_L4", stable_local_v4(4, 16, 15), true},
        {"v4_stable_H384_L2", stable_v4(384), true},
        {"v5_long_stable_H256_L2", stable_long_v5(256), true},
        {"v5_long_stable_H384_L2", stable_long_v5(384), true},
        {"v6_long_stable_df_H512_L3", large_v6_long(), true},
        {"v6_cues_stable_df_H512_L3", large_v6_cues(), false},
    };
}

// Thread CPU time: unlike wall time, not stretched when a loaded machine
// takes the core away. A system call: only around whole runs.
double thread_cpu_us() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

double median(std::vector<double>& v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double percentile99(std::vector<double>& v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() * 99 / 100];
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
    std::size_t frames = 0;
    const double cpu0 = thread_cpu_us();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const float v =
            vm.process_frame(std::span<const float, FRAME>(input.data() + f * FRAME, FRAME),
                             std::span<float, FRAME>(out.data(), FRAME));
        const auto end = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(v);
        if (times.size() < times.capacity())
            times.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        f = (f + 1) % 100;
        ++frames;
    }
    const double cpu1 = thread_cpu_us();
    double sum = 0.0;
    for (double t : times) sum += t;
    state.counters["mean_us"] = sum / static_cast<double>(times.size());
    state.counters["median_us"] = median(times);
    state.counters["p99_us"] = percentile99(times);
    // Share of the 10 ms frame budget.
    state.counters["budget_pct"] = sum / static_cast<double>(times.size()) / 100.0;
    state.counters["cpu_mean_us"] =
        (cpu1 - cpu0) / static_cast<double>(std::max<std::size_t>(frames, 1));
    state.SetLabel(vm.name());
}


// One 480-sample frame per channel through a mono and a stereo runner in
// mode 2, alternately, so both see the same machine; per frame: median and
// p99 of the monotonic clock, and the stereo/mono ratio of the medians.
void run_channels(benchmark::State& state, const zkr::ModelSpec& spec) {
    fft::prepare();
    auto model = VoiceMaskModel::from_bytes(zkr::make_model(spec, 42));
    if (!model) {
        state.SkipWithError(debug_string(model.error()).c_str());
        return;
    }
    Interleaved mono(1), stereo(2);
    for (Interleaved* r : {&mono, &stereo}) {
        r->set_model(*model);
        r->set_mode(2);
    }
    std::vector<float> input(2 * 100 * FRAME), out(2 * FRAME);
    for (std::size_t i = 0; i < input.size(); ++i)
        input[i] = 0.3f * std::sin(0.013f * static_cast<float>(i)) +
                   0.1f * std::sin(0.71f * static_cast<float>(i));
    std::vector<double> mono_us, stereo_us;
    mono_us.reserve(1 << 16);
    stereo_us.reserve(1 << 16);
    std::size_t f = 0;
    for (auto _ : state) {
        const std::span<const float> in(input.data() + f * 2 * FRAME, 2 * FRAME);
        const auto t0 = std::chrono::steady_clock::now();
        mono.process(in, out, FRAME);
        const auto t1 = std::chrono::steady_clock::now();
        stereo.process(in, out, FRAME);
        const auto t2 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(out.data());
        if (mono_us.size() < mono_us.capacity()) {
            mono_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            stereo_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
        }
        f = (f + 1) % 100;
    }
    const double m = median(mono_us);
    const double st = median(stereo_us);
    state.counters["mono_median_us"] = m;
    state.counters["stereo_median_us"] = st;
    state.counters["mono_p99_us"] = percentile99(mono_us);
    state.counters["stereo_p99_us"] = percentile99(stereo_us);
    state.counters["stereo_over_mono"] = m > 0.0 ? st / m : 0.0;
    state.counters["weight_mb"] = static_cast<double>((*model)->weights.bytes()) / 1e6;
}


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
    // range(2): vectors through one pass over the weights.
    const auto count = static_cast<std::size_t>(state.range(2));
    std::vector<std::vector<float>> outs(count, out);
    std::vector<const float*> vs(count, v.data());
    std::vector<float*> os(count);
    for (std::size_t k = 0; k < count; ++k) os[k] = outs[k].data();
    for (auto _ : state) {
        m.apply_many(b.data(), vs, os);
        benchmark::DoNotOptimize(os.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows * cols * count));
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
BENCHMARK(BM_Matvec_Avx512)
    ->ArgsProduct({{1536}, {512}, {1, 2}})
    ->Args({512, 1442, 1})
    ->Args({768, 256, 1})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Matvec_Avx2)
    ->ArgsProduct({{1536}, {512}, {1, 2}})
    ->Args({512, 1442, 1})
    ->Args({768, 256, 1})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Matvec_Neon)
    ->ArgsProduct({{1536}, {512}, {1, 2}})
    ->Args({512, 1442, 1})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Matvec_Portable)
    ->ArgsProduct({{1536}, {512}, {1, 2}})
    ->Args({512, 1442, 1})
    ->Args({768, 256, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--write-models") == 0) {
            const std::string dir = argv[i + 1];
            for (const auto& n : networks()) {
                const auto bytes = zkr::make_model(n.spec, 42);
                std::ofstream(dir + "/bench_" + n.name + ".zkr", std::ios::binary)
                    .write(reinterpret_cast<const char*>(bytes.data()),
                           static_cast<std::streamsize>(bytes.size()));
            }
            return 0;
        }
    }
    for (const auto& n : networks()) {
        benchmark::RegisterBenchmark((std::string("run_model/") + n.name).c_str(), run_model,
                                     n.spec)
            ->Unit(benchmark::kMicrosecond);
        if (n.channels)
            benchmark::RegisterBenchmark((std::string("run_channels/") + n.name).c_str(),
                                         run_channels, n.spec)
                ->Unit(benchmark::kMicrosecond)
                ->MinTime(2.0);
    }
    benchmark::Initialize(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const std::pair<std::string_view, MatvecKernel> names[] = {
            {"--kernel=portable", MatvecKernel::Portable},
            {"--kernel=avx2", MatvecKernel::Avx2},
            {"--kernel=avx512", MatvecKernel::Avx512},
            {"--kernel=neon", MatvecKernel::Neon}};
        bool known = false;
        for (const auto& [name, kernel] : names)
            if (arg == name && matvec_kernel_available(kernel)) {
                set_default_matvec_kernel(kernel);
                known = true;
            }
        if (!known) {
            std::fprintf(stderr, "bench-voice-mask: %s: unknown, or a kernel this CPU lacks\n",
                         argv[i]);
            return 2;
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
