// Parameter readers shared by the passes and kernels.
#include "ops.hpp"

#include <algorithm>
#include <limits>

namespace onnx_stream::detail {

using velmo::Err;

// All or nothing: an omitted input (negative wire), a non-constant wire, another element type or a
// single symbolic element gives nullopt. A constant with no elements gives an empty vector
// instead, and callers treat the two differently.
std::optional<std::vector<std::int64_t>> const_ints(const Graph& g, int wire) {
    if (wire < 0) return std::nullopt;
    const Wire& w = g.wires[static_cast<std::size_t>(wire)];
    if (!w.konst || w.konst->dtype != DType::I64) return std::nullopt;
    std::vector<std::int64_t> out;
    for (const SymInt& v : w.konst->i) {
        if (!v.fixed()) return std::nullopt;
        out.push_back(v.c);
    }
    return out;
}

// Entries of the result are indexed by input axis, not by the order in which the node lists its
// slices.
velmo::Result<std::vector<SliceAxis>, Error> slice_params(const Graph& g, const Node& n,
                                                          const std::vector<SymInt>& in) {
    std::vector<std::int64_t> starts, ends, axes, steps;
    // Before opset 10 the parameters are attributes; from then on they are inputs 1 to 4. Axes and
    // steps may be left out in either form and get their defaults below.
    if (g.opset < 10) {
        starts = n.get_ints("starts");
        ends = n.get_ints("ends");
        axes = n.get_ints("axes");
    } else {
        auto s = const_ints(g, n.in.size() > 1 ? n.in[1] : -1);
        auto e = const_ints(g, n.in.size() > 2 ? n.in[2] : -1);
        if (!s || !e) return Err(node_error(n, "starts and ends must be constant"));
        starts = *s;
        ends = *e;
        if (n.in.size() > 3 && n.in[3] >= 0) {
            auto a = const_ints(g, n.in[3]);
            if (!a) return Err(node_error(n, "axes must be constant"));
            axes = *a;
        }
        if (n.in.size() > 4 && n.in[4] >= 0) {
            auto st = const_ints(g, n.in[4]);
            if (!st) return Err(node_error(n, "steps must be constant"));
            steps = *st;
        }
    }
    // Without axes, the slices apply to the leading axes in order: two starts mean axes 0 and 1.
    if (axes.empty()) {
        for (std::size_t k = 0; k < starts.size(); ++k) axes.push_back(static_cast<std::int64_t>(k));
    }
    if (steps.empty()) steps.assign(starts.size(), 1);
    if (starts.size() != ends.size() || axes.size() != starts.size() || steps.size() != starts.size()) {
        return Err(node_error(n, "starts, ends, axes and steps differ in length"));
    }
    std::vector<SliceAxis> out(in.size());
    // Axes the node doesn't mention keep start 0, step 1 and their full length, which may be
    // symbolic.
    for (std::size_t k = 0; k < in.size(); ++k) out[k].count = in[k];
    // An end at or above this bound is read as "up to the end" on the streaming axis, where there
    // is no length to compare with. The largest int64, commonly used for that purpose, passes.
    constexpr std::int64_t kBig = std::numeric_limits<std::int64_t>::max() / 4;
    for (std::size_t j = 0; j < axes.size(); ++j) {
        auto ax = norm_axis(axes[j], in.size());
        if (!ax) return Err(node_error(n, "slice axis out of range"));
        const SymInt dim = in[*ax];
        std::int64_t st = steps[j], b = starts[j], e = ends[j];
        // The count formulas below divide by the step.
        if (st == 0) return Err(node_error(n, "slice step 0"));
        SliceAxis& sa = out[*ax];
        sa.step = st;
        if (!dim.fixed()) {
            // On a streaming dimension only slices that keep its length symbolic
            // and need no knowledge of it: a fixed start and an end past the end.
            if (st != 1 || b < 0 || e < kBig) {
                return Err(node_error(n, "unsupported slice of the streaming axis"));
            }
            sa.start = b;
            // The length stays symbolic: a start of 3 on a dimension S takes S - 3 elements.
            sa.count = dim - SymInt{0, b};
            continue;
        }
        const std::int64_t d = dim.c;
        // Negative positions count from the end, so -3 on a length of 10 becomes 7. This must
        // happen before clamping, which would turn them into 0.
        if (b < 0) b += d;
        if (e < 0) e += d;
        if (st > 0) {
            b = std::clamp<std::int64_t>(b, 0, d);
            e = std::clamp<std::int64_t>(e, 0, d);
            sa.start = b;
            // Rounds the division up, because a partial last step still takes an element. Start 1,
            // end 8, step 3 gives (7 + 2) / 3 = 3 elements: 1, 4 and 7.
            sa.count = SymInt{0, e > b ? (e - b + st - 1) / st : 0};
        } else {
            // Walking backwards, the end is exclusive, so -1 must remain possible to include index
            // 0. With length 5, start -1, end -100 and step -2, b is 4 and e is -1, giving (5 + 2
            // - 1) / 2 = 3 elements: 4, 2 and 0.
            b = std::clamp<std::int64_t>(b, -1, d - 1);
            e = std::clamp<std::int64_t>(e, -1, d - 1);
            sa.start = b;
            sa.count = SymInt{0, b > e ? (b - e + (-st) - 1) / (-st) : 0};
        }
    }
    return out;
}

velmo::Result<std::vector<std::int64_t>, Error> pad_params(const Graph& g, const Node& n,
                                                           std::size_t rank, float* value) {
    const Attr* mode = n.attr("mode");
    // A missing mode counts as constant.
    if (mode && mode->s != "constant") {
        return Err(node_error(n, "unsupported pad mode '" + mode->s + "'"));
    }
    std::vector<std::int64_t> pads;
    *value = 0.0f;
    if (g.opset < 11) {
        pads = n.get_ints("pads");
        *value = n.get_float("value", 0.0f);
    } else {
        // From opset 11 the pads come from input 1 and the optional fill value from input 2.
        // Without a fill value the 0 set above stands.
        auto p = const_ints(g, n.in.size() > 1 ? n.in[1] : -1);
        if (!p) return Err(node_error(n, "pads must be constant"));
        pads = *p;
        if (n.in.size() > 2 && n.in[2] >= 0) {
            const Wire& w = g.wires[static_cast<std::size_t>(n.in[2])];
            if (!w.konst || w.konst->dtype != DType::F32 || w.konst->f.size() != 1) {
                return Err(node_error(n, "pad value must be a constant f32 scalar"));
            }
            *value = w.konst->f[0];
        }
        // Input 3 would limit the pads to some axes, but the result is defined to cover every axis
        // of the input.
        if (n.in.size() > 3 && n.in[3] >= 0) return Err(node_error(n, "pad axes are not supported"));
    }
    // All begins come first, then all ends: rank 3 needs 6 entries, and axis k uses entries k and
    // k + 3.
    if (pads.size() != 2 * rank) return Err(node_error(n, "pads do not match the input rank"));
    return pads;
}

// The caller picks the source through from_input, since the opset at which axes became an input
// differs between operators. Absent axes give an empty list, not an error, and the caller decides
// what that means.
velmo::Result<std::vector<std::size_t>, Error> axes_param(const Graph& g, const Node& n,
                                                          std::size_t rank, bool from_input) {
    std::vector<std::int64_t> raw;
    if (from_input) {
        if (n.in.size() > 1 && n.in[1] >= 0) {
            auto a = const_ints(g, n.in[1]);
            if (!a) return Err(node_error(n, "axes must be constant"));
            raw = *a;
        }
    } else {
        raw = n.get_ints("axes");
    }
    std::vector<std::size_t> out;
    for (auto a : raw) {
        auto ax = norm_axis(a, rank);
        if (!ax) return Err(node_error(n, "axis " + std::to_string(a) + " out of range"));
        // Compared after normalising, so 1 and -2 count as the same axis at rank 3.
        if (std::find(out.begin(), out.end(), *ax) != out.end()) {
            return Err(node_error(n, "repeated axis"));
        }
        out.push_back(*ax);
    }
    // Callers get ascending axes whatever order the node used: {-1, 0} at rank 4 comes back as {0,
    // 3}.
    std::sort(out.begin(), out.end());
    return out;
}

// dim must be the length of the very axis the node splits; the function works out that axis itself
// and hands it back through the pointer.
velmo::Result<std::vector<std::int64_t>, Error> split_params(const Graph& g, const Node& n,
                                                             SymInt dim, std::size_t* axis,
                                                             std::size_t rank) {
    auto ax = norm_axis(n.get_int("axis", 0), rank);
    if (!ax) return Err(node_error(n, "split axis out of range"));
    *axis = *ax;
    std::vector<std::int64_t> sizes;
    if (g.opset >= 13 && n.in.size() > 1 && n.in[1] >= 0) {
        auto s = const_ints(g, n.in[1]);
        if (!s) return Err(node_error(n, "split sizes must be constant"));
        sizes = *s;
    } else if (g.opset < 13) {
        sizes = n.get_ints("split");
    }
    if (!dim.fixed()) return Err(node_error(n, "unsupported split of the streaming axis"));
    // Without explicit sizes the axis is divided equally among the outputs: 12 over 3 outputs
    // gives 4 each, while 10 over 3 is an error. Testing for zero parts first keeps the modulo
    // from dividing by zero.
    if (sizes.empty()) {
        const auto parts = static_cast<std::int64_t>(n.out.size());
        if (parts == 0 || dim.c % parts != 0) return Err(node_error(n, "uneven split"));
        sizes.assign(n.out.size(), dim.c / parts);
    }
    std::int64_t total = 0;
    for (auto s : sizes) {
        if (s < 0) return Err(node_error(n, "negative split size"));
        total += s;
    }
    // Pieces of size 0 are allowed, but together they must cover the axis exactly, with one size
    // per output.
    if (total != dim.c || sizes.size() != n.out.size()) {
        return Err(node_error(n, "split sizes do not add up to the axis"));
    }
    return sizes;
}

velmo::Result<std::vector<SymInt>, Error> broadcast(const Node& n, const std::vector<SymInt>& a,
                                                    const std::vector<SymInt>& b) {
    const std::size_t r = std::max(a.size(), b.size());
    std::vector<SymInt> out(r);
    for (std::size_t k = 0; k < r; ++k) {
        // Shapes are aligned at their last dimension, and missing leading ones count as 1. For {S,
        // 80} and {80} the second shape is read as {1, 80}, giving {S, 80}. The test adds before
        // it subtracts because these sizes are unsigned and would wrap around.
        SymInt x = k + a.size() >= r ? a[k + a.size() - r] : SymInt{0, 1};
        SymInt y = k + b.size() >= r ? b[k + b.size() - r] : SymInt{0, 1};
        // A symbolic dimension matches only an identical one or a fixed 1; S against 80 fails.
        if (x == y || y == SymInt{0, 1}) {
            out[k] = x;
        } else if (x == SymInt{0, 1}) {
            out[k] = y;
        } else {
            return Err(node_error(n, "shapes do not broadcast"));
        }
    }
    return out;
}

// The position in this list is the kind that unary_apply switches on, so LeakyRelu must stay at 4.
// A new operator needs the same number there and a higher loop bound here.
int unary_kind(const std::string& op) {
    static const char* const names[] = {"Relu", "Sigmoid", "Tanh", "Sqrt", "LeakyRelu", "Softplus",
                                        "Neg", "Exp", "Abs", "Reciprocal", "Log"};
    for (int k = 0; k < 11; ++k) {
        if (op == names[k]) return k;
    }
    return -1;
}

bool is_unary(const std::string& op) { return unary_kind(op) >= 0; }

bool is_binary(const std::string& op) {
    return op == "Add" || op == "Sub" || op == "Mul" || op == "Div" || op == "Pow";
}

velmo::Result<EinsumSpec, Error> parse_einsum(const Node& n) {
    const Attr* eq = n.attr("equation");
    if (!eq) return Err(node_error(n, "missing equation"));
    std::string s;
    for (char c : eq->s) {
        if (c != ' ') s += c;
    }
    auto arrow = s.find("->");
    auto comma = s.find(',');
    // A second comma isn't caught here; it lands in one of the parts and fails the letter check
    // below.
    if (arrow == std::string::npos || comma == std::string::npos || comma > arrow ||
        s.find("...") != std::string::npos || n.in.size() != 2) {
        return Err(node_error(n, "unsupported einsum '" + eq->s + "' (two operands with output)"));
    }
    // For example, "bij,bjk->bik" splits into a = "bij", b = "bjk" and out = "bik".
    EinsumSpec e{s.substr(0, comma), s.substr(comma + 1, arrow - comma - 1), s.substr(arrow + 2)};
    for (const std::string* part : {&e.a, &e.b, &e.out}) {
        for (std::size_t k = 0; k < part->size(); ++k) {
            char c = (*part)[k];
            // Only lowercase letters are accepted, each at most once per part, so a diagonal such
            // as "ii" is refused.
            if (c < 'a' || c > 'z' || part->find(c, k + 1) != std::string::npos) {
                return Err(node_error(n, "unsupported einsum '" + eq->s + "'"));
            }
        }
    }
    // An output letter takes its size from an operand, so it must occur in one. Operand letters
    // missing from the output are fine: those are summed over.
    for (char c : e.out) {
        if (e.a.find(c) == std::string::npos && e.b.find(c) == std::string::npos) {
            return Err(node_error(n, "einsum output letter not in any operand"));
        }
    }
    return e;
}

}  // namespace onnx_stream::detail
