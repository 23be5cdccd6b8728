// One frame through the three full-size encoder/decoder-shaped graphs (64
// channels, GRU hidden 256, about 2.1 M multiply-adds per frame together,
// random weights), as the hop engine runs them.
// The graphs are not committed; make them first:
//   /usr/bin/python3 tools/onnx-fixtures/make_fixtures.py --full <build>/onnx-full
// (or point VELMO_ONNX_FULL at the folder). Without them the benchmark skips.
// Reports per-frame mean, p99 and max against the 10 ms hop and the 0.2 ms
// budget, and the heap allocations made while running.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

#include "onnx_stream/onnx_stream.hpp"
#include "velmo/realtime.hpp"

namespace {

using namespace onnx_stream;

// The environment variable is looked up on each call, so it overrides the build-directory default
// without a rebuild.
std::string folder() {
    const char* env = std::getenv("VELMO_ONNX_FULL");
    return env ? env : std::string(VELMO_BINARY_DIR) + "/onnx-full";
}

struct Graph {
    std::shared_ptr<const Plan> plan;
};

// Turns one ONNX file into a runnable plan: typed, decluttered, pulsed, then planned. Each stage
// consumes the one before it, so the order is fixed, and the first failure is returned as the
// error.
Result<std::shared_ptr<const Plan>> load(const std::string& file,
                                          const std::vector<std::vector<Dim>>& facts,
                                          const std::vector<std::string>& ins,
                                          const std::vector<std::string>& outs) {
    std::ifstream in(folder() + "/" + file, std::ios::binary);
    if (!in) return velmo::Err(Error{"missing " + folder() + "/" + file});
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto m = Model::from_bytes(bytes);
    if (!m) return velmo::Err(m.error());
    (void)m->declare_symbol("S");
    // Facts go by input index, so each caller lists facts and ins in the same order.
    for (std::size_t k = 0; k < facts.size(); ++k) {
        if (auto r = m->set_input_fact(k, InputFact{facts[k]}); !r) return velmo::Err(r.error());
    }
    if (auto r = m->set_input_names(ins); !r) return velmo::Err(r.error());
    if (auto r = m->set_output_names(outs); !r) return velmo::Err(r.error());
    auto t = std::move(*m).into_typed();
    if (!t) return velmo::Err(t.error());
    auto s = std::move(*t).declutter();
    if (!s) return velmo::Err(s.error());
    // A pulse of 1 makes each run advance one step along S, which is why the tensors fed later
    // have size 1 on that axis.
    auto p = std::move(*s).into_pulsed(1);
    if (!p) return velmo::Err(p.error());
    return std::move(*p).into_plan();
}

// Loading, state creation and buffers all come before the loop, so only the three run_into calls
// are timed.
void BM_ThreeGraphsOneFrame(benchmark::State& state) {
    const Dim S = Dim::symbol();
    auto F = [](std::int64_t n) { return Dim::fixed(n); };
    // The order of the output names fixes the indices used below: emb is eout[4] and c0 is
    // eout[5]. The last one, lsnr, feeds neither decoder.
    auto enc = load("enc_op14.onnx", {{F(1), F(1), S, F(32)}, {F(1), F(2), S, F(96)}},
                    {"feat_erb", "feat_spec"}, {"e0", "e1", "e2", "e3", "emb", "c0", "lsnr"});
    auto erb = load("erb_dec_op14.onnx",
                    {{F(1), S, F(512)}, {F(1), F(64), S, F(8)}, {F(1), F(64), S, F(8)},
                     {F(1), F(64), S, F(16)}, {F(1), F(64), S, F(32)}},
                    {"emb", "e3", "e2", "e1", "e0"}, {"m"});
    auto df = load("df_dec_op14.onnx", {{F(1), S, F(512)}, {F(1), F(64), S, F(96)}},
                   {"emb", "c0"}, {"coefs"});
    if (!enc || !erb || !df) {
        const std::string why = !enc ? enc.error().message : !erb ? erb.error().message : df.error().message;
        state.SkipWithError(("full-size graphs unavailable: " + why).c_str());
        return;
    }
    auto se = State::create(*enc), sr = State::create(*erb), sd = State::create(*df);
    // Same shapes as the encoder facts with S = 1. The values are drawn once from a fixed seed and
    // reused for each frame.
    std::vector<Tensor> ein{Tensor({1, 1, 1, 32}), Tensor({1, 2, 1, 96})};
    std::mt19937 rng(5);
    std::normal_distribution<float> nd;
    for (auto& t : ein) {
        for (float& v : t.values()) v = nd(rng);
    }
    // Allocated once and reused. The spans below point into these tensors, so they must not be
    // replaced or resized while the loop runs.
    auto eout = se->make_outputs();
    auto rout = sr->make_outputs();
    auto dout = sd->make_outputs();
    // Decoder inputs are encoder outputs, reordered once by reference.
    std::span<const float> rin[5] = {eout[4].values(), eout[3].values(), eout[2].values(),
                                     eout[1].values(), eout[0].values()};
    // Must follow the df decoder's input names: emb, then c0.
    std::span<const float> din[2] = {eout[4].values(), eout[5].values()};
    std::span<float> ro[1] = {rout[0].values()};
    std::span<float> dd[1] = {dout[0].values()};
    std::vector<double> times;
    // Reserved before counting starts, so that recording a time adds no allocation.
    times.reserve(1 << 20);
    velmo::rt::reset_counts();
    velmo::rt::RealtimeScope realtime;  // the alloc counter watches this thread
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        // The encoder goes first because both decoders read its outputs. Below, the call stands
        // left of && so that it runs even after an earlier failure.
        bool ok = se->run_into(ein, eout).ok();
        ok = sr->run_into(rin, ro).ok() && ok;
        ok = sd->run_into(din, dd).ok() && ok;
        const auto t1 = std::chrono::steady_clock::now();
        if (!ok) {
            state.SkipWithError("run failed");
            return;
        }
        benchmark::DoNotOptimize(dout[0].data());
        // Once the reserved 1048576 entries are full, further frames run but are not recorded, as
        // growing the vector would show up in allocs.
        if (times.size() < times.capacity()) times.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    // A total over the whole loop, not per frame. It is read before the other counters are added,
    // since inserting those allocates too.
    state.counters["allocs"] = static_cast<double>(velmo::rt::counts().allocations);
    std::sort(times.begin(), times.end());
    double sum = 0;
    for (double t : times) sum += t;
    state.counters["mean_us"] = times.empty() ? 0 : sum / static_cast<double>(times.size());
    // With 1000 sorted times this picks index 990; with 100 or fewer it is the last element, so
    // p99 equals max.
    state.counters["p99_us"] = times.empty() ? 0 : times[times.size() * 99 / 100];
    state.counters["max_us"] = times.empty() ? 0 : times.back();
    state.counters["budget_us"] = 200;
}
BENCHMARK(BM_ThreeGraphsOneFrame)->Unit(benchmark::kMicrosecond)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
