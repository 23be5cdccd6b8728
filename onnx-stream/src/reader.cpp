// Loaded stage: ONNX ModelProto from bytes. A protobuf wire decoder of our
// own, every length and count checked against the bytes that remain, so a
// truncated or hostile file fails with an error and never reads out of
// bounds or allocates more than the file could describe.
#include <cstring>
#include <limits>

#include "graph.hpp"

namespace onnx_stream::detail {
namespace {

using velmo::Err;

Error fail(const std::string& what) { return Error{"onnx: " + what}; }

// A cursor over bytes it does not own, which must outlive it. Each read checks what is left before
// it advances, so `p_` never passes `end_`. A failed read may already have moved the cursor, so
// callers give up on the message instead of retrying.
class Reader {
public:
    Reader(const std::uint8_t* p, std::size_t n) : p_(p), end_(p + n) {}
    bool done() const { return p_ >= end_; }
    std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }

    // Seven bits per byte, lowest group first, with the top bit meaning more follow: 0xAC 0x02
    // gives 44 + (2 << 7) = 300. The loop allows ten bytes; if the tenth still asks for more, the
    // read fails.
    bool varint(std::uint64_t& v) {
        v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (p_ >= end_) return false;
            std::uint8_t b = *p_++;
            v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
            if (!(b & 0x80)) return true;
        }
        return false;
    }
    bool fixed32(std::uint32_t& v) {
        if (left() < 4) return false;
        // memcpy because the position need not be aligned for a 32-bit load.
        std::memcpy(&v, p_, 4);
        p_ += 4;
        return true;
    }
    bool skip(std::size_t n) {
        if (left() < n) return false;
        p_ += n;
        return true;
    }
    // Splits off a length-prefixed part as a reader of its own and moves past it. A nested message
    // therefore cannot read into its parent's remaining bytes.
    bool bytes(Reader& sub) {
        std::uint64_t n = 0;
        // The length is compared at 64 bits, before it is narrowed to size_t.
        if (!varint(n) || n > left()) return false;
        sub = Reader(p_, static_cast<std::size_t>(n));
        p_ += n;
        return true;
    }
    // Copies the text, so the result does not depend on the input buffer.
    bool string(std::string& s) {
        Reader sub(nullptr, 0);
        if (!bytes(sub)) return false;
        s.assign(reinterpret_cast<const char*>(sub.p_), sub.left());
        return true;
    }
    // Reads a field key; wire type in `type`.
    bool key(std::uint32_t& field, std::uint32_t& type) {
        // The low three bits are the wire type and the rest is the field number: 0x3A is field 7,
        // type 2.
        std::uint64_t k = 0;
        if (!varint(k)) return false;
        field = static_cast<std::uint32_t>(k >> 3);
        type = static_cast<std::uint32_t>(k & 7);
        // The range is tested on the 64-bit value, since the narrowed `field` could have wrapped
        // to a valid number.
        return field != 0 && k >> 3 <= 0x1fffffff;
    }
    // Unknown fields are stepped over but still checked against the bytes left, so a cut-off one
    // is an error.
    bool skip_field(std::uint32_t type) {
        std::uint64_t v = 0;
        Reader sub(nullptr, 0);
        switch (type) {
            case 0: return varint(v);
            case 1: return skip(8);
            case 2: return bytes(sub);
            case 5: return skip(4);
            default: return false;  // groups and reserved types are not valid here
        }
    }
    const std::uint8_t* ptr() const { return p_; }

private:
    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

// A repeated integer field: packed (type 2) or one varint (type 0).
bool read_ints(Reader& r, std::uint32_t type, std::vector<std::int64_t>& out) {
    std::uint64_t v = 0;
    // Values are appended, so a field that arrives in several pieces, packed or single, adds up in
    // file order.
    if (type == 0) {
        if (!r.varint(v)) return false;
        out.push_back(static_cast<std::int64_t>(v));
        return true;
    }
    if (type != 2) return false;
    Reader sub(nullptr, 0);
    if (!r.bytes(sub)) return false;
    // Each value uses at least one byte, which bounds the list by the size of the input.
    while (!sub.done()) {
        if (!sub.varint(v)) return false;
        // Negative numbers arrive as their 64-bit two's complement, so the cast restores the sign.
        out.push_back(static_cast<std::int64_t>(v));
    }
    return true;
}

bool read_floats(Reader& r, std::uint32_t type, std::vector<float>& out) {
    std::uint32_t bits = 0;
    float f = 0;
    if (type == 5) {
        if (!r.fixed32(bits)) return false;
        std::memcpy(&f, &bits, 4);
        out.push_back(f);
        return true;
    }
    if (type != 2) return false;
    Reader sub(nullptr, 0);
    // A length that is not a multiple of 4 is refused, so the reserve below is exact and covered
    // by bytes that are present.
    if (!r.bytes(sub) || sub.left() % 4 != 0) return false;
    out.reserve(out.size() + sub.left() / 4);
    while (!sub.done()) {
        if (!sub.fixed32(bits)) return false;
        std::memcpy(&f, &bits, 4);
        out.push_back(f);
    }
    return true;
}

// Upper limit for the element count of one tensor. It also keeps the byte counts, at most 8 times
// this, far from 64-bit overflow.
constexpr std::int64_t kMaxElements = std::int64_t{1} << 31;

enum : std::int64_t { kFloat = 1, kInt32 = 6, kInt64 = 7, kDouble = 11 };

// Collects the fields first and interprets them afterwards, because data may come before the shape
// or the element type. Float and double tensors both end as F32, 32- and 64-bit integers both as
// I64.
velmo::Result<ValuePtr, Error> read_tensor(Reader r, std::string* name_out) {
    auto v = std::make_shared<Value>();
    std::int64_t data_type = 0;
    std::string name;
    std::vector<float> floats;
    std::vector<std::int64_t> ints;
    std::vector<std::int64_t> int32s;
    // Only a view of the raw bytes; they are copied once their length has been matched to the
    // shape.
    Reader raw(nullptr, 0);
    bool has_raw = false;
    bool external = false;
    while (!r.done()) {
        std::uint32_t field = 0, type = 0;
        if (!r.key(field, type)) return Err(fail("bad tensor field"));
        bool ok = true;
        std::uint64_t u = 0;
        switch (field) {
            case 1: ok = read_ints(r, type, v->shape); break;
            case 2: ok = type == 0 && r.varint(u); data_type = static_cast<std::int64_t>(u); break;
            case 4: ok = read_floats(r, type, floats); break;
            case 5: ok = read_ints(r, type, int32s); break;
            case 7: ok = read_ints(r, type, ints); break;
            case 8: ok = type == 2 && r.string(name); break;
            case 9: ok = type == 2 && r.bytes(raw); has_raw = true; break;
            // External data is only noted here and refused after the loop, when the name is known
            // wherever it stood in the message.
            case 13: external = true; ok = r.skip_field(type); break;
            case 14: ok = type == 0 && r.varint(u); external = external || u == 1; break;
            default: ok = r.skip_field(type);
        }
        if (!ok) return Err(fail("truncated tensor " + name));
    }
    if (name_out) *name_out = name;
    if (external) return Err(fail("tensor '" + name + "' uses external data, which is not supported"));
    // Starts at 1, so a tensor without dimensions holds one value.
    std::int64_t count = 1;
    for (std::int64_t d : v->shape) {
        // Dividing the limit avoids overflow in the product. For {65536, 65536} the second step
        // compares 65536 with 2^31 / 65536 = 32768 and refuses; {65536, 32768} reaches the limit
        // exactly and passes. A zero dimension makes the count 0.
        if (d < 0 || (d > 0 && count > kMaxElements / d)) {
            return Err(fail("tensor '" + name + "' has a bad shape"));
        }
        count *= d;
    }
    const auto n = static_cast<std::size_t>(count);
    auto mismatch = [&] { return Err(fail("tensor '" + name + "' data does not match its shape")); };
    switch (data_type) {
        case kFloat:
            v->dtype = DType::F32;
            if (has_raw) {
                // Checked before the resize, so a large shape with little data allocates nothing
                // for its values.
                if (raw.left() != n * 4) return mismatch();
                v->f.resize(n);
                // Skipped for an empty tensor, where either pointer may be null.
                if (n) std::memcpy(v->f.data(), raw.ptr(), n * 4);
            } else {
                if (floats.size() != n) return mismatch();
                v->f = std::move(floats);
            }
            break;
        case kDouble: {
            v->dtype = DType::F32;
            // Doubles are taken from raw bytes only; the typed list of doubles is not collected
            // above, so such a tensor ends as a mismatch.
            if (!has_raw || raw.left() != n * 8) return mismatch();
            v->f.resize(n);
            // Element by element, since each value is narrowed to float.
            for (std::size_t k = 0; k < n; ++k) {
                double d = 0;
                std::memcpy(&d, raw.ptr() + 8 * k, 8);
                v->f[k] = static_cast<float>(d);
            }
            break;
        }
        case kInt64:
        case kInt32: {
            v->dtype = DType::I64;
            const std::size_t width = data_type == kInt64 ? 8 : 4;
            // Sizes are checked before anything is allocated for the values.
            const std::size_t given = has_raw ? raw.left() / width
                                              : (data_type == kInt64 ? ints : int32s).size();
            // The division above rounds down, so the remainder is tested too: 9 raw bytes at width
            // 8 would otherwise pass as one element.
            if (given != n || (has_raw && raw.left() % width != 0)) return mismatch();
            v->i.resize(n);
            if (has_raw) {
                for (std::size_t k = 0; k < n; ++k) {
                    if (width == 8) {
                        std::int64_t x = 0;
                        std::memcpy(&x, raw.ptr() + 8 * k, 8);
                        // Only the constant part of the element is set here.
                        v->i[k].c = x;
                    } else {
                        std::int32_t x = 0;
                        std::memcpy(&x, raw.ptr() + 4 * k, 4);
                        v->i[k].c = x;
                    }
                }
            } else {
                const auto& src = data_type == kInt64 ? ints : int32s;
                if (src.size() != n) return mismatch();
                for (std::size_t k = 0; k < n; ++k) {
                    // 32-bit values come as 64-bit varints, so the cast keeps the low half: a
                    // sign-extended -1 stays -1.
                    v->i[k].c = data_type == kInt64 ? src[k] : static_cast<std::int32_t>(src[k]);
                }
            }
            break;
        }
        default:
            return Err(fail("tensor '" + name + "' has unsupported element type " +
                            std::to_string(data_type)));
    }
    return ValuePtr(std::move(v));
}

// The attribute's name goes out through `name` and its value is the result. Whatever value fields
// are present get stored; the declared type, applied after the loop, decides which one counts.
velmo::Result<Attr, Error> read_attr(Reader r, std::string& name) {
    Attr a;
    std::int64_t type = 0;
    while (!r.done()) {
        std::uint32_t field = 0, wt = 0;
        if (!r.key(field, wt)) return Err(fail("bad attribute field"));
        bool ok = true;
        std::uint64_t u = 0;
        std::uint32_t bits = 0;
        Reader sub(nullptr, 0);
        switch (field) {
            case 1: ok = wt == 2 && r.string(name); break;
            case 2: ok = wt == 5 && r.fixed32(bits); std::memcpy(&a.f, &bits, 4); break;
            case 3: ok = wt == 0 && r.varint(u); a.i = static_cast<std::int64_t>(u); break;
            case 4: ok = wt == 2 && r.string(a.s); break;
            case 5: {
                ok = wt == 2 && r.bytes(sub);
                if (ok) {
                    auto t = read_tensor(sub, nullptr);
                    // Puts the attribute in front of the tensor's message; read_node adds the node
                    // in the same way.
                    if (!t) return Err(Error{"attribute '" + name + "': " + t.error().message});
                    a.t = *t;
                }
                break;
            }
            case 7: ok = read_floats(r, wt, a.floats); break;
            case 8: ok = read_ints(r, wt, a.ints); break;
            case 20: ok = wt == 0 && r.varint(u); type = static_cast<std::int64_t>(u); break;
            default: ok = r.skip_field(wt);
        }
        if (!ok) return Err(fail("truncated attribute " + name));
    }
    switch (type) {
        case 1: a.kind = Attr::Float; break;
        case 2: a.kind = Attr::Int; break;
        case 3: a.kind = Attr::String; break;
        // A tensor attribute that carries no tensor becomes Other, so Attr::Tensor implies that
        // `t` is set.
        case 4: a.kind = a.t ? Attr::Tensor : Attr::Other; break;
        case 6: a.kind = Attr::Floats; break;
        case 7: a.kind = Attr::Ints; break;
        // Only the kind is recorded; the strings themselves are skipped as an unhandled field.
        case 8: a.kind = Attr::Strings; break;
        // Also taken when the message has no type field, as `type` is then still 0.
        default: a.kind = Attr::Other;
    }
    return a;
}

// Parses one node completely before it touches the graph, because names, attributes and domain can
// come in any order. After that it turns wire names into ids and records itself as producer of its
// outputs.
velmo::Result<void, Error> read_node(Reader r, Graph& g) {
    Node n;
    std::vector<std::string> ins, outs;
    std::string domain;
    while (!r.done()) {
        std::uint32_t field = 0, wt = 0;
        if (!r.key(field, wt)) return Err(fail("bad node field"));
        bool ok = true;
        std::string s;
        Reader sub(nullptr, 0);
        switch (field) {
            // An empty name marks an omitted input and is kept, since operators tell their inputs
            // apart by position.
            case 1: ok = wt == 2 && r.string(s); ins.push_back(s); break;
            case 2: ok = wt == 2 && r.string(s); outs.push_back(s); break;
            case 3: ok = wt == 2 && r.string(n.name); break;
            case 4: ok = wt == 2 && r.string(n.op); break;
            case 5: {
                ok = wt == 2 && r.bytes(sub);
                if (ok) {
                    std::string an;
                    auto a = read_attr(sub, an);
                    if (!a) return Err(Error{"node '" + n.name + "': " + a.error().message});
                    // If a name occurs twice, the later attribute replaces the earlier one.
                    n.attrs[an] = std::move(*a);
                }
                break;
            }
            case 7: ok = wt == 2 && r.string(domain); break;
            default: ok = r.skip_field(wt);
        }
        if (!ok) return Err(fail("truncated node " + n.name));
    }
    // Later stages use out[0] without a test, pulse_reshape for one, so a node without it stops
    // here.
    if (outs.empty() || outs[0].empty()) return Err(node_error(n, "node has no first output"));
    if (!domain.empty() && domain != "ai.onnx") {
        return Err(node_error(n, "operator domain '" + domain + "' is not supported"));
    }
    // The index the node will have after the push at the end; no other node may be added in
    // between.
    const int idx = static_cast<int>(g.nodes.size());
    // An unnamed Relu at index 2 becomes Relu_2, so error messages can always name the node.
    if (n.name.empty()) n.name = n.op + "_" + std::to_string(idx);
    // A wire may be named here before the node that produces it has been read.
    for (const auto& s : ins) n.in.push_back(s.empty() ? -1 : g.add_wire(s));
    for (const auto& s : outs) {
        if (s.empty()) {
            n.out.push_back(-1);
            continue;
        }
        int w = g.add_wire(s);
        // Relies on add_wire returning the same id for the same name. One producer per wire is
        // what makes `producer` a single index.
        if (g.wires[static_cast<std::size_t>(w)].producer != -1) {
            return Err(node_error(n, "output '" + s + "' is produced twice"));
        }
        g.wires[static_cast<std::size_t>(w)].producer = idx;
        n.out.push_back(w);
    }
    g.nodes.push_back(std::move(n));
    return {};
}

// Keeps the name only; the declared type and shape are skipped like any other field.
bool read_value_info(Reader r, std::string& name) {
    while (!r.done()) {
        std::uint32_t field = 0, wt = 0;
        if (!r.key(field, wt)) return false;
        bool ok = field == 1 ? (wt == 2 && r.string(name)) : r.skip_field(wt);
        if (!ok) return false;
    }
    return true;
}

// Nodes enter the graph as they are read, while initializers and the input and output names wait
// until the loop ends, because the fields may come in any order.
velmo::Result<void, Error> read_graph(Reader r, Graph& g) {
    std::vector<std::string> in_names, out_names;
    std::vector<std::pair<std::string, ValuePtr>> inits;
    while (!r.done()) {
        std::uint32_t field = 0, wt = 0;
        if (!r.key(field, wt)) return Err(fail("bad graph field"));
        Reader sub(nullptr, 0);
        bool ok = true;
        std::string s;
        switch (field) {
            case 1:
                ok = wt == 2 && r.bytes(sub);
                if (ok) {
                    auto res = read_node(sub, g);
                    if (!res) return res;
                }
                break;
            case 5:
                ok = wt == 2 && r.bytes(sub);
                if (ok) {
                    auto t = read_tensor(sub, &s);
                    if (!t) return Err(t.error());
                    inits.emplace_back(s, *t);
                }
                break;
            case 11:
            case 12:
                // The name is stored even if reading failed, but the check below the switch then
                // abandons the graph.
                ok = wt == 2 && r.bytes(sub) && read_value_info(sub, s);
                (field == 11 ? in_names : out_names).push_back(s);
                break;
            case 15: return Err(fail("sparse initializers are not supported"));
            default: ok = r.skip_field(wt);
        }
        if (!ok) return Err(fail("truncated graph"));
    }
    for (auto& [name, v] : inits) {
        int w = g.add_wire(name);
        Wire& wire = g.wires[static_cast<std::size_t>(w)];
        // Needs all nodes to be read already; otherwise a producer appearing later in the file
        // would be missed.
        if (wire.producer != -1) return Err(fail("initializer '" + name + "' is also a node output"));
        wire.konst = v;
    }
    for (const auto& name : in_names) {
        int w = g.add_wire(name);
        // Works only because the initializers were attached just above. Such a wire is a constant,
        // and the caller does not have to supply it.
        if (g.wires[static_cast<std::size_t>(w)].konst) continue;  // an initializer listed as input
        g.inputs.push_back(w);
    }
    // File order is kept, and repeated names are not merged.
    for (const auto& name : out_names) g.outputs.push_back(g.add_wire(name));
    return {};
}

}  // namespace

// Entry point of the loader. It walks the top-level fields, hands the graph to read_graph and
// picks the opset version out of the imports. The graph is returned only when both were found; on
// any error the partial one is freed.
velmo::Result<std::unique_ptr<Graph>, Error> read_onnx(std::span<const std::uint8_t> bytes) {
    auto g = std::make_unique<Graph>();
    Reader r(bytes.data(), bytes.size());
    bool has_graph = false;
    while (!r.done()) {
        std::uint32_t field = 0, wt = 0;
        if (!r.key(field, wt)) return Err(fail("not an ONNX model (bad field key)"));
        Reader sub(nullptr, 0);
        bool ok = true;
        if (field == 7 && wt == 2) {
            ok = r.bytes(sub);
            if (ok) {
                // A second graph would add its nodes and wires to the first, so it is refused
                // before it is read.
                if (has_graph) return Err(fail("more than one graph"));
                auto res = read_graph(sub, *g);
                if (!res) return Err(res.error());
                has_graph = true;
            }
        } else if (field == 8 && wt == 2) {
            ok = r.bytes(sub);
            std::string domain;
            std::int64_t version = 0;
            // Domain and version can come in either order, so the import is judged only when it
            // has been read through.
            while (ok && !sub.done()) {
                std::uint32_t f2 = 0, w2 = 0;
                std::uint64_t u = 0;
                if (!sub.key(f2, w2)) {
                    ok = false;
                } else if (f2 == 1 && w2 == 2) {
                    ok = sub.string(domain);
                } else if (f2 == 2 && w2 == 0) {
                    ok = sub.varint(u);
                    version = static_cast<std::int64_t>(u);
                } else {
                    ok = sub.skip_field(w2);
                }
            }
            // Imports for other domains are ignored. If the default domain is imported more than
            // once, the last version holds.
            if (ok && (domain.empty() || domain == "ai.onnx")) g->opset = version;
        } else {
            // Fields 7 and 8 with an unexpected wire type also land here and are skipped.
            ok = r.skip_field(wt);
        }
        if (!ok) return Err(fail("truncated model"));
    }
    // Empty input reaches this point too, since the loop then never runs.
    if (!has_graph) return Err(fail("not an ONNX model (no graph)"));
    // Zero doubles as not set. Later stages need the real number; pulse_pad, for one, writes pads
    // as an attribute below opset 11 and as an input from then on.
    if (g->opset == 0) return Err(fail("model has no default opset import"));
    return g;
}

}  // namespace onnx_stream::detail
