// The system filter's hot paths.
//
// Resampler (44.1 kHz <-> 48 kHz, stereo): cost of one second of audio for
// ours and for libsoxr (HQ, the peer) in the same run, their ratio, and our
// SNR on a 1 kHz sine.
//
// IO procedure: io_proc on 256-frame stereo buffers at 48 kHz with a voice
// mask: mean and p99 of one call against the 5333 us period, in wall and
// thread-CPU time (a shared machine stretches wall time), and the heap
// allocations and blocking locks made on the (realtime-marked) calling
// thread once running. The model is a ZKR file given with --model=PATH, or
// else two generated with seeded random weights: version 1 H=256 L=2, and
// the large version 6 (long window, stabilised stack, deep filter 96x3,
// H=512 L=3, about 27 MB of weights).
//
//   bench-system [--model=FILE.zkr] [--kernel=portable|avx2|avx512|neon]
//
// --kernel packs the weights for a narrower kernel than the CPU's best (to
// measure an AVX2-only machine on an AVX-512 one).
#include <benchmark/benchmark.h>
#include <soxr.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmo/realtime.hpp"
#include "velmo_core/packed_matrix.hpp"
#include "velmo_core/voice_mask.hpp"
#include "velmo_core/zkr.hpp"
#include "velmo_system/resampler.hpp"
#include "velmo_system/session.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kChannels = 2;

std::vector<float> stereo_sine(double rate, std::size_t frames, double delay = 0.0) {
    std::vector<float> s(frames * kChannels);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = (static_cast<double>(i) - delay) / rate;
        const auto v = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * t));
        s[2 * i] = v;
        s[2 * i + 1] = v;
    }
    return s;
}

double snr_db(const std::vector<float>& out, double rate, double delay) {
    const auto ref = stereo_sine(rate, out.size() / kChannels, delay);
    double sig = 0.0;
    double err = 0.0;
    for (std::size_t i = 8000; i < out.size(); ++i) {
        sig += static_cast<double>(ref[i]) * static_cast<double>(ref[i]);
        const double e = static_cast<double>(out[i]) - static_cast<double>(ref[i]);
        err += e * e;
    }
    return 10.0 * std::log10(sig / err);
}

// Converts `in` (one second, interleaved stereo) with our resampler.
struct Ours {
    velmo_system::Resampler r;
    std::vector<float> out;
    Ours(std::uint32_t a, std::uint32_t b)
        : r(std::move(*velmo_system::Resampler::create(a, b, a / 300, kChannels))) {}
    void run(const std::vector<float>& in) {
        const std::size_t fin = r.input_frames() * kChannels;
        const std::size_t fout = r.output_frames() * kChannels;
        out.resize(in.size() / fin * fout);
        for (std::size_t i = 0, o = 0; i + fin <= in.size(); i += fin, o += fout) {
            velmo_system::resample(r, kChannels, std::span<const float>(in).subspan(i, fin),
                                   std::span<float>(out).subspan(o, fout));
        }
    }
    double delay() const { return static_cast<double>(r.output_delay()); }
};

struct Soxr {
    soxr_t s = nullptr;
    double a;
    double b;
    std::vector<float> out;
    Soxr(double in_rate, double out_rate) : a(in_rate), b(out_rate) {
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
        soxr_error_t e = nullptr;
        s = soxr_create(a, b, kChannels, &e, &io, &q, nullptr);
    }
    ~Soxr() { soxr_delete(s); }
    Soxr(const Soxr&) = delete;
    Soxr& operator=(const Soxr&) = delete;
    // Same chunking as ours (a / 300 frames per call).
    void run(const std::vector<float>& in) {
        const std::size_t chunk = static_cast<std::size_t>(a) / 300;
        out.resize(static_cast<std::size_t>(static_cast<double>(in.size()) * b / a) + 4096);
        std::size_t o = 0;
        for (std::size_t i = 0; i + chunk * kChannels <= in.size(); i += chunk * kChannels) {
            std::size_t done_in = 0;
            std::size_t done_out = 0;
            soxr_process(s, in.data() + i, chunk, &done_in, out.data() + o,
                         (out.size() - o) / kChannels, &done_out);
            o += done_out * kChannels;
        }
        out.resize(o);
    }
    double delay() const { return soxr_delay(s); }
};

// Transparent huge pages backing this process's anonymous memory (Linux;
// 0 where the figure is not available).
double anon_huge_kb() {
    std::ifstream in("/proc/self/smaps_rollup");
    std::string key;
    double kb = 0.0;
    while (in >> key) {
        if (key == "AnonHugePages:") {
            in >> kb;
            return kb;
        }
        in.ignore(1 << 12, '\n');
    }
    return 0.0;
}

// This thread's CPU time: unlike wall time, not stretched when a loaded
// machine takes the core away mid-call.
double thread_cpu_us() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

template <class R>
double seconds_per_run(R& r, const std::vector<float>& in) {
    const auto t0 = Clock::now();
    r.run(in);
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// One second of stereo audio per iteration, ours and soxr back to back.
void BM_ResamplerVsSoxr(benchmark::State& state) {
    const auto a = static_cast<std::uint32_t>(state.range(0));
    const auto b = static_cast<std::uint32_t>(state.range(1));
    const auto in = stereo_sine(a, a);
    Ours ours(a, b);
    Soxr peer(a, b);
    double ours_s = 0.0;
    double soxr_s = 0.0;
    for (auto _ : state) {
        ours_s += seconds_per_run(ours, in);
        soxr_s += seconds_per_run(peer, in);
        benchmark::DoNotOptimize(ours.out.data());
        benchmark::DoNotOptimize(peer.out.data());
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["ours_us_per_s"] = ours_s / n * 1e6;
    state.counters["soxr_us_per_s"] = soxr_s / n * 1e6;
    state.counters["ours_over_soxr"] = ours_s / soxr_s;
    // Quality on a fresh converter, one whole second from the start.
    Ours q(a, b);
    q.run(stereo_sine(a, a));
    state.counters["ours_snr_db"] = snr_db(q.out, b, q.delay());
}
BENCHMARK(BM_ResamplerVsSoxr)
    ->Args({44100, 48000})
    ->Args({48000, 44100})
    ->Unit(benchmark::kMicrosecond);

void BM_IoProc(benchmark::State& state, const std::vector<std::uint8_t>& model) {
    constexpr std::size_t kFrames = 256;
    constexpr double kRate = 48000.0;
    auto shared = std::make_shared<velmo_system::Shared>();
    auto p = velmo_system::Pipeline::with_channels(48000, kChannels, model, shared);
    if (!p) {
        state.SkipWithError(p.error().to_string().c_str());
        return;
    }
    velmo_system::macos::IoState io;
    io.pipeline = std::move(*p);
    io.input.assign(8192, 0.0f);
    io.output.assign(8192, 0.0f);

    std::mt19937 rng(7);
    std::normal_distribution<float> g(0.0f, 0.1f);
    std::vector<float> tap(kFrames * kChannels * 64);
    for (float& v : tap) v = g(rng);
    std::vector<float> out(kFrames * kChannels);
    hal::Buffer in_buf{2, static_cast<std::uint32_t>(kFrames * kChannels * sizeof(float)), nullptr};
    hal::BufferList in_list{1, &in_buf};
    hal::Buffer out_buf{2, static_cast<std::uint32_t>(out.size() * sizeof(float)), out.data()};
    hal::BufferList out_list{1, &out_buf};

    std::vector<double> call_us;
    std::vector<double> cpu_us;
    call_us.reserve(1 << 20);
    cpu_us.reserve(1 << 20);
    std::size_t slice = 0;
    auto cycle = [&] {
        in_buf.data = tap.data() + slice * kFrames * kChannels;
        slice = (slice + 1) % 64;
        velmo_system::macos::io_proc(1, nullptr, &in_list, nullptr, &out_list, nullptr, &io);
    };
    velmo::rt::RealtimeScope rt;
    for (int i = 0; i < 200; ++i) cycle();  // past the engine's start-up
    velmo::rt::reset_counts();
    for (auto _ : state) {
        const double c0 = thread_cpu_us();
        const auto t0 = Clock::now();
        cycle();
        const auto t1 = Clock::now();
        const double c1 = thread_cpu_us();
        if (call_us.size() < call_us.capacity()) {
            call_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            cpu_us.push_back(c1 - c0);
        }
    }
    const auto counts = velmo::rt::counts();
    const double period_us = static_cast<double>(kFrames) / kRate * 1e6;
    double sum = 0.0;
    for (double v : call_us) sum += v;
    std::sort(call_us.begin(), call_us.end());
    const double p99 = call_us.empty() ? 0.0 : call_us[call_us.size() * 99 / 100];
    state.counters["mean_us"] = call_us.empty() ? 0.0 : sum / static_cast<double>(call_us.size());
    state.counters["p99_us"] = p99;
    state.counters["period_us"] = period_us;
    state.counters["p99_pct_of_period"] = p99 / period_us * 100.0;
    std::sort(cpu_us.begin(), cpu_us.end());
    const double cpu_p99 = cpu_us.empty() ? 0.0 : cpu_us[cpu_us.size() * 99 / 100];
    state.counters["cpu_p99_us"] = cpu_p99;
    state.counters["cpu_p99_pct_of_period"] = cpu_p99 / period_us * 100.0;
    state.counters["allocations"] = static_cast<double>(counts.allocations);
    state.counters["blocking_locks"] = static_cast<double>(counts.blocking_locks);
    state.counters["anon_huge_kb"] = anon_huge_kb();
}

velmo_core::zkr::ModelSpec v1_h256_l2() {
    velmo_core::zkr::ModelSpec s;
    s.hidden = 256;
    s.layers = 2;
    return s;
}

velmo_core::zkr::ModelSpec v6_long_stable_df_h512_l3() {
    velmo_core::zkr::ModelSpec s;
    s.version = 6;
    s.hidden = 512;
    s.layers = 3;
    s.long_window = true;
    s.stable = true;
    s.df_bins = 96;
    s.df_order = 3;
    return s;
}

bool parse_kernel(std::string_view name, velmo_core::MatvecKernel& out) {
    using velmo_core::MatvecKernel;
    const std::pair<std::string_view, MatvecKernel> names[] = {{"portable", MatvecKernel::Portable},
                                                               {"avx2", MatvecKernel::Avx2},
                                                               {"avx512", MatvecKernel::Avx512},
                                                               {"neon", MatvecKernel::Neon}};
    for (const auto& [n, k] : names)
        if (n == name) {
            out = k;
            return true;
        }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::string model_path;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--model=")) {
            model_path = arg.substr(8);
        } else if (arg.starts_with("--kernel=")) {
            velmo_core::MatvecKernel k{};
            if (!parse_kernel(arg.substr(9), k) || !velmo_core::matvec_kernel_available(k)) {
                std::fprintf(stderr, "bench-system: kernel %s unknown or not on this CPU\n",
                             argv[i] + 9);
                return 2;
            }
            velmo_core::set_default_matvec_kernel(k);
        } else {
            std::fprintf(stderr, "bench-system: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> models;
    if (!model_path.empty()) {
        auto bytes = velmo_core::read_zkr_file(model_path);
        if (!bytes) {
            std::fprintf(stderr, "bench-system: %s\n", bytes.error().c_str());
            return 1;
        }
        models.emplace_back(std::filesystem::path(model_path).filename().string(),
                            std::move(*bytes));
    } else {
        models.emplace_back("v1_H256_L2", velmo_core::zkr::make_model(v1_h256_l2(), 1));
        models.emplace_back("v6_long_stable_df_H512_L3",
                            velmo_core::zkr::make_model(v6_long_stable_df_h512_l3(), 1));
    }
    for (const auto& [name, bytes] : models)
        benchmark::RegisterBenchmark(("BM_IoProc/" + name).c_str(), BM_IoProc, bytes)
            ->Unit(benchmark::kMicrosecond)
            ->MinTime(3.0);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
