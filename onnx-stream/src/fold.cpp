// Constant folding: evaluates one node whose inputs are all known, for the
// data-movement and elementwise operators (on f32 and on integer sizes).
#include <cmath>

#include "graph.hpp"
#include "ops.hpp"
#include "strided.hpp"

namespace onnx_stream::detail {

using velmo::Err;
using Dims = std::vector<std::int64_t>;

namespace {

// Keeps only the constant part, so callers must first rule out streaming sizes: S+3 would come out
// as 3.
Dims fixed_dims(const std::vector<SymInt>& s) {
    Dims d;
    for (auto x : s) d.push_back(x.c);
    return d;
}




// Maps an element type to the Value member that stores it, so one template serves f32 and integer
// tensors. Only the two specializations below are defined.
template <class T>
std::vector<T>& data(Value& v);
template <>
std::vector<float>& data<float>(Value& v) { return v.f; }
template <>
std::vector<SymInt>& data<SymInt>(Value& v) { return v.i; }
template <class T>
const std::vector<T>& cdata(const Value& v) { return data<T>(const_cast<Value&>(v)); }

// Fills a dense result by reading the input through strides and a base offset. There is one stride
// per output dimension, counted in input elements: transposing a 2x3 tensor with strides {3,1}
// gives dims {3,2} and strides {1,3}, so output 1 reads input element 3.
template <class T>
velmo::Result<ValuePtr, Error> gather_view(const Value& in, const Dims& out_dims,
                                           const std::vector<std::int64_t>& strides,
                                           std::int64_t base) {
    auto v = std::make_shared<Value>();
    v->dtype = in.dtype;
    v->shape = out_dims;
    auto& dst = data<T>(*v);
    const auto& src = cdata<T>(in);
    dst.resize(static_cast<std::size_t>(numel(out_dims)));
    walk(out_dims, strides, base, [&](std::int64_t o, std::int64_t i) {
        dst[static_cast<std::size_t>(o)] = src[static_cast<std::size_t>(i)];
    });
    return ValuePtr(v);
}

// An empty result means the operation can't be expressed on these sizes; eval_typed turns it into
// an error on the node.
std::optional<SymInt> int_binary(const std::string& op, SymInt a, SymInt b) {
    if (op == "Add") return a + b;
    if (op == "Sub") return a - b;
    if (op == "Mul") return mul(a, b);
    if (op == "Div") {
        // Two fixed sizes divide as C++ integers, truncating toward zero: 7/2 gives 3 and -7/2
        // gives -3. Other cases are left to exact_div.
        if (a.fixed() && b.fixed() && can_divide(a.c, b.c)) return SymInt{0, a.c / b.c};
        return exact_div(a, b);
    }
    return std::nullopt;
}

float f_binary(const std::string& op, float a, float b) {
    if (op == "Add") return a + b;
    if (op == "Sub") return a - b;
    if (op == "Mul") return a * b;
    if (op == "Div") return a / b;
    // Whatever is not one of the four above is computed as a power, so a further operator accepted
    // by is_binary needs its own branch here.
    return std::pow(a, b);
}

// T must match the dtype of ins[0], which evaluate ensures. The output wire's shape must already
// be inferred, since it sets the result's dimensions.
template <class T>
velmo::Result<std::vector<ValuePtr>, Error> eval_typed(const Graph& g, const Node& n,
                                                       const std::vector<ValuePtr>& ins) {
    const Value& x = *ins[0];
    const Wire& o0 = g.wires[static_cast<std::size_t>(n.out.at(0))];
    // Only the sizes must be fixed; elements may still hold the streaming symbol, as in a shape
    // vector {1, S}, whose own size is 2.
    for (const auto& d : o0.shape) {
        if (!d.fixed()) return Err(node_error(n, "constant of streaming size"));
    }
    const Dims out_dims = fixed_dims(o0.shape);
    const Dims in_dims = x.shape;
    const auto in_strides = strides_of(in_dims);
    const std::string& op = n.op;
    // These leave the element order alone, so copying the value and replacing its shape is enough.
    if (op == "Identity" || op == "Dropout" || op == "Reshape" || op == "Flatten" ||
        op == "Squeeze" || op == "Unsqueeze") {
        auto v = std::make_shared<Value>(x);
        v->shape = out_dims;
        return std::vector<ValuePtr>{v};
    }
    if (op == "Transpose") {
        auto perm = n.get_ints("perm");
        if (perm.empty()) {
            for (std::size_t k = in_dims.size(); k-- > 0;) perm.push_back(static_cast<std::int64_t>(k));
        }
        std::vector<std::int64_t> st;
        for (auto p : perm) st.push_back(in_strides[static_cast<std::size_t>(p)]);
        auto r = gather_view<T>(x, out_dims, st, 0);
        if (!r) return Err(r.error());
        return std::vector<ValuePtr>{*r};
    }
    if (op == "Slice") {
        std::vector<SymInt> sym_in;
        for (auto d : in_dims) sym_in.push_back(SymInt{0, d});
        auto p = slice_params(g, n, sym_in);
        if (!p) return Err(p.error());
        // The start offsets add up to one base, and each step scales its stride. For 5 elements
        // with start 4, step -2 and 3 outputs, base is 4 and the stride -2, so elements 4, 2 and 0
        // are read.
        std::int64_t base = 0;
        std::vector<std::int64_t> st;
        for (std::size_t k = 0; k < in_dims.size(); ++k) {
            base += (*p)[k].start * in_strides[k];
            st.push_back((*p)[k].step * in_strides[k]);
        }
        // An empty slice reads nothing, and its start may lie past the data, so the offset is
        // dropped.
        if (numel(out_dims) == 0) base = 0;
        auto r = gather_view<T>(x, out_dims, st, base);
        if (!r) return Err(r.error());
        return std::vector<ValuePtr>{*r};
    }
    if (op == "Gather") {
        auto ax = norm_axis(n.get_int("axis", 0), in_dims.size());
        const Value& idx = *ins[1];
        if (!ax || idx.dtype != DType::I64) return Err(node_error(n, "bad gather"));
        // The input is seen as outer x dim x inner. For shape {2,3,4} and axis 1 that is 2, 3 and
        // 4; index -1 becomes j=2, and outer block 1 copies elements (1*3+2)*4 = 20 to 23.
        const std::int64_t outer = numel(Dims(in_dims.begin(), in_dims.begin() + static_cast<std::ptrdiff_t>(*ax)));
        const std::int64_t inner = numel(Dims(in_dims.begin() + static_cast<std::ptrdiff_t>(*ax) + 1, in_dims.end()));
        const std::int64_t dim = in_dims[*ax];
        auto v = std::make_shared<Value>();
        v->dtype = x.dtype;
        v->shape = out_dims;
        auto& dst = data<T>(*v);
        const auto& src = cdata<T>(x);
        for (std::int64_t o = 0; o < outer; ++o) {
            for (const SymInt& id : idx.i) {
                std::int64_t j = id.c;
                if (!id.fixed() || j < -dim || j >= dim) return Err(node_error(n, "index out of range"));
                if (j < 0) j += dim;
                for (std::int64_t q = 0; q < inner; ++q) {
                    dst.push_back(src[static_cast<std::size_t>((o * dim + j) * inner + q)]);
                }
            }
        }
        return std::vector<ValuePtr>{v};
    }
    if (op == "Concat") {
        auto ax = norm_axis(n.get_int("axis", 0), out_dims.size());
        if (!ax) return Err(node_error(n, "bad axis"));
        // Each input adds one contiguous run per outer step. Joining {2,3} and {2,1} on axis 1
        // gives outer 2 and chunks of 3 and 1, so an output row is three elements from the first,
        // then one from the second.
        const std::int64_t outer = numel(Dims(out_dims.begin(), out_dims.begin() + static_cast<std::ptrdiff_t>(*ax)));
        auto v = std::make_shared<Value>();
        v->dtype = x.dtype;
        v->shape = out_dims;
        auto& dst = data<T>(*v);
        for (std::int64_t o = 0; o < outer; ++o) {
            for (const auto& in : ins) {
                const auto& src = cdata<T>(*in);
                const std::int64_t chunk = outer ? static_cast<std::int64_t>(src.size()) / outer : 0;
                dst.insert(dst.end(), src.begin() + o * chunk, src.begin() + (o + 1) * chunk);
            }
        }
        return std::vector<ValuePtr>{v};
    }
    if (is_binary(op)) {
        const Value& y = *ins[1];
        // Broadcast strides: dims are aligned at the right, and missing or size-1 dims get stride
        // 0 so their element repeats. For output {2,3}, an operand {3} gets {0,1} and {2,1} gets
        // {1,0}.
        auto bstr = [&](const Dims& d) {
            auto s = strides_of(d);
            std::vector<std::int64_t> r(out_dims.size(), 0);
            for (std::size_t k = 0; k < d.size(); ++k) {
                r[out_dims.size() - d.size() + k] = d[k] == 1 ? 0 : s[k];
            }
            return r;
        };
        const auto sa = bstr(x.shape), sb = bstr(y.shape);
        // walk follows one set of strides, so y's offsets are recorded per output position first
        // and looked up while walking x.
        std::vector<std::int64_t> offb(static_cast<std::size_t>(numel(out_dims)));
        walk(out_dims, sb, 0, [&](std::int64_t o, std::int64_t i) { offb[static_cast<std::size_t>(o)] = i; });
        auto v = std::make_shared<Value>();
        v->dtype = x.dtype;
        v->shape = out_dims;
        auto& dst = data<T>(*v);
        dst.resize(offb.size());
        bool ok = true;
        walk(out_dims, sa, 0, [&](std::int64_t o, std::int64_t i) {
            const auto a = cdata<T>(x)[static_cast<std::size_t>(i)];
            const auto b = cdata<T>(y)[static_cast<std::size_t>(offb[static_cast<std::size_t>(o)])];
            if constexpr (std::is_same_v<T, float>) {
                dst[static_cast<std::size_t>(o)] = f_binary(op, a, b);
            } else {
                auto r = int_binary(op, a, b);
                if (!r) {
                    ok = false;
                } else {
                    dst[static_cast<std::size_t>(o)] = *r;
                }
            }
        });
        if (!ok) return Err(node_error(n, "integer arithmetic on the streaming symbol is not supported"));
        return std::vector<ValuePtr>{v};
    }
    if constexpr (std::is_same_v<T, float>) {
        if (is_unary(op)) {
            const int kind = unary_kind(op);
            const float alpha = n.get_float("alpha", 0.01f);
            auto v = std::make_shared<Value>(x);
            for (float& f : v->f) f = unary_apply(kind, f, alpha);
            return std::vector<ValuePtr>{v};
        }
    }
    return Err(node_error(n, "cannot fold"));
}

}  // namespace

// Dispatches on the first input's dtype. Cast is handled here because eval_typed uses one element
// type for both input and output.
velmo::Result<std::vector<ValuePtr>, Error> evaluate(const Graph& g, const Node& n,
                                                     const std::vector<ValuePtr>& inputs) {
    if (inputs.empty() || !inputs[0]) return Err(node_error(n, "nothing to fold"));
    if (n.op == "Cast") {
        const Wire& o = g.wires[static_cast<std::size_t>(n.out.at(0))];
        auto v = std::make_shared<Value>();
        v->shape = inputs[0]->shape;
        v->dtype = o.dtype;
        if (o.dtype == inputs[0]->dtype) {
            *v = *inputs[0];
        } else if (o.dtype == DType::F32) {
            for (auto x : inputs[0]->i) {
                if (!x.fixed()) return Err(node_error(n, "cast of a streaming size to f32"));
                v->f.push_back(static_cast<float>(x.c));
            }
        } else {
            for (float x : inputs[0]->f) {
                // The bound stays below 2^63, about 9.22e18, so the conversion can't overflow;
                // fractions truncate toward zero, 2.9 to 2.
                if (!std::isfinite(x) || std::fabs(x) > 9.0e18f) return Err(node_error(n, "bad cast"));
                v->i.push_back(SymInt{0, static_cast<std::int64_t>(x)});
            }
        }
        return std::vector<ValuePtr>{v};
    }
    // The operands are all read as the first one's type, and another dtype would keep its elements
    // in the other vector. Gather is left out because its indices are integers whatever the data
    // is.
    if (n.op == "Concat" || is_binary(n.op)) {
        for (const auto& in : inputs) {
            if (!in || in->dtype != inputs[0]->dtype) return Err(node_error(n, "mixed element types"));
        }
    }
    if (inputs[0]->dtype == DType::F32) return eval_typed<float>(g, n, inputs);
    return eval_typed<SymInt>(g, n, inputs);
}

}  // namespace onnx_stream::detail
