// onnx-inspect: prints an ONNX graph as the streaming engine sees it, stopping
// after any stage. Example:
//   onnx-inspect enc.onnx --fact 1,1,S,32 --fact 1,2,S,96 --stage pulsed
// Facts are given by input position; S marks the streaming (time) axis. The
// pulsed stage also lists each output's streaming axis and delay in frames.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "onnx_stream/onnx_stream.hpp"

namespace {

constexpr const char* kUsage =
    "usage: onnx-inspect MODEL.onnx [--fact D,D,S,D]... [--inputs a,b] [--outputs x,y]\n"
    "                    [--stage loaded|typed|simplified|pulsed|plan]\n";

// Empty items in the middle are kept, but a trailing comma adds none: "a,,b" gives three items,
// "a," gives one and an empty string gives none.
std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, ',')) out.push_back(item);
    return out;
}

// "1,1,S,32" becomes fixed 1, fixed 1, the symbol and fixed 32. On false, f may hold the sizes
// read so far, so the caller must discard it.
bool parse_fact(const std::string& s, onnx_stream::InputFact& f) {
    for (const auto& d : split(s)) {
        if (d == "S") {
            f.shape.push_back(onnx_stream::Dim::symbol());
            continue;
        }
        char* end = nullptr;
        const long long v = std::strtoll(d.c_str(), &end, 10);
        // The empty check is needed because strtoll leaves end at the terminator for "", which
        // would otherwise pass as 0. In "32x" end stops at the x, so the item is refused.
        if (d.empty() || *end != '\0' || v < 0) return false;
        f.shape.push_back(onnx_stream::Dim::fixed(v));
    }
    return !f.shape.empty();
}

int fail(const std::string& msg) {
    std::fprintf(stderr, "onnx-inspect: %s\n", msg.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::vector<onnx_stream::InputFact> facts;
    std::vector<std::string> inputs, outputs;
    std::string stage = "pulsed";
    // Options come in name and value pairs after the model path, so a last option without its
    // value ends in the usage text.
    for (int k = 2; k < argc; ++k) {
        const std::string a = argv[k];
        if (k + 1 >= argc) {
            std::fputs(kUsage, stderr);
            return 2;
        }
        const std::string v = argv[++k];
        if (a == "--fact") {
            onnx_stream::InputFact f;
            if (!parse_fact(v, f)) return fail("bad fact '" + v + "'");
            // Order on the command line is the position: the first --fact is for input 0, the
            // second for input 1.
            facts.push_back(f);
        } else if (a == "--inputs") {
            inputs = split(v);
        } else if (a == "--outputs") {
            outputs = split(v);
        } else if (a == "--stage") {
            stage = v;
        } else {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) return fail(std::string("cannot read ") + argv[1]);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto m = onnx_stream::Model::from_bytes(bytes);
    if (!m) return fail(m.error().message);
    if (stage == "loaded") {
        std::fputs(m->describe().c_str(), stdout);
        return 0;
    }
    // The symbol is declared before the facts that may use it. The facts then go in ahead of
    // --inputs, so their positions count against the inputs as loaded.
    if (auto r = m->declare_symbol("S"); !r) return fail(r.error().message);
    for (std::size_t k = 0; k < facts.size(); ++k) {
        if (auto r = m->set_input_fact(k, facts[k]); !r) return fail(r.error().message);
    }
    if (!inputs.empty()) {
        if (auto r = m->set_input_names(inputs); !r) return fail(r.error().message);
    }
    if (!outputs.empty()) {
        if (auto r = m->set_output_names(outputs); !r) return fail(r.error().message);
    }
    // Each stage is called on an rvalue of the one before and replaces it, so m must not be used
    // after this line; the same goes for t, s and p below.
    auto t = std::move(*m).into_typed();
    if (!t) return fail(t.error().message);
    if (stage == "typed") {
        std::fputs(t->describe().c_str(), stdout);
        return 0;
    }
    auto s = std::move(*t).declutter();
    if (!s) return fail(s.error().message);
    if (stage == "simplified") {
        std::fputs(s->describe().c_str(), stdout);
        return 0;
    }
    auto p = std::move(*s).into_pulsed(1);
    if (!p) return fail(p.error().message);
    if (stage == "pulsed") {
        std::fputs(p->describe().c_str(), stdout);
        for (std::size_t k = 0; k < p->output_count(); ++k) {
            auto f = p->output_fact(k);
            if (!f) return fail(f.error().message);
            // An output without a streaming axis has no delay to report, and axis must be tested
            // before it is read.
            if (f->axis) {
                std::printf("output %zu: time axis %zu, delay %zu frames\n", k, *f->axis, f->delay);
            } else {
                std::printf("output %zu: not streaming\n", k);
            }
        }
        return 0;
    }
    auto plan = std::move(*p).into_plan();
    if (!plan) return fail(plan.error().message);
    // The other stage names have returned by now, so whatever is left besides plan is unknown.
    if (stage != "plan") return fail("unknown stage '" + stage + "'");
    std::fputs((*plan)->describe().c_str(), stdout);
    return 0;
}
