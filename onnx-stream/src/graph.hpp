// The engine's one internal graph form, shared by every stage. Each stage
// wraps a Graph and the passes (one per file) rewrite it in place.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "onnx_stream/onnx_stream.hpp"

namespace onnx_stream::detail {

// A size that may depend on the streaming symbol: s * S + c.
struct SymInt {
    std::int64_t s = 0;
    std::int64_t c = 0;
    bool fixed() const { return s == 0; }
    bool operator==(const SymInt&) const = default;
};

enum class DType { F32, I64 };

// A constant tensor. Integer tensors carry SymInts so shape arithmetic on a
// streaming dimension folds like any other.
struct Value {
    DType dtype = DType::F32;
    std::vector<std::int64_t> shape;
    std::vector<float> f;
    std::vector<SymInt> i;
    std::size_t count() const { return dtype == DType::F32 ? f.size() : i.size(); }
};
using ValuePtr = std::shared_ptr<const Value>;

struct Attr {
    enum Kind { Int, Float, String, Ints, Floats, Tensor, Strings, Other } kind = Other;
    std::int64_t i = 0;
    float f = 0;
    std::string s;
    std::vector<std::int64_t> ints;
    std::vector<float> floats;
    ValuePtr t;
};

struct Wire {
    std::string name;
    bool typed = false;
    DType dtype = DType::F32;
    std::vector<SymInt> shape;
    ValuePtr konst;     // known value, when the wire is a constant
    int producer = -1;  // node index, -1 for graph inputs and initializers
    // Pulsed stage: the streaming axis (-1 none) and the frames of delay.
    int axis = -1;
    std::int64_t delay = 0;
};

struct Node {
    std::string name;
    std::string op;
    std::vector<int> in;   // wire ids, -1 for an omitted optional input
    std::vector<int> out;  // wire ids, -1 for an omitted optional output
    std::map<std::string, Attr> attrs;
    bool dead = false;

    const Attr* attr(const std::string& key) const {
        auto it = attrs.find(key);
        return it == attrs.end() ? nullptr : &it->second;
    }
    std::int64_t get_int(const std::string& key, std::int64_t fallback) const {
        const Attr* a = attr(key);
        return a && a->kind == Attr::Int ? a->i : fallback;
    }
    float get_float(const std::string& key, float fallback) const {
        const Attr* a = attr(key);
        return a && a->kind == Attr::Float ? a->f : fallback;
    }
    std::vector<std::int64_t> get_ints(const std::string& key) const {
        const Attr* a = attr(key);
        return a && a->kind == Attr::Ints ? a->ints : std::vector<std::int64_t>{};
    }
    bool has(const std::string& key) const { return attr(key) != nullptr; }
};

struct Graph {
    std::vector<Wire> wires;
    std::vector<Node> nodes;
    std::vector<int> inputs;
    std::vector<int> outputs;
    std::int64_t opset = 0;
    std::string symbol;  // the streaming symbol, empty until declared
    std::int64_t pulse = 0;  // frames per run once pulsed
    std::unordered_map<std::string, int> by_name;  // named wires only

    int find_wire(const std::string& name) const;
    int add_wire(std::string name);
    // Nodes in an order where every producer precedes its consumers.
    velmo::Result<std::vector<int>, Error> topo_order() const;
    // Number of live nodes reading each wire, and the graph outputs.
    std::vector<int> use_counts() const;
};

Error node_error(const Node& n, const std::string& what);
std::string shape_text(const std::vector<SymInt>& shape, const std::string& symbol);
std::string describe_graph(const Graph& g, const std::string& stage);

// Passes, one per file.
velmo::Result<std::unique_ptr<Graph>, Error> read_onnx(std::span<const std::uint8_t> bytes);
velmo::Result<void, Error> infer_types(Graph& g);   // infer.cpp
velmo::Result<void, Error> declutter(Graph& g);     // declutter.cpp
velmo::Result<void, Error> pulsify(Graph& g, std::int64_t pulse);  // pulse.cpp
velmo::Result<void, Error> check_graph(const Graph& g, bool typed);  // check.cpp
// Whole-value evaluation of one node whose inputs are all known (fold.cpp).
velmo::Result<std::vector<ValuePtr>, Error> evaluate(const Graph& g, const Node& n,
                                                     const std::vector<ValuePtr>& inputs);

}  // namespace onnx_stream::detail
