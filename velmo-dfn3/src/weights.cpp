/*
 * Turns three ONNX graphs and a parsed configuration into one immutable Dfn3Weights. The
 * configuration is checked first, in a fixed order, and the first failure is returned as the
 * error. The graphs then pass one after another through the same preparation, which ends in a
 * runnable plan that takes one time step per run. The normalisation factor is derived from
 * norm_tau along the way.
 */
#include "velmo_dfn3/weights.hpp"

#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "velmo/debug_text.hpp"

namespace velmo_dfn3 {
namespace {

namespace ox = onnx_stream;

// Carries over the message alone, so engine failures reach callers as the same Error type as
// configuration failures.
Error engine_error(ox::Error e) {
    return Error(std::move(e.message));
}

Error unsupported_model(std::string_view model) {
    return Error("unsupported model " + velmo::debug_quoted(model) +
                 " (needs deepfilternet3, conv_lookahead == df_lookahead < df_order, conv_ch 64)");
}

// The integer rule: "config key {}" when missing, else the parser's text.
Result<std::uint64_t> read_uint(const Config& config, std::string_view section,
                                std::string_view key) {
    // The error names the key without its section, so a key that is absent and a key in the wrong
    // section read the same.
    const auto value = config.get(section, key);
    if (!value) return velmo::Err(Error("config key " + std::string(key)));
    return parse_u64(*value);
}

std::string format_float(float v) {
    char buf[64];
    // Without a precision, to_chars writes the shortest text that reads back as the same float: -1
    // gives "-1", 1e30 gives "1e+30". That always fits in 64 characters.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    return std::string(buf, end);
}

ox::InputFact fact(std::initializer_list<long> dims) {
    ox::InputFact f;
    // Any negative size stands for the symbolic axis, which is how S below ends up in a shape.
    for (long d : dims) f.shape.push_back(d < 0 ? ox::Dim::symbol() : ox::Dim::fixed(d));
    return f;
}

constexpr long S = -1;  // the streaming axis in the facts below

enum class InputsBy { Names, Nodes };

// What prepare needs to know about one graph. facts and inputs run in parallel: facts[i] is set on
// input i by position, so reordering one list means reordering the other.
struct GraphSpec {
    std::string_view name;
    std::vector<ox::InputFact> facts;
    InputsBy inputs_by;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
};

// Each stage consumes the model of the stage before and can fail, and the first failure ends the
// preparation. The facts are set before analysis, which starts from the declared shapes.
Result<PlanRef> prepare(std::span<const std::uint8_t> bytes, const GraphSpec& spec) {
    auto model = ox::Model::from_bytes(bytes);
    if (!model) return velmo::Err(engine_error(std::move(model).error()));
    if (auto r = model->declare_symbol("S"); !r)
        return velmo::Err(engine_error(std::move(r).error()));
    for (std::size_t i = 0; i < spec.facts.size(); ++i) {
        if (auto r = model->set_input_fact(i, spec.facts[i]); !r)
            return velmo::Err(engine_error(std::move(r).error()));
    }
    auto declared = spec.inputs_by == InputsBy::Names ? model->set_input_names(spec.inputs)
                                                      : model->set_inputs_from_nodes(spec.inputs);
    if (!declared) return velmo::Err(engine_error(std::move(declared).error()));
    if (auto r = model->set_output_names(spec.outputs); !r)
        return velmo::Err(engine_error(std::move(r).error()));
    if (auto r = model->analyse(); !r) return velmo::Err(engine_error(std::move(r).error()));
    auto typed = std::move(*model).into_typed();
    if (!typed) return velmo::Err(engine_error(std::move(typed).error()));
    auto simple = std::move(*typed).declutter();
    if (!simple) return velmo::Err(engine_error(std::move(simple).error()));
    // A pulse of 1 makes the plan advance one step along S at a time, matching an engine that
    // works hop by hop.
    auto pulsed = std::move(*simple).into_pulsed(1);
    if (!pulsed) return velmo::Err(engine_error(std::move(pulsed).error()));
    if (auto r = check_zero_delay(spec.name, *pulsed); !r) return velmo::Err(std::move(r).error());
    auto plan = std::move(*pulsed).into_plan();
    if (!plan) return velmo::Err(engine_error(std::move(plan).error()));
    return std::move(*plan);
}

}  // namespace

Result<float> calc_norm_alpha(float tau) {
    // Example: tau 1 gives exp(-0.01) = 0.99005, and three decimals round it to 0.99. Tau 100
    // gives 0.9999, which three decimals round up to 1, so the loop goes on to four and returns
    // 0.9999. Tau 0 divides to minus infinity and returns 0.
    const float a = std::exp(-0.01f / tau);
    // Without a factor below 1 the rounding loop below would never end (and
    // the power of ten would overflow); NaN fails this test too.
    if (!(a < 1.0f))
        return velmo::Err(
            Error("norm_tau " + format_float(tau) + " gives no normalisation factor below 1"));
    // The first pass multiplies this to 1000 and the last to 1000000000, which still fits in 32
    // bits.
    std::int32_t m = 100;
    // Any f32 below 1 stays below 1 at seven decimals; nine is the most a
    // 32-bit power of ten allows.
    for (int p = 3; p <= 9; ++p) {
        m *= 10;
        const float mf = static_cast<float>(m);
        const float v = std::round(a * mf) / mf;
        if (v < 1.0f) return v;
    }
    return velmo::Err(
        Error("norm_tau " + format_float(tau) + " gives no normalisation factor below 1"));
}

// An output with a streaming axis must appear in the same step as its input, or the graphs'
// results would belong to different hops. Outputs without such an axis have no delay to compare
// and are passed over.
Result<void> check_zero_delay(std::string_view name, const ox::PulsedModel& pulsed) {
    for (std::size_t i = 0; i < pulsed.output_count(); ++i) {
        auto f = pulsed.output_fact(i);
        if (!f) return velmo::Err(engine_error(std::move(f).error()));
        if (f->axis && f->delay != 0)
            return velmo::Err(Error(std::string(name) + ": pulsed output delay " +
                                    std::to_string(f->delay) + " (expected 0)"));
    }
    return {};
}

Result<PlanRef> init_encoder(std::span<const std::uint8_t> bytes) {
    // The sizes 32 and 96 correspond to kNbErb and kNbDf. Among the outputs, e0 to e3 and emb feed
    // the ERB decoder, emb and c0 the other decoder; lsnr feeds neither.
    const GraphSpec spec{"enc",
                         {fact({1, 1, S, 32}), fact({1, 2, S, 96})},
                         InputsBy::Names,
                         {"feat_erb", "feat_spec"},
                         {"e0", "e1", "e2", "e3", "emb", "c0", "lsnr"}};
    return prepare(bytes, spec);
}

Result<PlanRef> init_erb_decoder(std::span<const std::uint8_t> bytes) {
    // The encoder outputs enter in the order e3 to e0, with last axes of 8, 8, 16 and 32. Swapping
    // e0 and e1 here without their facts would declare the wrong shapes.
    const GraphSpec spec{"erb_dec",
                         {fact({1, S, 512}), fact({1, 64, S, 8}), fact({1, 64, S, 8}),
                          fact({1, 64, S, 16}), fact({1, 64, S, 32})},
                         InputsBy::Nodes,
                         {"emb", "e3", "e2", "e1", "e0"},
                         {"m"}};
    return prepare(bytes, spec);
}

Result<PlanRef> init_df_decoder(std::span<const std::uint8_t> bytes) {
    const GraphSpec spec{"df_dec",
                         {fact({1, S, 512}), fact({1, 64, S, 96})},
                         InputsBy::Names,
                         {"emb", "c0"},
                         {"coefs"}};
    return prepare(bytes, spec);
}

Result<std::shared_ptr<const Dfn3Weights>> Dfn3Weights::from_parts(
    std::span<const std::uint8_t> enc, std::span<const std::uint8_t> erb_dec,
    std::span<const std::uint8_t> df_dec, const Config& config) {
    if (!config.has_section("df")) return velmo::Err(Error("config.ini has no [df] section"));
    if (!config.has_section("deepfilternet"))
        return velmo::Err(Error("config.ini has no [deepfilternet] section"));
    // A missing key or section becomes an empty name, which is refused further down as an
    // unsupported model.
    const std::string model(config.get("train", "model").value_or(""));

    struct Fixed {
        std::string_view key;
        std::uint64_t expected;
    };
    // Checked in this order, so with several wrong values the earliest in the table is reported.
    // The signal code is built around the same constants and cannot adapt to other values.
    static constexpr Fixed kFixed[] = {{"sr", kSampleRate}, {"fft_size", kFftSize},
                                       {"hop_size", kHop},  {"nb_erb", kNbErb},
                                       {"nb_df", kNbDf},    {"df_order", kDfOrder}};
    for (const auto& f : kFixed) {
        auto v = read_uint(config, "df", f.key);
        if (!v) return velmo::Err(std::move(v).error());
        if (*v != f.expected)
            return velmo::Err(Error("config " + std::string(f.key) + " = " + std::to_string(*v) +
                                    ", this build expects " + std::to_string(f.expected)));
    }
    auto lookahead = read_uint(config, "df", "df_lookahead");
    if (!lookahead) return velmo::Err(std::move(lookahead).error());
    // Comes before the [deepfilternet] keys are read, so a different model is named as such even
    // if it lacks those keys.
    if (model != "deepfilternet3") return velmo::Err(unsupported_model(model));
    auto conv_lookahead = read_uint(config, "deepfilternet", "conv_lookahead");
    if (!conv_lookahead) return velmo::Err(std::move(conv_lookahead).error());
    // The limit of 4 keeps the lookahead below the filter order of 5. It also keeps the latency
    // product further down from overflowing.
    if (*lookahead > 4 || *conv_lookahead != *lookahead)
        return velmo::Err(unsupported_model(model));
    auto conv_ch = read_uint(config, "deepfilternet", "conv_ch");
    if (!conv_ch) return velmo::Err(std::move(conv_ch).error());
    if (*conv_ch != 64) return velmo::Err(unsupported_model(model));
    // The engine's latency must fit the frame adapter's budget, or building
    // the adapter would stop the program.
    if (*lookahead > kMaxLookahead)
        return velmo::Err(Error("df_lookahead " + std::to_string(*lookahead) + " needs " +
                                std::to_string(*lookahead * kHop + kHop) +
                                " samples of latency, budget is " +
                                std::to_string(kLatencyBudget)));

    const auto tau_text = config.get("df", "norm_tau");
    if (!tau_text) return velmo::Err(Error("config key norm_tau"));
    // A number too large for a float parses as infinity; calc_norm_alpha then refuses it, because
    // the factor comes out as exactly 1.
    auto tau = parse_f32(*tau_text);
    if (!tau) return velmo::Err(std::move(tau).error());
    auto alpha = calc_norm_alpha(*tau);
    if (!alpha) return velmo::Err(std::move(alpha).error());

    auto enc_plan = init_encoder(enc);
    if (!enc_plan) return velmo::Err(std::move(enc_plan).error());
    auto erb_plan = init_erb_decoder(erb_dec);
    if (!erb_plan) return velmo::Err(std::move(erb_plan).error());
    auto df_plan = init_df_decoder(df_dec);
    if (!df_plan) return velmo::Err(std::move(df_plan).error());

    // Created once all three plans exist, so no caller sees a partly filled object, and handed out
    // as pointer to const.
    auto weights = std::make_shared<Dfn3Weights>();
    weights->enc = std::move(*enc_plan);
    weights->erb_dec = std::move(*erb_plan);
    weights->df_dec = std::move(*df_plan);
    weights->lookahead = static_cast<std::size_t>(*lookahead);
    weights->norm_alpha = *alpha;
    return std::shared_ptr<const Dfn3Weights>(std::move(weights));
}

}  // namespace velmo_dfn3
