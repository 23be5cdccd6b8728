// Errors, truncated input, reset and the no-allocation guarantee of a run.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "onnx_stream/onnx_stream.hpp"
#include "velmo/realtime.hpp"

namespace {

using namespace onnx_stream;

// Drives the staged API from file bytes to a running plan, checking what it refuses and what a run
// guarantees. Most tests go through prepare, which takes a graph through each stage in turn and
// hands back the first failure as text, so a refusal is tested by searching that text. The run
// tests build State objects from a shared plan and compare what they hold and produce. The reader
// tests feed damaged bytes straight to Model::from_bytes.
std::vector<std::uint8_t> slurp(const std::string& name) {
    std::ifstream in(std::string(VELMO_SOURCE_DIR) + "/onnx-stream/tests/data/" + name, std::ios::binary);
    // A file that cannot be opened gives an empty vector, not a failure here; callers notice it
    // when parsing is refused.
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs the whole preparation; returns the first error's text, or "" and the plan.
std::string prepare(const std::string& file, std::vector<InputFact> facts,
                    std::shared_ptr<const Plan>* plan = nullptr,
                    std::vector<PulsedFact>* out_facts = nullptr) {
    auto bytes = slurp(file);
    auto m = Model::from_bytes(bytes);
    if (!m) return m.error().message;
    // Must precede the facts: a fact that holds the symbol is refused until the symbol is
    // declared.
    if (auto r = m->declare_symbol("S"); !r) return r.error().message;
    // Too few facts pass this loop unnoticed and are reported by a later stage; one too many stops
    // inside it.
    for (std::size_t k = 0; k < facts.size(); ++k) {
        if (auto r = m->set_input_fact(k, facts[k]); !r) return r.error().message;
    }
    // Each stage consumes the one before it, so m, t, s and p must not be used once moved from.
    auto t = std::move(*m).into_typed();
    if (!t) return t.error().message;
    auto s = std::move(*t).declutter();
    if (!s) return s.error().message;
    // Pulses of one frame: the streaming axis has size 1 in every shape from here on.
    auto p = std::move(*s).into_pulsed(1);
    if (!p) return p.error().message;
    // Has to happen before into_plan, which consumes p.
    if (out_facts) {
        for (std::size_t k = 0; k < p->output_count(); ++k) out_facts->push_back(*p->output_fact(k));
    }
    auto pl = std::move(*p).into_plan();
    if (!pl) return pl.error().message;
    // Written only on success; after an error the caller's pointer keeps its old value.
    if (plan) *plan = *pl;
    return "";
}

InputFact fact(std::vector<Dim> d) { return InputFact{std::move(d)}; }
const Dim S = Dim::symbol();
Dim F(std::int64_t n) { return Dim::fixed(n); }

TEST(Errors, TimeReductionIsRefusedNamingTheNode) {
    const auto e = prepare("unsupported_time.onnx", {fact({F(1), S, F(4)})});
    // A graph that is wrongly accepted gives "", in which find returns npos, so these checks fail
    // then too.
    EXPECT_NE(e.find("unsupported"), std::string::npos) << e;
    EXPECT_NE(e.find("time_mean"), std::string::npos) << e;
    EXPECT_NE(e.find("ReduceMean"), std::string::npos) << e;
}

TEST(Errors, ExternalDataIsRefused) {
    const auto e = prepare("external_data.onnx", {fact({S, F(2)})});
    EXPECT_NE(e.find("external data"), std::string::npos) << e;
}

// The path climbs out of tests/data, since slurp puts that directory in front: it ends in
// onnx-stream/fuzz/corpus.
TEST(Errors, EmptyTensorWithOverflowingStridesIsRefused) {
    // A constant with a zero dimension and others whose strides overflow.
    const auto e = prepare("../../fuzz/corpus/empty_tensor_with_overflowing_strides.bin",
                           {fact({S, F(4)})});
    EXPECT_NE(e.find("too large"), std::string::npos) << e;
}

TEST(Errors, FactsAndNamesAreChecked) {
    struct Row {
        std::vector<InputFact> facts;
        const char* expect;
    };
    // The graph takes one input shaped [1,1,S,4]. The rows give no fact at all, two channels
    // instead of one, a second fact for an input that does not exist, and the symbol on two axes.
    const Row rows[] = {
        {{}, "has no fact"},
        {{fact({F(1), F(2), S, F(4)})}, "channels do not match"},
        {{fact({F(1), F(1), S, F(4)}), fact({S})}, "no input at position 1"},
        {{fact({F(1), F(1), S, S})}, "more than one streaming"},
    };
    for (const auto& r : rows) {
        const auto e = prepare("delay_one.onnx", r.facts);
        EXPECT_NE(e.find(r.expect), std::string::npos) << e;
    }
    // A fresh model, because the last check below needs one on which no symbol has been declared.
    auto bytes = slurp("delay_one.onnx");
    auto m = Model::from_bytes(bytes);
    ASSERT_TRUE(m.ok());
    EXPECT_FALSE(m->set_input_names({"nope"}).ok());
    EXPECT_FALSE(m->set_input_names({"w"}).ok());  // an initializer, not an input
    EXPECT_FALSE(m->set_input_names({"y"}).ok());  // computed by the conv
    EXPECT_FALSE(m->set_output_names({"nope"}).ok());
    EXPECT_FALSE(m->set_inputs_from_nodes({"nope"}).ok());
    EXPECT_FALSE(m->set_input_fact(0, fact({S})).ok());  // symbol not yet declared
}

TEST(Errors, CuttingAtANodeLeavesNoDanglingInput) {
    auto bytes = slurp("elementwise.onnx");
    auto m = Model::from_bytes(bytes);
    ASSERT_TRUE(m.ok());
    ASSERT_TRUE(m->declare_symbol("S").ok());
    ASSERT_TRUE(m->set_input_fact(0, fact({F(1), S, F(4)})).ok());
    // "sub" becomes the input, but the leaky branch still reads the old input x.
    ASSERT_TRUE(m->set_inputs_from_nodes({"sub"}).ok());
    // The cut itself is accepted; the read of x that it leaves behind is found only when the graph
    // is typed.
    auto t = std::move(*m).into_typed();
    ASSERT_FALSE(t.ok());
    EXPECT_NE(t.error().message.find("'x' is neither a graph input nor computed"), std::string::npos)
        << t.error().message;
}

TEST(Errors, DelayedOutputReportsOneFrame) {
    std::vector<PulsedFact> facts;
    ASSERT_EQ(prepare("delay_one.onnx", {fact({F(1), F(1), S, F(4)})}, nullptr, &facts), "");
    ASSERT_EQ(facts.size(), 1u);
    EXPECT_EQ(facts[0].delay, 1u);
    EXPECT_EQ(facts[0].axis, std::optional<std::size_t>(2));
    // The input's single channel becomes two, and axis 2, the streaming one, holds the single
    // frame of a pulse.
    EXPECT_EQ(facts[0].shape, (std::vector<std::size_t>{1, 2, 1, 4}));
}

TEST(Errors, StreamEnteringThroughAnotherInputThanTheFirstIsRefusedOrKept) {
    // Each node takes its stream through its second input; the first is a
    // constant. Operators whose other inputs are weights or bounds refuse it
    // (Slice once read the first input's missing axis and indexed with it);
    // those whose operands are all data keep it, checking each operand.
    struct Row {
        const char* file;
        const char* node;  // refused naming this node, or "" when it streams
    } rows[] = {
        {"side_stream_slice.onnx", "side_slice"},
        {"side_stream_flatten.onnx", "side_flatten"},
        {"side_stream_concat.onnx", "side_concat"},
        {"side_stream_mul.onnx", ""},
    };
    for (const auto& row : rows) {
        std::shared_ptr<const Plan> plan;
        const auto e = prepare(row.file, {fact({S, F(4)})}, &plan);
        // Tests the first character, so "" counts as false and goes on to the run below.
        if (*row.node) {
            EXPECT_NE(e.find("unsupported for streaming"), std::string::npos) << row.file << ": " << e;
            EXPECT_NE(e.find(row.node), std::string::npos) << row.file << ": " << e;
            continue;
        }
        ASSERT_EQ(e, "") << row.file;
        auto st = State::create(plan);
        ASSERT_TRUE(st.ok());
        // One frame: the streaming axis of [S,4] becomes 1.
        std::vector<Tensor> in{Tensor({1, 4})};
        for (std::size_t i = 0; i < 4; ++i) in[0].values()[i] = static_cast<float>(i) - 1.5f;
        auto out = st->run(in);
        ASSERT_TRUE(out.ok()) << row.file;
        // The inputs -1.5, -0.5, 0.5, 1.5 must come out as -3, -1, 1, 3. Doubling is exact in
        // float, so no tolerance is needed.
        for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ((*out)[0].values()[i], 2.0f * in[0].values()[i]);
    }
}

TEST(Reader, EveryTruncatedPrefixFailsCleanly) {
    for (const char* file : {"gru_lbr0.onnx", "slice_pad.onnx", "delay_one.onnx", "gemm.onnx"}) {
        auto bytes = slurp(file);
        ASSERT_FALSE(bytes.empty());
        for (std::size_t n = 0; n < bytes.size(); ++n) {
            // The span views the first n bytes without copying them; n runs from 0 to one short of
            // the whole file.
            auto m = Model::from_bytes(std::span<const std::uint8_t>(bytes.data(), n));
            // Results are dropped because refusal and success are both acceptable for a prefix;
            // what matters is that each call returns.
            if (m) {
                // A prefix can end on a field boundary; it then lacks outputs or nodes.
                (void)m->declare_symbol("S");
                (void)m->set_input_fact(0, fact({S, F(4)}));
                (void)std::move(*m).into_typed();
            }
        }
        // The whole file must load, or the loop above would prove nothing about truncation.
        EXPECT_TRUE(Model::from_bytes(bytes).ok()) << file;
    }
}

TEST(Reader, GarbageIsNotAModel) {
    const std::uint8_t junk[] = {0x0b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01};
    EXPECT_FALSE(Model::from_bytes(junk).ok());
    // The truncation test also passes zero bytes but accepts either result; here they must be
    // refused.
    EXPECT_FALSE(Model::from_bytes({}).ok());
    // A length that claims more bytes than remain.
    const std::uint8_t long_len[] = {0x3a, 0xff, 0xff, 0x03, 0x0a};
    EXPECT_FALSE(Model::from_bytes(long_len).ok());
}

TEST(Run, ChecksBufferSizesAndCounts) {
    std::shared_ptr<const Plan> plan;
    ASSERT_EQ(prepare("gemm.onnx", {fact({S, F(6)})}, &plan), "");
    auto st = State::create(plan);
    ASSERT_TRUE(st.ok());
    // The plan takes six values a frame, so this tensor is one short and the message has to name
    // the 6.
    std::vector<Tensor> in{Tensor({1, 5})};
    auto r = st->run(in);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find("expected 6"), std::string::npos) << r.error().message;
    // Here the number of tensors is wrong, not the size of one.
    EXPECT_FALSE(st->run({}).ok());
}

TEST(Run, RunIntoAllocatesNothingAndStatesAreIndependent) {
    // The encoder-shaped graph has every kernel kind but GRU-without-reset-mode.
    std::shared_ptr<const Plan> plan;
    ASSERT_EQ(prepare("enc_op14.onnx", {fact({F(1), F(1), S, F(32)}), fact({F(1), F(2), S, F(96)})}, &plan), "");
    auto a = State::create(plan);
    auto b = State::create(plan);
    ASSERT_TRUE(a.ok() && b.ok());
    std::vector<Tensor> in{Tensor({1, 1, 1, 32}), Tensor({1, 2, 1, 96})};
    for (auto& t : in) {
        // Repeats seven values from -0.3 to 0.3, so that both signs reach the kernels.
        for (std::size_t i = 0; i < t.size(); ++i) t.values()[i] = static_cast<float>(i % 7) * 0.1f - 0.3f;
    }
    // The output buffers are allocated here, ahead of the counted region, and run_into then fills
    // them in place.
    auto out_a = a->make_outputs();
    auto out_b = b->make_outputs();
    // Set-up has allocated by now, so the counts start again from zero just before the runs.
    velmo::rt::reset_counts();
    {
        // The braces end this scope before the counts are read and before b runs.
        velmo::rt::RealtimeScope rt;
        for (int k = 0; k < 5; ++k) ASSERT_TRUE(a->run_into(in, out_a).ok());
    }
    EXPECT_EQ(velmo::rt::counts().allocations, 0u);
    EXPECT_EQ(velmo::rt::counts().frees, 0u);
    // b has seen one frame, a five: history and GRU state differ, so do outputs.
    ASSERT_TRUE(b->run_into(in, out_b).ok());
    // Equal vectors would mean that the states share their history or that the history has no
    // effect.
    EXPECT_NE(std::vector<float>(out_a[4].values().begin(), out_a[4].values().end()),
              std::vector<float>(out_b[4].values().begin(), out_b[4].values().end()));
    // After a reset, a single frame through a must equal b's first frame exactly. Any history left
    // from the five earlier runs would show up as a difference.
    ASSERT_TRUE(a->reset().ok());
    ASSERT_TRUE(a->run_into(in, out_a).ok());
    for (std::size_t o = 0; o < out_a.size(); ++o) {
        for (std::size_t i = 0; i < out_a[o].size(); ++i) ASSERT_EQ(out_a[o].values()[i], out_b[o].values()[i]);
    }
}

TEST(Stages, EveryStagePrints) {
    auto bytes = slurp("delay_one.onnx");
    auto m = Model::from_bytes(bytes);
    ASSERT_TRUE(m.ok());
    EXPECT_NE(m->describe().find("Conv 'lookahead_conv'"), std::string::npos);
    ASSERT_TRUE(m->declare_symbol("S").ok());
    ASSERT_TRUE(m->set_input_fact(0, fact({F(1), F(1), S, F(4)})).ok());
    auto t = std::move(*m).into_typed();
    ASSERT_TRUE(t.ok());
    // The symbol has passed through the convolution: [1,1,S,4] in, [1,2,S,4] out.
    EXPECT_NE(t->describe().find("[1,2,S,4]"), std::string::npos) << t->describe();
    auto s = std::move(*t).declutter();
    ASSERT_TRUE(s.ok());
    auto p = std::move(*s).into_pulsed(1);
    ASSERT_TRUE(p.ok());
    EXPECT_NE(p->describe().find("delay 1"), std::string::npos) << p->describe();
}

}  // namespace
