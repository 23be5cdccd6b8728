// One plan shared by run states on several threads: the plan is read-only,
// so every thread gets exactly the single-threaded outputs.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "onnx_stream/onnx_stream.hpp"

namespace {

using namespace onnx_stream;

// Each stage consumes the one before it, and a failure at any stage gives a null pointer, which
// the test's ASSERT_TRUE turns into a stop before any thread starts.
std::shared_ptr<const Plan> encoder_plan() {
    std::ifstream in(std::string(VELMO_SOURCE_DIR) + "/onnx-stream/tests/data/enc_op14.onnx", std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto m = Model::from_bytes(bytes);
    if (!m || !m->declare_symbol("S")) return nullptr;
    const Dim S = Dim::symbol();
    // Axis 2 is the symbolic one in both inputs; the pulse of 1 below matches the single frame
    // that `stream` feeds on that axis.
    if (!m->set_input_fact(0, InputFact{{Dim::fixed(1), Dim::fixed(1), S, Dim::fixed(32)}}) ||
        !m->set_input_fact(1, InputFact{{Dim::fixed(1), Dim::fixed(2), S, Dim::fixed(96)}})) {
        return nullptr;
    }
    auto t = std::move(*m).into_typed();
    if (!t) return nullptr;
    auto s = std::move(*t).declutter();
    if (!s) return nullptr;
    auto p = std::move(*s).into_pulsed(1);
    if (!p) return nullptr;
    auto plan = std::move(*p).into_plan();
    return plan ? *plan : nullptr;
}

// Feeds `frames` deterministic frames and returns the last lsnr output.
std::vector<float> stream(const std::shared_ptr<const Plan>& plan, int frames) {
    // Each call makes its own state and buffers, so concurrent calls have only the plan in common.
    auto st = State::create(plan);
    if (!st) return {};
    std::vector<Tensor> in{Tensor({1, 1, 1, 32}), Tensor({1, 2, 1, 96})};
    auto out = st->make_outputs();
    std::vector<float> trace;
    for (int f = 0; f < frames; ++f) {
        for (std::size_t k = 0; k < in.size(); ++k) {
            auto v = in[k].values();
            // Values run from -0.5 to about 0.41: f=1, i=2, k=1 gives 14 % 11 = 3, so 3/11 - 0.5 =
            // -0.227.
            for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>((f * 7 + i * 3 + k) % 11) / 11.0f - 0.5f;
        }
        if (!st->run_into(in, out)) return {};
        trace.push_back(out[6].values()[0]);
        trace.push_back(out[4].values()[5]);
    }
    return trace;
}

TEST(Threads, StatesOnSeveralThreadsShareOnePlan) {
    auto plan = encoder_plan();
    ASSERT_TRUE(plan);
    const auto expected = stream(plan, 20);
    // Two values per frame over 20 frames; a failed run returns an empty trace and stops here, so
    // empty results can't pass as equal.
    ASSERT_EQ(expected.size(), 40u);
    std::vector<std::vector<float>> got(3);
    std::vector<std::thread> threads;
    // `got` has its full size already, so each reference stays valid and each thread writes only
    // its own element.
    for (auto& g : got) threads.emplace_back([&plan, &g] { g = stream(plan, 20); });
    for (auto& t : threads) t.join();
    // Read only after the joins; the comparison is exact, with no tolerance.
    for (const auto& g : got) EXPECT_EQ(g, expected);
}

}  // namespace
