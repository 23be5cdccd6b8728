// Pulsed stage: rewrite a typed graph over the streaming symbol into one
// that takes `pulse` frames per run. Every wire records its streaming axis
// and its delay in frames; a time convolution keeps (k-1)*dilation frames of
// history, a time pad before it folds into it, a GRU carries its state, and
// branches of different delay meet through a Delay node. What would need
// frames not yet seen (or all of them) is refused, naming the node.
#include <algorithm>

#include "graph.hpp"
#include "ops.hpp"

namespace onnx_stream::detail {

using velmo::Err;

namespace {

Error unsupported(const Node& n, const std::string& why) {
    return node_error(n, "unsupported for streaming: " + why);
}

// The streaming axis of a shape: the one dimension holding the symbol.
velmo::Result<int, Error> axis_of(const Node* n, const Wire& w) {
    int axis = -1;
    for (std::size_t k = 0; k < w.shape.size(); ++k) {
        if (w.shape[k].s == 0) continue;
        if (axis >= 0 || w.shape[k].s != 1) {
            const std::string what = "wire '" + w.name + "' mixes the streaming axis into other dimensions";
            return Err(n ? unsupported(*n, what) : Error{"onnx: " + what});
        }
        axis = static_cast<int>(k);
    }
    return axis;
}

struct Pulser {
    Graph& g;
    std::vector<std::int64_t> pad_before, pad_after;  // pending time pads per wire

    Wire& w(int id) { return g.wires[static_cast<std::size_t>(id)]; }

    // Brings streaming input `slot` of node k to `delay` through a Delay node.
    void delay_input(int k, std::size_t slot, std::int64_t delay) {
        const int src = g.nodes[static_cast<std::size_t>(k)].in[slot];
        const std::int64_t need = delay - w(src).delay;
        if (need <= 0) return;
        Node d;
        d.op = "Delay";
        d.name = g.nodes[static_cast<std::size_t>(k)].name + "/delay" + std::to_string(slot);
        Attr a;
        a.kind = Attr::Int;
        a.i = need;
        d.attrs["_frames"] = a;
        const int out = g.add_wire("");
        Wire& o = w(out);
        o = w(src);
        o.name = d.name;
        o.konst = nullptr;
        o.delay = delay;
        o.producer = static_cast<int>(g.nodes.size());
        pad_before.push_back(0);
        pad_after.push_back(0);
        d.in = {src};
        d.out = {out};
        g.nodes.push_back(std::move(d));
        g.nodes[static_cast<std::size_t>(k)].in[slot] = out;
    }

    velmo::Result<void, Error> node(int k) {
        Node& n = g.nodes[static_cast<std::size_t>(k)];
        const std::string op = n.op;
        std::int64_t delay = 0;
        bool streaming = false;
        for (std::size_t j = 0; j < n.in.size(); ++j) {
            const int id = n.in[j];
            if (id < 0 || w(id).axis < 0) continue;
            if (pad_before[static_cast<std::size_t>(id)] || pad_after[static_cast<std::size_t>(id)]) {
                if (op != "Conv") return Err(unsupported(n, "a time pad must feed a convolution"));
            }
            streaming = true;
            delay = std::max(delay, w(id).delay);
        }
        if (!streaming) {
            for (int o : n.out) {
                if (o < 0) continue;
                auto a = axis_of(&n, w(o));
                if (!a) return Err(a.error());
                if (*a >= 0) return Err(unsupported(n, "streaming output from constant inputs"));
            }
            return {};
        }
        // Inputs that meet must agree on their delay.
        std::size_t streaming_inputs = 0;
        for (std::size_t j = 0; j < n.in.size(); ++j) {
            if (n.in[j] >= 0 && w(n.in[j]).axis >= 0) ++streaming_inputs;
        }
        if (streaming_inputs > 1) {
            for (std::size_t j = 0; j < n.in.size(); ++j) {
                if (n.in[j] >= 0 && w(n.in[j]).axis >= 0) delay_input(k, j, delay);
            }
        }
        Node& m = g.nodes[static_cast<std::size_t>(k)];  // delay_input may grow the vector
        const Wire x = w(m.in[0]);  // a copy: new wires may move the vector
        const int ax = x.axis;
        std::int64_t out_delay = delay;
        if (op == "Conv") {
            if (ax < 2) return Err(unsupported(m, "convolution over batch or channels of the streaming axis"));
            const std::size_t sp = x.shape.size() - 2;
            const auto s = static_cast<std::size_t>(ax - 2);
            auto strides = m.get_ints("strides"), dil = m.get_ints("dilations"), pads = m.get_ints("pads");
            strides.resize(sp, 1);
            dil.resize(sp, 1);
            pads.resize(2 * sp, 0);
            if (strides[s] != 1) return Err(unsupported(m, "stride along the streaming axis"));
            const Wire& wt = w(m.in[1]);
            const std::int64_t kt = wt.shape[static_cast<std::size_t>(ax)].c;
            const std::int64_t hist = dil[s] * (kt - 1);
            const std::int64_t before = pads[s] + pad_before[static_cast<std::size_t>(m.in[0])];
            if (before > hist) return Err(unsupported(m, "time padding longer than the kernel"));
            out_delay = delay + (hist - before);
            pads[s] = 0;
            pads[s + sp] = 0;
            Attr pa;
            pa.kind = Attr::Ints;
            pa.ints = pads;
            m.attrs["pads"] = pa;
            Attr a;
            a.kind = Attr::Int;
            a.i = static_cast<std::int64_t>(s);
            m.attrs["_stream_axis"] = a;
            a.i = hist;
            m.attrs["_history"] = a;
        } else if (op == "Pad") {
            float v = 0;
            auto pads = pad_params(g, m, x.shape.size(), &v);
            if (!pads) return Err(pads.error());
            const auto a = static_cast<std::size_t>(ax);
            const std::int64_t b = (*pads)[a], e = (*pads)[a + x.shape.size()];
            if (b || e) {
                if (v != 0.0f) return Err(unsupported(m, "non-zero time padding"));
                // Keep the other axes' pads; the time part moves to the convolution.
                auto nv = std::make_shared<Value>();
                nv->dtype = DType::I64;
                nv->shape = {static_cast<std::int64_t>(pads->size())};
                for (std::size_t q = 0; q < pads->size(); ++q) {
                    nv->i.push_back(SymInt{0, q == a || q == a + x.shape.size() ? 0 : (*pads)[q]});
                }
                if (g.opset < 11) {
                    Attr pa;
                    pa.kind = Attr::Ints;
                    for (auto& q : nv->i) pa.ints.push_back(q.c);
                    m.attrs["pads"] = pa;
                } else {
                    // A fresh unnamed wire: a name could collide with one in the file.
                    const int cw = g.add_wire("");
                    w(cw).name = m.name + "/pads";
                    pad_before.push_back(0);
                    pad_after.push_back(0);
                    Wire& c = w(cw);
                    c.konst = nv;
                    c.typed = true;
                    c.dtype = DType::I64;
                    c.shape = {SymInt{0, nv->shape[0]}};
                    g.nodes[static_cast<std::size_t>(k)].in[1] = cw;
                }
                Node& mm = g.nodes[static_cast<std::size_t>(k)];
                const int o = mm.out[0];
                w(o).shape[a] = x.shape[a];
                pad_before[static_cast<std::size_t>(o)] = b;
                pad_after[static_cast<std::size_t>(o)] = e;
            }
        } else if (op == "ConvTranspose") {
            if (ax < 2) return Err(unsupported(m, "transposed convolution over the streaming channels"));
            const std::size_t sp = x.shape.size() - 2;
            const auto s = static_cast<std::size_t>(ax - 2);
            auto strides = m.get_ints("strides"), pads = m.get_ints("pads");
            strides.resize(sp, 1);
            pads.resize(2 * sp, 0);
            const std::int64_t kt = w(m.in[1]).shape[static_cast<std::size_t>(ax)].c;
            if (kt != 1 || strides[s] != 1 || pads[s] != 0 || pads[s + sp] != 0) {
                return Err(unsupported(m, "transposed convolution along the streaming axis"));
            }
        } else if (op == "GRU") {
            if (ax != 0) return Err(unsupported(m, "GRU whose sequence axis is not the streaming axis"));
            if (m.out.size() > 1 && m.out[1] >= 0) {
                auto uses = g.use_counts();
                if (uses[static_cast<std::size_t>(m.out[1])] > 0) {
                    return Err(unsupported(m, "the final hidden state of a streamed GRU"));
                }
            }
            for (std::size_t j = 1; j < m.in.size(); ++j) {
                if (m.in[j] >= 0 && w(m.in[j]).axis >= 0) {
                    return Err(unsupported(m, "streaming weights or initial state"));
                }
            }
        } else if (op == "MatMul" || op == "Gemm") {
            if (m.in.size() > 1 && m.in[1] >= 0 && w(m.in[1]).axis >= 0) {
                return Err(unsupported(m, "streaming right-hand operand"));
            }
            const int last = static_cast<int>(x.shape.size()) - 1;
            const bool ta = op == "Gemm" && m.get_int("transA", 0) != 0;
            if ((!ta && ax == last) || (ta && ax == 0)) {
                return Err(unsupported(m, "product summing over the streaming axis"));
            }
        } else if (op == "Einsum") {
            auto e = parse_einsum(m);
            if (!e) return Err(e.error());
            for (std::size_t j = 0; j < 2; ++j) {
                const Wire& in = w(m.in[j]);
                if (in.axis < 0) continue;
                const char c = (j == 0 ? e->a : e->b)[static_cast<std::size_t>(in.axis)];
                if (e->out.find(c) == std::string::npos) {
                    return Err(unsupported(m, "einsum summing over the streaming axis"));
                }
            }
        } else if (op == "Reshape" || op == "Flatten") {
            const Wire& o = w(m.out[0]);
            auto oa = axis_of(&m, o);
            if (!oa) return Err(oa.error());
            auto before_in = product(x.shape, 0, static_cast<std::size_t>(ax));
            auto before_out = product(o.shape, 0, static_cast<std::size_t>(std::max(*oa, 0)));
            if (*oa < 0 || !before_in || !before_out || !(*before_in == *before_out)) {
                return Err(unsupported(m, "reshape that moves data across the streaming axis"));
            }
        } else if (op == "Slice") {
            auto p = slice_params(g, m, x.shape);
            if (!p) return Err(p.error());
            if ((*p)[static_cast<std::size_t>(ax)].start != 0) {
                return Err(unsupported(m, "slice that drops frames"));
            }
        } else if (op == "ReduceMean") {
            auto axes = axes_param(g, m, x.shape.size(), g.opset >= 18);
            if (!axes) return Err(axes.error());
            if (axes->empty() || std::find(axes->begin(), axes->end(), static_cast<std::size_t>(ax)) != axes->end()) {
                return Err(unsupported(m, "reduction over the streaming axis"));
            }
        } else if (op == "Concat") {
            auto a = norm_axis(m.get_int("axis", 0), x.shape.size());
            if (a && static_cast<int>(*a) == ax) return Err(unsupported(m, "concatenation along the streaming axis"));
        } else if (op == "Gather" || op == "Split") {
            // Both refuse the streaming axis during typing already.
        } else if (!(is_unary(op) || is_binary(op) || op == "Identity" || op == "Dropout" ||
                     op == "Cast" || op == "Transpose" || op == "Squeeze" ||
                     op == "Unsqueeze" || op == "BatchNormalization")) {
            return Err(unsupported(m, "operator has no streaming form"));
        }
        for (int o : g.nodes[static_cast<std::size_t>(k)].out) {
            if (o < 0) continue;
            auto a = axis_of(&g.nodes[static_cast<std::size_t>(k)], w(o));
            if (!a) return Err(a.error());
            w(o).axis = *a;
            w(o).delay = *a >= 0 ? out_delay : 0;
        }
        return {};
    }
};

}  // namespace

velmo::Result<void, Error> pulsify(Graph& g, std::int64_t pulse) {
    if (pulse != 1) return Err(Error{"onnx: only a pulse of 1 frame is supported"});
    if (g.symbol.empty()) return Err(Error{"onnx: no streaming symbol declared"});
    Pulser p{g, std::vector<std::int64_t>(g.wires.size(), 0), std::vector<std::int64_t>(g.wires.size(), 0)};
    for (int id : g.inputs) {
        auto a = axis_of(nullptr, p.w(id));
        if (!a) return Err(a.error());
        p.w(id).axis = *a;
        p.w(id).delay = 0;
    }
    auto order = g.topo_order();
    if (!order) return Err(order.error());
    for (int k : *order) {
        auto r = p.node(k);
        if (!r) return r;
    }
    for (int o : g.outputs) {
        if (p.pad_before[static_cast<std::size_t>(o)] || p.pad_after[static_cast<std::size_t>(o)]) {
            return Err(Error{"onnx: unsupported for streaming: output '" + p.w(o).name + "' is time-padded"});
        }
    }
    // Fix every shape at the pulse.
    for (Wire& w : g.wires) {
        for (std::size_t k = 0; k < w.shape.size(); ++k) {
            if (w.shape[k].s != 0) w.shape[k] = SymInt{0, pulse};
        }
    }
    g.pulse = pulse;
    return {};
}

}  // namespace onnx_stream::detail
