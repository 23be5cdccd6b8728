// Typed stage: give every wire an element type and a shape, folding every
// node whose inputs are all known (the integer shape arithmetic exported
// graphs carry, and weight rearrangements) into a constant. Shapes declared
// in the file are ignored: exported ones are often wrong.
#include <algorithm>

#include "graph.hpp"
#include "ops.hpp"

namespace onnx_stream::detail {

using velmo::Err;
using Shape = std::vector<SymInt>;

namespace {

// Cap of 2^24, or 16,777,216. too_large applies it to tensor sizes, and conv_shape applies it to
// the group count, strides, dilations and pads. Two factors within the cap multiply to at most
// 2^48, which leaves 64-bit arithmetic plenty of room.
constexpr std::int64_t kMaxElements = std::int64_t{1} << 24;

// Thin handle on the graph being typed. Wires are looked up by index and held by reference, so
// what one node writes is what later nodes read.
struct Ctx {
    Graph& g;
    // The id must be non-negative. Optional operands that are left out carry a negative id, and
    // callers filter those before coming here.
    Wire& w(int id) { return g.wires[static_cast<std::size_t>(id)]; }
};

// Records the type and shape of output k. An output that is absent or left unnamed is skipped
// quietly, since optional outputs are legal. The result is success in both cases, which lets
// infer_node end a branch with "return set_out(...)". The shape arrives by value, so passing
// another wire's shape is fine.
velmo::Result<void, Error> set_out(Ctx& c, const Node& n, std::size_t k, DType t, Shape s) {
    if (k >= n.out.size() || n.out[k] < 0) return {};
    Wire& o = c.w(n.out[k]);
    o.typed = true;
    o.dtype = t;
    o.shape = std::move(s);
    return {};
}
// For operators with several outputs: writes one of them and drops the result, which set_out
// leaves as success whatever happens.
void set_also(Ctx& c, const Node& n, std::size_t k, DType t, Shape s) {
    (void)set_out(c, n, k, t, std::move(s));
}

// Output shape of Conv or ConvTranspose. Dimensions 0 and 1 are batch and channels, and the
// spatial ones start at 2. A SymInt {s, c} stands for s*S + c with S the streaming symbol, so a
// spatial size may grow with the stream while channels and weights must be fixed.
velmo::Result<Shape, Error> conv_shape(const Node& n, const Shape& x, const Shape& wshape,
                                       bool transpose) {
    if (x.size() < 3 || wshape.size() != x.size()) {
        return Err(node_error(n, "input and weight ranks do not fit"));
    }
    const std::size_t sp = x.size() - 2;
    auto strides = n.get_ints("strides");
    auto dil = n.get_ints("dilations");
    auto pads = n.get_ints("pads");
    auto outpad = n.get_ints("output_padding");
    const Attr* ap = n.attr("auto_pad");
    if (ap && ap->s != "NOTSET" && ap->s != "") return Err(node_error(n, "auto_pad is not supported"));
    if (n.has("output_shape")) return Err(node_error(n, "output_shape is not supported"));
    // Missing attributes take the ONNX defaults: stride and dilation 1, pads and output padding 0.
    // Pads hold the begins of the spatial axes first and then the ends, so axis k uses pads[k] and
    // pads[k + sp].
    strides.resize(sp, 1);
    dil.resize(sp, 1);
    pads.resize(2 * sp, 0);
    outpad.resize(sp, 0);
    const std::int64_t group = n.get_int("group", 1);
    for (const SymInt& d : wshape) {
        if (!d.fixed()) return Err(node_error(n, "weights must have a fixed shape"));
    }
    // Bounded like tensor sizes, so the size arithmetic below cannot overflow.
    if (group < 1 || group > kMaxElements) return Err(node_error(n, "bad group"));
    // This pass bounds magnitudes in both directions; sign and minimum checks per axis follow in
    // the loop over k. Output padding gets no further check there.
    for (const auto* attr : {&strides, &dil, &pads, &outpad}) {
        for (std::int64_t v : *attr) {
            if (v < -kMaxElements || v > kMaxElements)
                return Err(node_error(n, "bad stride, dilation, kernel or pad"));
        }
    }
    Shape out{x[0]};
    if (!transpose) {
        // Conv weights are [M, C/G, ...], so the input needs wshape[1] * group channels. With
        // weights [8, 2, 3] and group 4 the input must have 8 channels, and 8 outputs divide
        // evenly over 4 groups.
        if (!x[1].fixed() || x[1].c != wshape[1].c * group || wshape[0].c % group != 0) {
            return Err(node_error(n, "channels do not match the weights and groups"));
        }
        out.push_back(wshape[0]);
    } else {
        // Transposed weights are laid out the other way, [C, M/G, ...]: the first dimension
        // matches the input channels and the output channels are the second times the group count.
        if (!x[1].fixed() || x[1].c != wshape[0].c || wshape[0].c % group != 0) {
            return Err(node_error(n, "channels do not match the weights and groups"));
        }
        out.push_back(SymInt{0, wshape[1].c * group});
    }
    for (std::size_t k = 0; k < sp; ++k) {
        const std::int64_t kk = wshape[k + 2].c;
        if (strides[k] < 1 || dil[k] < 1 || kk < 1 || pads[k] < 0 || pads[k + sp] < 0) {
            return Err(node_error(n, "bad stride, dilation, kernel or pad"));
        }
        // Reach of the dilated kernel along this axis: 3 taps with dilation 2 touch positions 0, 2
        // and 4, so the span is 2 * 2 + 1 = 5.
        const std::int64_t span = dil[k] * (kk - 1) + 1;
        const SymInt in = x[k + 2];
        if (!transpose) {
            // Output length is floor((in + pads - span) / stride) + 1. An input of 10 with span 5,
            // no pads and stride 2 gives floor(5 / 2) + 1 = 3.
            SymInt padded = in + SymInt{0, pads[k] + pads[k + sp] - span};
            auto q = floor_div(padded, SymInt{0, strides[k]});
            // A stride above 1 along the streaming axis would make the output advance at another
            // rate than the input, so it is refused for a symbolic length.
            if (!in.fixed() && strides[k] != 1) {
                return Err(node_error(n, "unsupported stride along the streaming axis"));
            }
            // The division has to round down. Input 2 with span 3 and stride 2 gives floor(-1 / 2)
            // = -1 and is rejected here, whereas rounding towards zero would give 0 and pass as
            // one output sample.
            if (!q || (q->fixed() && q->c < 0)) return Err(node_error(n, "input smaller than the kernel"));
            out.push_back(*q + SymInt{0, 1});
        } else {
            if (!in.fixed() && strides[k] != 1) {
                return Err(node_error(n, "unsupported stride along the streaming axis"));
            }
            // The inverse relation: (in - 1) * stride + span + output padding - pads. Input 4,
            // stride 2, span 3, pads 1 and 1, output padding 1 gives 6 + 3 + 1 - 2 = 8. For a
            // symbolic length the stride is 1 by now, so the coefficient of S carries over
            // unchanged.
            SymInt o =
                SymInt{wrap_mul(in.s, strides[k]), wrap_mul(wrap_sub(in.c, 1), strides[k])} +
                SymInt{0, outpad[k] + span - pads[k] - pads[k + sp]};
            if (o.fixed() && o.c < 1) return Err(node_error(n, "empty output"));
            out.push_back(o);
        }
    }
    return out;
}

// Types the outputs of one node from the shapes of its inputs, and for some operators from their
// constant values. It relies on topological order: producers must have been typed and folded
// before. Constant, Shape and ConstantOfShape do not come here, as infer_types handles them
// itself.
velmo::Result<void, Error> infer_node(Ctx& c, Node& n) {
    Graph& g = c.g;
    // Pointers into the wires' own shapes, with null for an omitted input. They stay valid because
    // nothing in this function adds or removes wires. Call need(k) before dereferencing in[k]; it
    // covers both a short input list and the null entry.
    std::vector<const Shape*> in;
    for (int w : n.in) in.push_back(w >= 0 ? &c.w(w).shape : nullptr);
    auto need = [&](std::size_t k) -> velmo::Result<void, Error> {
        if (k >= n.in.size() || n.in[k] < 0) {
            return Err(node_error(n, "missing input " + std::to_string(k)));
        }
        if (!c.w(n.in[k]).typed) {
            return Err(node_error(n, "input '" + c.w(n.in[k]).name + "' has no known shape"));
        }
        return {};
    };
    const std::string& op = n.op;
    if (is_unary(op) || op == "Identity" || op == "Dropout" || op == "BatchNormalization") {
        if (auto r = need(0); !r) return r;
        const Wire& x = c.w(n.in[0]);
        // Identity passes a tensor of either type through, while the other operators of this group
        // compute on floats.
        if (op != "Identity" && x.dtype != DType::F32) return Err(node_error(n, "needs f32"));
        return set_out(c, n, 0, x.dtype, x.shape);
    }
    if (is_binary(op)) {
        if (auto r = need(0); !r) return r;
        if (auto r = need(1); !r) return r;
        // No implicit conversion between element types: a graph that mixes them has to carry a
        // Cast.
        if (c.w(n.in[0]).dtype != c.w(n.in[1]).dtype) return Err(node_error(n, "mixed element types"));
        auto s = broadcast(n, *in[0], *in[1]);
        if (!s) return Err(s.error());
        return set_out(c, n, 0, c.w(n.in[0]).dtype, *s);
    }
    if (op == "Cast") {
        if (auto r = need(0); !r) return r;
        const std::int64_t to = n.get_int("to", 1);
        DType t;
        // ONNX type codes: 1 and 11 are float and double, 6 and 7 are int32 and int64. Widths are
        // merged, because a tensor here holds either f32 values or 64-bit integers.
        if (to == 1 || to == 11) {
            t = DType::F32;
        } else if (to == 6 || to == 7) {
            t = DType::I64;
        } else {
            return Err(node_error(n, "unsupported cast target " + std::to_string(to)));
        }
        return set_out(c, n, 0, t, *in[0]);
    }
    if (op == "Conv" || op == "ConvTranspose") {
        if (auto r = need(0); !r) return r;
        if (auto r = need(1); !r) return r;
        // The kernel builder copies weights and bias into the kernel once, so they have to be
        // known before anything runs.
        if (!c.w(n.in[1]).konst) return Err(node_error(n, "weights must be constant"));
        if (n.in.size() > 2 && n.in[2] >= 0 && !c.w(n.in[2]).konst) {
            return Err(node_error(n, "bias must be constant"));
        }
        auto s = conv_shape(n, *in[0], *in[1], op == "ConvTranspose");
        if (!s) return Err(s.error());
        return set_out(c, n, 0, DType::F32, *s);
    }
    if (op == "GRU") {
        for (std::size_t k : {0u, 1u, 2u}) {
            if (auto r = need(k); !r) return r;
        }
        const Shape& x = *in[0];
        const std::int64_t hid = n.get_int("hidden_size", 0);
        const Attr* dir = n.attr("direction");
        // Two directions for "bidirectional" and one for any other value or none.
        const std::int64_t dirs = dir && dir->s == "bidirectional" ? 2 : 1;
        if (x.size() != 3 || hid <= 0) return Err(node_error(n, "needs X [T,B,I] and hidden_size"));
        if (n.get_int("layout", 0) != 0) return Err(node_error(n, "layout 1 is not supported"));
        // Output 0 is [T, dirs, B, H] with one hidden vector per step, output 1 is [dirs, B, H]
        // with the last one. T may be symbolic. A graph may leave out either output.
        set_also(c, n, 0, DType::F32, {x[0], SymInt{0, dirs}, x[1], SymInt{0, hid}});
        return set_out(c, n, 1, DType::F32, {SymInt{0, dirs}, x[1], SymInt{0, hid}});
    }
    if (op == "MatMul") {
        if (auto r = need(0); !r) return r;
        if (auto r = need(1); !r) return r;
        Shape a = *in[0], b = *in[1];
        if (a.empty() || b.empty()) return Err(node_error(n, "scalar operand"));
        // A 1-D operand is treated as a matrix: [K] on the left becomes [1, K], on the right [K,
        // 1]. The added dimension is dropped from the result below, so [K] times [K, N] yields
        // [N]. After this both ranks are at least 2, which the indexing with size() - 2 needs.
        const bool a1 = a.size() == 1, b1 = b.size() == 1;
        if (a1) a.insert(a.begin(), SymInt{0, 1});
        if (b1) b.push_back(SymInt{0, 1});
        if (!(a.back() == b[b.size() - 2])) return Err(node_error(n, "inner dimensions differ"));
        // Dimensions before the last two are batch dimensions and broadcast against each other:
        // [2, 1, 4, 5] times [3, 5, 6] gives batch [2, 3] and a result of [2, 3, 4, 6].
        Shape ba(a.begin(), a.end() - 2), bb(b.begin(), b.end() - 2);
        auto batch = broadcast(n, ba, bb);
        if (!batch) return Err(batch.error());
        Shape out = *batch;
        if (!a1) out.push_back(a[a.size() - 2]);
        if (!b1) out.push_back(b.back());
        return set_out(c, n, 0, DType::F32, out);
    }
    if (op == "Gemm") {
        if (auto r = need(0); !r) return r;
        if (auto r = need(1); !r) return r;
        const Shape& a = *in[0];
        const Shape& b = *in[1];
        if (a.size() != 2 || b.size() != 2) return Err(node_error(n, "needs 2-D operands"));
        // m and nn are the outer sizes and ka and kb the contracted ones, each read after the
        // requested transposition.
        SymInt m = n.get_int("transA", 0) ? a[1] : a[0];
        SymInt ka = n.get_int("transA", 0) ? a[0] : a[1];
        SymInt kb = n.get_int("transB", 0) ? b[1] : b[0];
        SymInt nn = n.get_int("transB", 0) ? b[0] : b[1];
        if (!(ka == kb)) return Err(node_error(n, "inner dimensions differ"));
        return set_out(c, n, 0, DType::F32, {m, nn});
    }
    if (op == "Einsum") {
        if (auto r = need(0); !r) return r;
        if (auto r = need(1); !r) return r;
        auto e = parse_einsum(n);
        if (!e) return Err(e.error());
        if (e->a.size() != in[0]->size() || e->b.size() != in[1]->size()) {
            return Err(node_error(n, "equation does not match the operand ranks"));
        }
        Shape out;
        for (char ch : e->out) {
            auto pa = e->a.find(ch), pb = e->b.find(ch);
            // A letter found in both operands takes its size from the first. The loop after this
            // one makes sure the second operand agrees.
            SymInt d = pa != std::string::npos ? (*in[0])[pa] : (*in[1])[pb];
            out.push_back(d);
        }
        for (std::size_t k = 0; k < e->a.size(); ++k) {
            auto pb = e->b.find(e->a[k]);
            if (pb != std::string::npos && !((*in[0])[k] == (*in[1])[pb])) {
                return Err(node_error(n, "operand dimensions differ"));
            }
        }
        return set_out(c, n, 0, DType::F32, out);
    }
    if (op == "Transpose") {
        if (auto r = need(0); !r) return r;
        const Shape& x = *in[0];
        auto perm = n.get_ints("perm");
        // Without a perm attribute the axes are reversed, as ONNX defines it: rank 3 gives 2, 1,
        // 0.
        if (perm.empty()) {
            for (std::size_t k = x.size(); k-- > 0;) perm.push_back(static_cast<std::int64_t>(k));
        }
        if (perm.size() != x.size()) return Err(node_error(n, "perm does not match the rank"));
        Shape out;
        std::vector<bool> seen(x.size(), false);
        for (auto p : perm) {
            // With equal lengths, a range check and no repeats, perm is a true permutation. The
            // Transpose branch in make_kernel indexes strides with it and does no check of its
            // own.
            if (p < 0 || p >= static_cast<std::int64_t>(x.size()) || seen[static_cast<std::size_t>(p)]) {
                return Err(node_error(n, "bad perm"));
            }
            seen[static_cast<std::size_t>(p)] = true;
            out.push_back(x[static_cast<std::size_t>(p)]);
        }
        return set_out(c, n, 0, c.w(n.in[0]).dtype, out);
    }
    if (op == "Reshape") {
        if (auto r = need(0); !r) return r;
        // The result shape depends on the values in the second input, so that input must already
        // be folded, typically from a Shape, Gather and Concat chain. Its entries may contain the
        // streaming symbol.
        if (n.in.size() < 2 || n.in[1] < 0 || !c.w(n.in[1]).konst ||
            c.w(n.in[1]).konst->dtype != DType::I64) {
            return Err(node_error(n, "target shape must fold to a constant"));
        }
        const Shape& x = *in[0];
        Shape target = c.w(n.in[1]).konst->i;
        const bool allowzero = n.get_int("allowzero", 0) != 0;
        int minus = -1;
        for (std::size_t k = 0; k < target.size(); ++k) {
            // A 0 copies the input dimension at the same position unless allowzero is set, and -1
            // marks the one dimension to derive. For input [2, 3, 4] and target [0, -1], the 0
            // becomes 2.
            if (target[k] == SymInt{0, 0} && !allowzero) {
                if (k >= x.size()) return Err(node_error(n, "0 in target past the input rank"));
                target[k] = x[k];
            } else if (target[k] == SymInt{0, -1}) {
                if (minus >= 0) return Err(node_error(n, "two -1 in target"));
                minus = static_cast<int>(k);
            } else if (target[k].fixed() && target[k].c < 0) {
                return Err(node_error(n, "negative target dimension"));
            }
        }
        auto total = product(x, 0, x.size());
        if (!total) return Err(node_error(n, "input size is not linear in the streaming symbol"));
        if (minus >= 0) {
            Shape known = target;
            // Divide the input size by the product of the other dimensions. In the example that is
            // 24 / 2 = 12, so the target becomes [2, 12]. The division must come out exact, also
            // when S takes part.
            known.erase(known.begin() + minus);
            auto k = product(known, 0, known.size());
            auto q = k ? exact_div(*total, *k) : std::nullopt;
            if (!q) return Err(node_error(n, "cannot infer the -1 dimension"));
            target[static_cast<std::size_t>(minus)] = *q;
        }
        auto t2 = product(target, 0, target.size());
        // This also guards targets without a -1, where nothing has compared the sizes yet. A
        // reshape may rearrange elements but not gain or lose them.
        if (!t2 || !(*t2 == *total)) return Err(node_error(n, "target size differs from the input size"));
        return set_out(c, n, 0, c.w(n.in[0]).dtype, target);
    }
    if (op == "Flatten") {
        if (auto r = need(0); !r) return r;
        const Shape& x = *in[0];
        // The rank is raised by one here because the axis is a cut between dimensions, and a cut
        // after the last one is valid. Axis 1 turns [2, 3, 4] into [2, 12].
        auto ax = norm_axis(n.get_int("axis", 1), x.size() + 1);
        if (!ax) return Err(node_error(n, "axis out of range"));
        auto a = product(x, 0, *ax), b = product(x, *ax, x.size());
        if (!a || !b) return Err(node_error(n, "size is not linear in the streaming symbol"));
        return set_out(c, n, 0, c.w(n.in[0]).dtype, {*a, *b});
    }
    if (op == "Squeeze" || op == "Unsqueeze") {
        if (auto r = need(0); !r) return r;
        const Shape& x = *in[0];
        const bool unsq = op == "Unsqueeze";
        // From opset 13 on, the axes come as a second input instead of an attribute.
        const bool from_input = g.opset >= 13;
        std::size_t rank = x.size();
        if (unsq) {
            // Unsqueeze axes refer to the output, so its rank must be known before negative axes
            // can be resolved: the input rank plus the number of axes. A count of 0 is left for
            // axes_param and the empty check below to report.
            const std::size_t count = from_input
                                          ? (n.in.size() > 1 && n.in[1] >= 0 && c.w(n.in[1]).konst
                                                 ? c.w(n.in[1]).konst->count()
                                                 : 0)
                                          : n.get_ints("axes").size();
            rank += count;
        }
        auto axes = axes_param(g, n, rank, from_input);
        if (!axes) return Err(axes.error());
        Shape out;
        if (unsq) {
            if (axes->empty()) return Err(node_error(n, "no axes"));
            std::size_t src = 0;
            for (std::size_t k = 0; k < rank; ++k) {
                // Walk the output positions: listed ones become 1 and the rest take the input
                // dimensions in order. Input [3, 4] with axes 0 and 3 gives [1, 3, 4, 1].
                if (std::find(axes->begin(), axes->end(), k) != axes->end()) {
                    out.push_back(SymInt{0, 1});
                } else {
                    out.push_back(x[src++]);
                }
            }
        } else {
            for (std::size_t k = 0; k < x.size(); ++k) {
                const bool listed = std::find(axes->begin(), axes->end(), k) != axes->end();
                if (listed && !(x[k] == SymInt{0, 1})) {
                    return Err(node_error(n, "squeezed axis is not 1"));
                }
                // With no axes given, Squeeze drops every dimension that is exactly 1. A symbolic
                // dimension does not equal 1 and stays.
                if (!(listed || (axes->empty() && x[k] == SymInt{0, 1}))) out.push_back(x[k]);
            }
        }
        return set_out(c, n, 0, c.w(n.in[0]).dtype, out);
    }
    if (op == "Concat") {
        if (n.in.empty()) return Err(node_error(n, "no inputs"));
        for (std::size_t k = 0; k < n.in.size(); ++k) {
            if (auto r = need(k); !r) return r;
        }
        Shape out = *in[0];
        auto ax = norm_axis(n.get_int("axis", 0), out.size());
        if (!ax) return Err(node_error(n, "axis out of range"));
        for (std::size_t k = 1; k < in.size(); ++k) {
            const Shape& s = *in[k];
            if (s.size() != out.size() || c.w(n.in[k]).dtype != c.w(n.in[0]).dtype) {
                return Err(node_error(n, "inputs differ in rank or type"));
            }
            for (std::size_t d = 0; d < s.size(); ++d) {
                if (d == *ax) {
                    // Sizes add up along the concat axis, symbolic parts included, and must be
                    // identical elsewhere. [2, 3] and [2, 5] on axis 1 give [2, 8].
                    out[d] = out[d] + s[d];
                } else if (!(s[d] == out[d])) {
                    return Err(node_error(n, "inputs differ off the concat axis"));
                }
            }
        }
        return set_out(c, n, 0, c.w(n.in[0]).dtype, out);
    }
    if (op == "Slice") {
        if (auto r = need(0); !r) return r;
        auto p = slice_params(g, n, *in[0]);
        if (!p) return Err(p.error());
        Shape out;
        for (const auto& a : *p) out.push_back(a.count);
        return set_out(c, n, 0, c.w(n.in[0]).dtype, out);
    }
    if (op == "Pad") {
        if (auto r = need(0); !r) return r;
        float v = 0;
        const Shape& x = *in[0];
        // The fill value goes to v and is of no use for the shape. The kernel builder reads the
        // parameters again to obtain it.
        auto pads = pad_params(g, n, x.size(), &v);
        if (!pads) return Err(pads.error());
        Shape out = x;
        for (std::size_t k = 0; k < x.size(); ++k) {
            if ((*pads)[k] < 0 || (*pads)[k + x.size()] < 0) {
                return Err(node_error(n, "negative pads are not supported"));
            }
            out[k] = out[k] + SymInt{0, (*pads)[k] + (*pads)[k + x.size()]};
        }
        return set_out(c, n, 0, c.w(n.in[0]).dtype, out);
    }
    if (op == "Split") {
        if (auto r = need(0); !r) return r;
        const Shape& x = *in[0];
        std::size_t axis = 0;
        auto ax = norm_axis(n.get_int("axis", 0), x.size());
        if (!ax) return Err(node_error(n, "axis out of range"));
        auto sizes = split_params(g, n, x[*ax], &axis, x.size());
        if (!sizes) return Err(sizes.error());
        for (std::size_t k = 0; k < n.out.size(); ++k) {
            Shape s = x;
            // Split sizes are plain integers, so the pieces are fixed along the split axis even
            // though other dimensions may be symbolic.
            s[axis] = SymInt{0, (*sizes)[k]};
            set_also(c, n, k, c.w(n.in[0]).dtype, s);
        }
        return {};
    }
    if (op == "ReduceMean") {
        if (auto r = need(0); !r) return r;
        const Shape& x = *in[0];
        auto axes = axes_param(g, n, x.size(), g.opset >= 18);
        if (!axes) return Err(axes.error());
        const bool keep = n.get_int("keepdims", 1) != 0;
        Shape out;
        for (std::size_t k = 0; k < x.size(); ++k) {
            // An empty axes list means reducing over all dimensions. The ReduceMean builder
            // applies the same rule, and the two have to stay in step or the kernel's tables would
            // not fit the output.
            const bool red = axes->empty() || std::find(axes->begin(), axes->end(), k) != axes->end();
            if (!red) {
                out.push_back(x[k]);
            } else if (keep) {
                out.push_back(SymInt{0, 1});
            }
        }
        return set_out(c, n, 0, DType::F32, out);
    }
    if (op == "Gather") {
        if (auto r = need(0); !r) return r;
        if (auto r = need(1); !r) return r;
        const Shape& x = *in[0];
        auto ax = norm_axis(n.get_int("axis", 0), x.size());
        if (!ax) return Err(node_error(n, "axis out of range"));
        if (!c.w(n.in[1]).konst) return Err(node_error(n, "indices must be constant"));
        // An index into a symbolic axis would have no fixed position in a frame, so the gathered
        // axis must have a known length. The other axes may stream.
        if (!x[*ax].fixed()) return Err(node_error(n, "unsupported gather along the streaming axis"));
        // The gathered axis is replaced by the whole shape of the indices. Data [5, 8] on axis 0
        // with indices of shape [2, 3] gives [2, 3, 8], and a scalar index removes the axis.
        Shape out(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(*ax));
        for (auto d : c.w(n.in[1]).konst->shape) out.push_back(SymInt{0, d});
        out.insert(out.end(), x.begin() + static_cast<std::ptrdiff_t>(*ax) + 1, x.end());
        return set_out(c, n, 0, c.w(n.in[0]).dtype, out);
    }
    return Err(node_error(n, "unsupported operator"));
}

// Builds the tensor of a Constant node from whichever attribute form it uses. Singular forms keep
// an empty shape and one element, which is a scalar; the list forms become 1-D. A "value" tensor
// is returned as the shared object the attribute holds, not as a copy.
velmo::Result<ValuePtr, Error> constant_value(const Node& n) {
    auto v = std::make_shared<Value>();
    if (const Attr* a = n.attr("value"); a && a->t) return a->t;
    if (const Attr* a = n.attr("value_float"); a && a->kind == Attr::Float) {
        v->f = {a->f};
    } else if (const Attr* a2 = n.attr("value_floats"); a2 && a2->kind == Attr::Floats) {
        v->f = a2->floats;
        v->shape = {static_cast<std::int64_t>(a2->floats.size())};
    } else if (const Attr* a3 = n.attr("value_int"); a3 && a3->kind == Attr::Int) {
        v->dtype = DType::I64;
        v->i = {SymInt{0, a3->i}};
    } else if (const Attr* a4 = n.attr("value_ints"); a4 && a4->kind == Attr::Ints) {
        v->dtype = DType::I64;
        for (auto x : a4->ints) v->i.push_back(SymInt{0, x});
        v->shape = {static_cast<std::int64_t>(a4->ints.size())};
    } else {
        return Err(node_error(n, "unsupported constant form"));
    }
    return ValuePtr(std::move(v));
}

// Operators worth evaluating ahead of time when their inputs are constant. Others, such as Conv or
// MatMul, keep running as kernels even on constant inputs. A name added here must also be handled
// by evaluate.
bool foldable(const std::string& op) {
    return is_unary(op) || is_binary(op) || op == "Identity" || op == "Cast" || op == "Reshape" ||
           op == "Flatten" || op == "Squeeze" || op == "Unsqueeze" || op == "Concat" ||
           op == "Slice" || op == "Gather" || op == "Transpose" || op == "Dropout";
}

// Bounds what a hostile file can make a plan allocate: a shape (a frame of
// the stream, for one with S) past kMaxElements, or negative. Empty
// dimensions count as one, since the others still set the strides: a tensor
// of no elements may not have dimensions whose strides overflow.
bool too_large(const std::vector<SymInt>& shape) {
    std::int64_t count = 1;
    for (const SymInt& d : shape) {
        // A streaming dimension is measured at S = 1 and counts as at least 1. So S - 3, which is
        // -2 for one frame, is not taken for a negative size, whereas a fixed -2 is refused.
        const std::int64_t v = d.s != 0 ? std::max<std::int64_t>(wrap_add(d.c, d.s), 1) : d.c;
        if (v < 0) return true;
        const std::int64_t extent = std::max<std::int64_t>(v, 1);
        // Dividing before multiplying keeps count itself from overflowing. With count at 2^20 and
        // an extent of 32 the limit is 2^19, so the shape is refused without the product being
        // formed.
        if (count > kMaxElements / extent) return true;
        count *= extent;
    }
    return false;
}

}  // namespace

// Runs in a fixed order: check the inputs, type the stored constants, order the nodes, check that
// operands have a source, then type and fold node by node, and finally check the outputs. On an
// error the graph is left partly typed.
velmo::Result<void, Error> infer_types(Graph& g) {
    Ctx c{g};
    for (int w : g.inputs) {
        Wire& x = c.w(w);
        // Input shapes are supplied by the caller before this stage. Everything downstream is
        // derived from them, so an input without one stops the run.
        if (!x.typed) return Err(Error{"onnx: input '" + x.name + "' has no fact"});
        if (too_large(x.shape)) return Err(Error{"onnx: input '" + x.name + "' is too large"});
    }
    for (Wire& x : g.wires) {
        // Initialisers need their type before the node loop, because any node may read them.
        if (x.konst) {
            x.typed = true;
            x.dtype = x.konst->dtype;
            x.shape = fixed_shape(x.konst->shape);
            if (too_large(x.shape))
                return Err(Error{"onnx: tensor '" + x.name + "' is too large"});
        }
    }
    auto order = g.topo_order();
    if (!order) return Err(order.error());
    std::vector<bool> is_input(g.wires.size(), false);
    for (int w : g.inputs) is_input[static_cast<std::size_t>(w)] = true;
    for (int k : *order) {
        const Node& n = g.nodes[static_cast<std::size_t>(k)];
        for (int w : n.in) {
            if (w < 0) continue;
            const Wire& x = c.w(w);
            // Every operand must be a constant, a graph input or the output of a live node. A
            // producer already marked dead will not run, so a wire that still hangs on it is
            // reported here by name before any shape is derived.
            const bool live_producer = x.producer >= 0 && !g.nodes[static_cast<std::size_t>(x.producer)].dead;
            if (!x.konst && !live_producer && !is_input[static_cast<std::size_t>(w)]) {
                return Err(node_error(n, "input '" + x.name + "' is neither a graph input nor computed"));
            }
        }
    }
    for (int k : *order) {
        Node& n = g.nodes[static_cast<std::size_t>(k)];
        if (n.op == "Constant") {
            auto v = constant_value(n);
            if (!v) return Err(v.error());
            // A Constant whose output is unnamed has no reader, and there is no wire to fill.
            if (n.out.empty() || n.out[0] < 0) continue;
            Wire& o = c.w(n.out[0]);
            o.konst = *v;
            o.typed = true;
            o.dtype = (*v)->dtype;
            o.shape = fixed_shape((*v)->shape);
            if (too_large(o.shape))
                return Err(node_error(n, "tensor '" + o.name + "' is too large"));
            continue;
        }
        if (n.op == "Shape") {
            if (n.in.empty() || n.in[0] < 0 || !c.w(n.in[0]).typed) {
                return Err(node_error(n, "input has no known shape"));
            }
            // The shape itself is the value of this node, so the result is a constant even when
            // the tensor it describes is not. Streaming dimensions go in as symbols, which keeps
            // later shape arithmetic exact.
            const auto& s = c.w(n.in[0]).shape;
            const auto r = static_cast<std::int64_t>(s.size());
            std::int64_t b = n.get_int("start", 0), e = n.get_int("end", r);
            if (b < 0) b += r;
            if (e < 0) e += r;
            // Negative bounds have been counted from the end; clamping then follows ONNX, and
            // holding e at b or above means an inverted range yields an empty list. For rank 3
            // with start -2 and no end, b = 1 and e = 3, so the last two dimensions are returned.
            b = std::clamp<std::int64_t>(b, 0, r);
            e = std::clamp<std::int64_t>(e, b, r);
            auto v = std::make_shared<Value>();
            v->dtype = DType::I64;
            v->i.assign(s.begin() + b, s.begin() + e);
            v->shape = {e - b};
            Wire& o = c.w(n.out.at(0));
            o.konst = v;
            o.typed = true;
            o.dtype = DType::I64;
            o.shape = {SymInt{0, e - b}};
            continue;
        }
        if (n.op == "ConstantOfShape") {
            auto dims = const_ints(g, n.in.empty() ? -1 : n.in[0]);
            if (!dims) return Err(node_error(n, "shape must fold to fixed values"));
            // Has to come before the allocation: it refuses negative dimensions and caps the
            // element count, so the product below can neither overflow nor ask for excessive
            // memory. A dimension of 0 passes and gives an empty tensor.
            if (too_large(fixed_shape(*dims))) return Err(node_error(n, "bad shape"));
            auto v = std::make_shared<Value>();
            std::int64_t count = 1;
            for (auto d : *dims) count *= d;
            v->shape = *dims;
            const Attr* a = n.attr("value");
            // A one-element integer tensor in "value" sets the result to I64. Otherwise the fill
            // is a float, and zero when the attribute is absent, as ONNX specifies.
            if (a && a->t && a->t->dtype == DType::I64 && a->t->i.size() == 1) {
                v->dtype = DType::I64;
                v->i.assign(static_cast<std::size_t>(count), a->t->i[0]);
            } else {
                v->f.assign(static_cast<std::size_t>(count),
                            a && a->t && a->t->f.size() == 1 ? a->t->f[0] : 0.0f);
            }
            Wire& o = c.w(n.out.at(0));
            o.typed = true;
            o.dtype = v->dtype;
            o.shape = fixed_shape(v->shape);
            o.konst = v;
            continue;
        }
        auto r = infer_node(c, n);
        if (!r) return r;
        for (int w : n.out) {
            if (w < 0) continue;
            // Check before folding, since evaluate below would allocate tensors of these shapes.
            if (too_large(c.w(w).shape))
                return Err(node_error(n, "tensor '" + c.w(w).name + "' is too large"));
        }
        // A node without inputs does not count as constant. An omitted optional input does not
        // prevent folding and is handed to evaluate as null.
        bool all_const = !n.in.empty();
        std::vector<ValuePtr> ins;
        for (int w : n.in) {
            if (w >= 0 && !c.w(w).konst) all_const = false;
            ins.push_back(w >= 0 ? c.w(w).konst : nullptr);
        }
        if (all_const && foldable(n.op)) {
            auto outs = evaluate(g, n, ins);
            if (!outs) return Err(outs.error());
            for (std::size_t j = 0; j < n.out.size() && j < outs->size(); ++j) {
                // Setting konst is what lets the next node fold in turn, so a whole chain
                // collapses in a single pass over the topological order. The type and shape were
                // already set by infer_node.
                if (n.out[j] >= 0) c.w(n.out[j]).konst = (*outs)[j];
            }
        }
    }
    for (int w : g.outputs) {
        if (!c.w(w).typed) return Err(Error{"onnx: output '" + c.w(w).name + "' is not computed"});
    }
    return {};
}

}  // namespace onnx_stream::detail
