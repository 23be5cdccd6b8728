// Pulsed stage: rewrite a typed graph over the streaming symbol into one
// that takes `pulse` frames per run. Every wire records its streaming axis
// and its delay in frames; a time convolution keeps (k-1)*dilation frames of
// history, a time pad before it folds into it, a GRU carries its state, and
// branches of different delay meet through a Delay node. What would need
// frames not yet seen (or all of them) is refused, naming the node.
#include <algorithm>
#include <map>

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

    velmo::Result<void, Error> node(int k);
};

// How one operator streams. `Stream::First`: only the first input may carry
// the stream (the others are weights, bounds or shapes, read once);
// `Stream::Any`: every input may. `pulse` gets the node after its streaming
// inputs were aligned, the streaming axis `ax` of its first streaming input
// and their common delay, and returns the output delay; null means the
// operator works frame by frame and passes the delay through.
enum class Stream { First, Any };
using OpPulse = velmo::Result<std::int64_t, Error> (*)(Pulser& p, int k, int ax, std::int64_t delay);
struct OpRule {
    Stream inputs;
    OpPulse pulse;
};

Node& node_at(Pulser& p, int k) { return p.g.nodes[static_cast<std::size_t>(k)]; }

velmo::Result<std::int64_t, Error> pulse_conv(Pulser& p, int k, int ax, std::int64_t delay) {
    Node& m = node_at(p, k);
    const Wire& x = p.w(m.in[0]);
    if (ax < 2) return Err(unsupported(m, "convolution over batch or channels of the streaming axis"));
    const std::size_t sp = x.shape.size() - 2;
    const auto s = static_cast<std::size_t>(ax - 2);
    auto strides = m.get_ints("strides"), dil = m.get_ints("dilations"), pads = m.get_ints("pads");
    strides.resize(sp, 1);
    dil.resize(sp, 1);
    pads.resize(2 * sp, 0);
    if (strides[s] != 1) return Err(unsupported(m, "stride along the streaming axis"));
    const std::int64_t kt = p.w(m.in[1]).shape[static_cast<std::size_t>(ax)].c;
    const std::int64_t hist = dil[s] * (kt - 1);
    const std::int64_t before = pads[s] + p.pad_before[static_cast<std::size_t>(m.in[0])];
    if (before > hist) return Err(unsupported(m, "time padding longer than the kernel"));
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
    return delay + (hist - before);
}

velmo::Result<std::int64_t, Error> pulse_pad(Pulser& p, int k, int ax, std::int64_t delay) {
    Graph& g = p.g;
    const Wire x = p.w(node_at(p, k).in[0]);  // a copy: new wires may move the vector
    float v = 0;
    auto pads = pad_params(g, node_at(p, k), x.shape.size(), &v);
    if (!pads) return Err(pads.error());
    const auto a = static_cast<std::size_t>(ax);
    const std::int64_t b = (*pads)[a], e = (*pads)[a + x.shape.size()];
    if (!b && !e) return delay;
    if (v != 0.0f) return Err(unsupported(node_at(p, k), "non-zero time padding"));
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
        node_at(p, k).attrs["pads"] = pa;
    } else {
        // A fresh unnamed wire: a name could collide with one in the file.
        const int cw = g.add_wire("");
        p.w(cw).name = node_at(p, k).name + "/pads";
        p.pad_before.push_back(0);
        p.pad_after.push_back(0);
        Wire& c = p.w(cw);
        c.konst = nv;
        c.typed = true;
        c.dtype = DType::I64;
        c.shape = {SymInt{0, nv->shape[0]}};
        node_at(p, k).in[1] = cw;
    }
    const int o = node_at(p, k).out[0];
    p.w(o).shape[a] = x.shape[a];
    p.pad_before[static_cast<std::size_t>(o)] = b;
    p.pad_after[static_cast<std::size_t>(o)] = e;
    return delay;
}

velmo::Result<std::int64_t, Error> pulse_conv_transpose(Pulser& p, int k, int ax, std::int64_t delay) {
    const Node& m = node_at(p, k);
    if (ax < 2) return Err(unsupported(m, "transposed convolution over the streaming channels"));
    const std::size_t sp = p.w(m.in[0]).shape.size() - 2;
    const auto s = static_cast<std::size_t>(ax - 2);
    auto strides = m.get_ints("strides"), pads = m.get_ints("pads");
    strides.resize(sp, 1);
    pads.resize(2 * sp, 0);
    const std::int64_t kt = p.w(m.in[1]).shape[static_cast<std::size_t>(ax)].c;
    if (kt != 1 || strides[s] != 1 || pads[s] != 0 || pads[s + sp] != 0) {
        return Err(unsupported(m, "transposed convolution along the streaming axis"));
    }
    return delay;
}

velmo::Result<std::int64_t, Error> pulse_gru(Pulser& p, int k, int ax, std::int64_t delay) {
    const Node& m = node_at(p, k);
    if (ax != 0) return Err(unsupported(m, "GRU whose sequence axis is not the streaming axis"));
    if (m.out.size() > 1 && m.out[1] >= 0) {
        auto uses = p.g.use_counts();
        if (uses[static_cast<std::size_t>(m.out[1])] > 0) {
            return Err(unsupported(m, "the final hidden state of a streamed GRU"));
        }
    }
    return delay;
}

velmo::Result<std::int64_t, Error> pulse_product(Pulser& p, int k, int ax, std::int64_t delay) {
    const Node& m = node_at(p, k);
    const int last = static_cast<int>(p.w(m.in[0]).shape.size()) - 1;
    const bool ta = m.op == "Gemm" && m.get_int("transA", 0) != 0;
    if ((!ta && ax == last) || (ta && ax == 0)) {
        return Err(unsupported(m, "product summing over the streaming axis"));
    }
    return delay;
}

velmo::Result<std::int64_t, Error> pulse_einsum(Pulser& p, int k, int, std::int64_t delay) {
    const Node& m = node_at(p, k);
    auto e = parse_einsum(m);
    if (!e) return Err(e.error());
    for (std::size_t j = 0; j < 2 && j < m.in.size(); ++j) {
        if (m.in[j] < 0) continue;
        const Wire& in = p.w(m.in[j]);
        if (in.axis < 0) continue;
        const std::string& labels = j == 0 ? e->a : e->b;
        const auto a = static_cast<std::size_t>(in.axis);
        if (a >= labels.size() || e->out.find(labels[a]) == std::string::npos) {
            return Err(unsupported(m, "einsum summing over the streaming axis"));
        }
    }
    return delay;
}

velmo::Result<std::int64_t, Error> pulse_reshape(Pulser& p, int k, int ax, std::int64_t delay) {
    const Node& m = node_at(p, k);
    const Wire& x = p.w(m.in[0]);
    const Wire& o = p.w(m.out[0]);
    auto oa = axis_of(&m, o);
    if (!oa) return Err(oa.error());
    auto before_in = product(x.shape, 0, static_cast<std::size_t>(ax));
    auto before_out = product(o.shape, 0, static_cast<std::size_t>(std::max(*oa, 0)));
    if (*oa < 0 || !before_in || !before_out || !(*before_in == *before_out)) {
        return Err(unsupported(m, "reshape that moves data across the streaming axis"));
    }
    return delay;
}

velmo::Result<std::int64_t, Error> pulse_slice(Pulser& p, int k, int ax, std::int64_t delay) {
    const Node& m = node_at(p, k);
    auto sl = slice_params(p.g, m, p.w(m.in[0]).shape);
    if (!sl) return Err(sl.error());
    if ((*sl)[static_cast<std::size_t>(ax)].start != 0) {
        return Err(unsupported(m, "slice that drops frames"));
    }
    return delay;
}

velmo::Result<std::int64_t, Error> pulse_reduce_mean(Pulser& p, int k, int ax, std::int64_t delay) {
    const Node& m = node_at(p, k);
    auto axes = axes_param(p.g, m, p.w(m.in[0]).shape.size(), p.g.opset >= 18);
    if (!axes) return Err(axes.error());
    if (axes->empty() || std::find(axes->begin(), axes->end(), static_cast<std::size_t>(ax)) != axes->end()) {
        return Err(unsupported(m, "reduction over the streaming axis"));
    }
    return delay;
}

velmo::Result<std::int64_t, Error> pulse_concat(Pulser& p, int k, int, std::int64_t delay) {
    const Node& m = node_at(p, k);
    // Any operand may stream; none may be joined along its streaming axis.
    for (int id : m.in) {
        if (id < 0 || p.w(id).axis < 0) continue;
        auto a = norm_axis(m.get_int("axis", 0), p.w(id).shape.size());
        if (a && static_cast<int>(*a) == p.w(id).axis) {
            return Err(unsupported(m, "concatenation along the streaming axis"));
        }
    }
    return delay;
}

const OpRule* rule_of(const std::string& op) {
    static const std::map<std::string, OpRule, std::less<>> rules = {
        {"Conv", {Stream::First, pulse_conv}},
        {"Pad", {Stream::First, pulse_pad}},
        {"ConvTranspose", {Stream::First, pulse_conv_transpose}},
        {"GRU", {Stream::First, pulse_gru}},
        {"MatMul", {Stream::First, pulse_product}},
        {"Gemm", {Stream::First, pulse_product}},
        {"Einsum", {Stream::Any, pulse_einsum}},
        {"Reshape", {Stream::First, pulse_reshape}},
        {"Flatten", {Stream::First, pulse_reshape}},
        {"Slice", {Stream::First, pulse_slice}},
        {"ReduceMean", {Stream::First, pulse_reduce_mean}},
        {"Concat", {Stream::Any, pulse_concat}},
        // Both refuse the streaming axis during typing already.
        {"Gather", {Stream::First, nullptr}},
        {"Split", {Stream::First, nullptr}},
        {"Identity", {Stream::First, nullptr}},
        {"Dropout", {Stream::First, nullptr}},
        {"Cast", {Stream::First, nullptr}},
        {"Transpose", {Stream::First, nullptr}},
        {"Squeeze", {Stream::First, nullptr}},
        {"Unsqueeze", {Stream::First, nullptr}},
        {"BatchNormalization", {Stream::First, nullptr}},
    };
    static const OpRule unary{Stream::First, nullptr}, binary{Stream::Any, nullptr};
    if (auto it = rules.find(op); it != rules.end()) return &it->second;
    if (is_unary(op)) return &unary;
    if (is_binary(op)) return &binary;
    return nullptr;
}

velmo::Result<void, Error> Pulser::node(int k) {
    Node& n = g.nodes[static_cast<std::size_t>(k)];
    std::int64_t delay = 0;
    std::size_t streaming_inputs = 0;
    int ax = -1;  // of the first streaming input
    for (std::size_t j = 0; j < n.in.size(); ++j) {
        const int id = n.in[j];
        if (id < 0 || w(id).axis < 0) continue;
        if (pad_before[static_cast<std::size_t>(id)] || pad_after[static_cast<std::size_t>(id)]) {
            if (n.op != "Conv") return Err(unsupported(n, "a time pad must feed a convolution"));
        }
        if (ax < 0) ax = w(id).axis;
        ++streaming_inputs;
        delay = std::max(delay, w(id).delay);
    }
    if (!streaming_inputs) {
        for (int o : n.out) {
            if (o < 0) continue;
            auto a = axis_of(&n, w(o));
            if (!a) return Err(a.error());
            if (*a >= 0) return Err(unsupported(n, "streaming output from constant inputs"));
        }
        return {};
    }
    const OpRule* rule = rule_of(n.op);
    if (!rule) return Err(unsupported(n, "operator has no streaming form"));
    if (rule->inputs == Stream::First) {
        // Weights, bounds and shapes are read once; a stream there has no
        // per-frame meaning, and the operator's own check below reads the
        // streaming axis of its first input.
        for (std::size_t j = 0; j < n.in.size(); ++j) {
            const int id = n.in[j];
            if (id >= 0 && w(id).axis >= 0 && j != 0) {
                return Err(unsupported(n, "input " + std::to_string(j) + " streams; only the first may"));
            }
        }
    }
    // Inputs that meet must agree on their delay.
    if (streaming_inputs > 1) {
        for (std::size_t j = 0; j < n.in.size(); ++j) {
            const int id = g.nodes[static_cast<std::size_t>(k)].in[j];
            if (id >= 0 && w(id).axis >= 0) delay_input(k, j, delay);
        }
    }
    std::int64_t out_delay = delay;
    if (rule->pulse) {
        auto d = rule->pulse(*this, k, ax, delay);
        if (!d) return Err(d.error());
        out_delay = *d;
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
