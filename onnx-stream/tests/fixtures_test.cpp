// Pulsed plans against whole-sequence references: PyTorch for the exported
// encoder/decoder-shaped graphs, numpy for the hand-made single-op graphs.
// Frame n of a pulsed output must equal frame n - delay of the reference.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <map>

#include "../src/graph.hpp"
#include "onnx_stream/onnx_stream.hpp"
#include "velmo/realtime.hpp"

namespace {

using namespace onnx_stream;

// Streams each graph one frame at a time and compares the result with outputs computed over the
// whole sequence. cases() lists the graphs; for each one the test loads the reference tensors,
// builds a plan whose input facts come from the reference shapes, and feeds it slices along the
// streaming axis. Outputs are compared after shifting by the reported delay, then the state is
// reset and the pass repeated.
std::vector<std::uint8_t> slurp(const std::string& name) {
    std::ifstream in(std::string(VELMO_SOURCE_DIR) + "/onnx-stream/tests/data/" + name, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A dense row-major tensor; frame() relies on that layout.
struct Ref {
    std::vector<std::int64_t> shape;
    std::vector<float> values;
};

// References are ONNX files too: their tensors are stored as constants and read with the engine's
// own reader, keyed by wire name.
std::map<std::string, Ref> load_ref(const std::string& name) {
    auto bytes = slurp(name);
    auto g = detail::read_onnx(bytes);
    // EXPECT, since ASSERT cannot be used in a function that returns a value. On failure the map
    // comes back empty and the lookups with at() then throw.
    EXPECT_TRUE(g.ok()) << name;
    std::map<std::string, Ref> out;
    if (!g) return out;
    for (const auto& w : (*g)->wires) {
        if (w.konst) out[w.name] = Ref{w.konst->shape, w.konst->f};
    }
    return out;
}

// Frame t along `axis` of a reference tensor.
std::vector<float> frame(const Ref& r, std::size_t axis, std::int64_t t) {
    // With no axis before or after the streaming one, the matching product stays 1.
    std::int64_t outer = 1, inner = 1;
    for (std::size_t k = 0; k < axis; ++k) outer *= r.shape[k];
    for (std::size_t k = axis + 1; k < r.shape.size(); ++k) inner *= r.shape[k];
    const std::int64_t T = r.shape[axis];
    std::vector<float> f;
    for (std::int64_t o = 0; o < outer; ++o) {
        // For shape {1,2,10,4}, axis 2 and t = 3, outer is 2 and inner is 4: the frame is elements
        // 12 to 15 followed by 52 to 55.
        for (std::int64_t i = 0; i < inner; ++i) f.push_back(r.values[static_cast<std::size_t>((o * T + t) * inner + i)]);
    }
    return f;
}

// One graph with its reference data. The outputs and delays run in parallel, so index o means the
// same output in both.
struct Case {
    std::string graph;
    std::string ref;       // reference holding the outputs
    std::string in_ref;    // reference holding the inputs (as "in:" or "out:" names)
    std::string in_prefix;
    std::vector<std::pair<std::string, std::size_t>> inputs;  // name, streaming axis
    std::vector<std::string> outputs;
    std::vector<std::size_t> delays;  // expected per output
};

struct Prepared {
    std::shared_ptr<const Plan> plan;
    std::vector<PulsedFact> facts;
};

// Builds the plan for a case, passing on the first error. The facts of the outputs are kept beside
// the plan because the test needs their axis and delay.
Result<Prepared> prepare(const Case& c, const std::map<std::string, Ref>& ins) {
    auto bytes = slurp(c.graph);
    auto m = Model::from_bytes(bytes);
    if (!m) return velmo::Err(m.error());
    if (auto r = m->declare_symbol("S"); !r) return velmo::Err(r.error());
    for (std::size_t k = 0; k < c.inputs.size(); ++k) {
        const Ref& r = ins.at(c.in_prefix + c.inputs[k].first);
        InputFact f;
        for (std::size_t d = 0; d < r.shape.size(); ++d) {
            // Only the streaming axis is left open; the others are pinned to the reference:
            // {1,1,50,4} with axis 2 becomes [1,1,S,4].
            f.shape.push_back(d == c.inputs[k].second ? Dim::symbol() : Dim::fixed(r.shape[d]));
        }
        if (auto res = m->set_input_fact(k, f); !res) return velmo::Err(res.error());
    }
    std::vector<std::string> in_names;
    for (const auto& i : c.inputs) in_names.push_back(i.first);
    if (auto r = m->set_input_names(in_names); !r) return velmo::Err(r.error());
    // This order decides which output index o refers to in the facts and in each run's results.
    if (auto r = m->set_output_names(c.outputs); !r) return velmo::Err(r.error());
    auto typed = std::move(*m).into_typed();
    if (!typed) return velmo::Err(typed.error());
    auto simple = std::move(*typed).declutter();
    if (!simple) return velmo::Err(simple.error());
    auto pulsed = std::move(*simple).into_pulsed(1);
    if (!pulsed) return velmo::Err(pulsed.error());
    Prepared p;
    // Read here because into_plan consumes the pulsed model.
    for (std::size_t k = 0; k < pulsed->output_count(); ++k) {
        auto f = pulsed->output_fact(k);
        if (!f) return velmo::Err(f.error());
        p.facts.push_back(*f);
    }
    auto plan = std::move(*pulsed).into_plan();
    if (!plan) return velmo::Err(plan.error());
    p.plan = *plan;
    return p;
}

// Runs every frame through `state`, returning outputs per frame.
std::vector<std::vector<Tensor>> run_all(State& state, const Case& c,
                                         const std::map<std::string, Ref>& ins, std::int64_t frames) {
    std::vector<std::vector<Tensor>> all;
    // The state carries over from frame to frame and is not reset here, so the caller decides
    // where a sequence begins.
    for (std::int64_t t = 0; t < frames; ++t) {
        std::vector<Tensor> in;
        for (std::size_t k = 0; k < c.inputs.size(); ++k) {
            // frame() returns flat values; the plan supplies their shape, in which the streaming
            // axis is 1.
            in.emplace_back(state.plan().input_shape(k), frame(ins.at(c.in_prefix + c.inputs[k].first), c.inputs[k].second, t));
        }
        auto out = state.run(in);
        EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().message);
        // Stopping early leaves fewer entries than frames, which the size check in the test
        // catches.
        if (!out) break;
        all.push_back(std::move(*out));
    }
    return all;
}

class Fixture : public ::testing::TestWithParam<Case> {};

TEST_P(Fixture, PulsedOutputsMatchWholeSequenceReference) {
    const Case& c = GetParam();
    const auto refs = load_ref(c.ref);
    const auto ins = load_ref(c.in_ref);
    auto p = prepare(c, ins);
    ASSERT_TRUE(p.ok()) << p.error().message;
    // The first input sets the sequence length, so every other input needs at least as many
    // frames.
    const std::int64_t frames = ins.at(c.in_prefix + c.inputs[0].first).shape[c.inputs[0].second];
    auto state = State::create(p->plan);
    ASSERT_TRUE(state.ok());
    auto first = run_all(*state, c, ins, frames);
    ASSERT_EQ(first.size(), static_cast<std::size_t>(frames));
    for (std::size_t o = 0; o < c.outputs.size(); ++o) {
        const PulsedFact& f = p->facts[o];
        // The axis is dereferenced below, so an output that does not stream has to stop the test
        // here.
        ASSERT_TRUE(f.axis.has_value()) << c.outputs[o];
        EXPECT_EQ(f.delay, c.delays[o]) << c.outputs[o];
        const Ref& r = refs.at("out:" + c.outputs[o]);
        // Outputs before the delay has passed match no reference frame and are skipped. With a
        // delay of 1, output 1 is compared with reference frame 0, and the last reference frame is
        // never reached.
        for (std::int64_t t = static_cast<std::int64_t>(f.delay); t < frames; ++t) {
            const auto want = frame(r, *f.axis, t - static_cast<std::int64_t>(f.delay));
            const auto& got = first[static_cast<std::size_t>(t)][o];
            ASSERT_EQ(got.size(), want.size()) << c.outputs[o];
            for (std::size_t i = 0; i < want.size(); ++i) {
                // An absolute tolerance, because the reference comes from other software whose
                // rounding differs.
                ASSERT_NEAR(got.values()[i], want[i], 1e-5f)
                    << c.graph << " output " << c.outputs[o] << " frame " << t << " index " << i;
            }
        }
    }
    // A reset state reproduces the first pass exactly.
    ASSERT_TRUE(state->reset().ok());
    // Same code and same input, so this pass is compared with the first for equality, with no
    // tolerance.
    auto second = run_all(*state, c, ins, frames);
    for (std::size_t t = 0; t < first.size(); ++t) {
        for (std::size_t o = 0; o < c.outputs.size(); ++o) {
            for (std::size_t i = 0; i < first[t][o].size(); ++i) {
                ASSERT_EQ(first[t][o].values()[i], second[t][o].values()[i]);
            }
        }
    }
}

std::vector<Case> cases() {
    std::vector<Case> out;
    const std::vector<std::string> enc_out{"e0", "e1", "e2", "e3", "emb", "c0", "lsnr"};
    // Both variants are held to the same reference files.
    for (const char* op : {"op12", "op14"}) {
        const std::string s(op);
        // The seven zero delays must stay in step with the seven names in enc_out.
        out.push_back({"enc_" + s + ".onnx", "enc.ref.onnx", "enc.ref.onnx", "in:",
                       {{"feat_erb", 2}, {"feat_spec", 2}}, enc_out, std::vector<std::size_t>(7, 0)});
        // The decoders are fed the encoder's reference outputs, hence the "out:" prefix on their
        // inputs.
        out.push_back({"erb_dec_" + s + ".onnx", "erb_dec.ref.onnx", "enc.ref.onnx", "out:",
                       {{"emb", 1}, {"e3", 2}, {"e2", 2}, {"e1", 2}, {"e0", 2}}, {"m"}, {0}});
        out.push_back({"df_dec_" + s + ".onnx", "df_dec.ref.onnx", "enc.ref.onnx", "out:",
                       {{"emb", 1}, {"c0", 2}}, {"coefs"}, {0}});
    }
    // For graphs whose inputs and outputs share one reference file, named after the graph.
    auto single = [&](const std::string& name, std::vector<std::pair<std::string, std::size_t>> ins,
                      std::vector<std::string> outs, std::vector<std::size_t> delays) {
        out.push_back({name + ".onnx", name + ".ref.onnx", name + ".ref.onnx", "in:", ins, outs, delays});
    };
    single("gru_lbr0", {{"x", 0}}, {"y"}, {0});
    single("gru_lbr1", {{"x", 0}}, {"y"}, {0});
    single("gemm", {{"x", 0}}, {"y"}, {0});
    single("slice_pad", {{"x", 2}}, {"y"}, {0});
    single("elementwise", {{"x", 1}}, {"y"}, {0});
    single("split_concat", {{"x", 1}}, {"y"}, {0});
    single("squeeze_attr", {{"x", 1}}, {"y"}, {0});
    // This graph and the next are the ones expected to lag by a frame.
    single("delay_one", {{"x", 2}}, {"y"}, {1});
    single("delay_align", {{"x", 2}}, {"y"}, {1});
    single("dilated_causal", {{"x", 2}}, {"y"}, {0});
    return out;
}

// Names each test after its graph up to the first dot, so enc_op12.onnx gives enc_op12. Test names
// must be unique and may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(All, Fixture, ::testing::ValuesIn(cases()), [](const ::testing::TestParamInfo<Case>& param_info) {
    std::string n = param_info.param.graph.substr(0, param_info.param.graph.find('.'));
    for (char& ch : n) {
        // The cast matters: isalnum is undefined for a negative char.
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return n;
});

}  // namespace
