// Graph helpers shared by the passes, and the printed form of every stage.
#include <sstream>

#include "graph.hpp"

namespace onnx_stream::detail {

using velmo::Err;

int Graph::find_wire(const std::string& name) const {
    auto it = by_name.find(name);
    return it == by_name.end() ? -1 : it->second;
}

// Finds or creates: a known name returns its existing wire id. An empty name makes a new wire each
// time and stays out of by_name, so find_wire can't reach it. Ids are indexes into wires, so
// erasing or reordering wires would break every stored id.
int Graph::add_wire(std::string name) {
    if (!name.empty()) {
        int w = find_wire(name);
        if (w >= 0) return w;
        // Recorded before push_back, while size() is still the new wire's index.
        by_name.emplace(name, static_cast<int>(wires.size()));
    }
    wires.push_back(Wire{});
    wires.back().name = std::move(name);
    return static_cast<int>(wires.size() - 1);
}

velmo::Result<std::vector<int>, Error> Graph::topo_order() const {
    // Kahn's algorithm over live nodes; a cycle leaves nodes unplaced.
    std::vector<std::vector<int>> readers(wires.size());
    // Counts input slots fed by a live producer, not distinct producers. A node reading one wire
    // twice gets 2 here and two entries in readers, so its count still reaches 0. Graph inputs,
    // initializers and outputs of dead nodes don't hold a node back.
    std::vector<int> pending(nodes.size(), 0);
    for (std::size_t k = 0; k < nodes.size(); ++k) {
        if (nodes[k].dead) continue;
        for (int w : nodes[k].in) {
            if (w < 0) continue;
            int p = wires[static_cast<std::size_t>(w)].producer;
            if (p >= 0 && !nodes[static_cast<std::size_t>(p)].dead) {
                ++pending[k];
                readers[static_cast<std::size_t>(w)].push_back(static_cast<int>(k));
            }
        }
    }
    std::vector<int> order, ready;
    for (std::size_t k = 0; k < nodes.size(); ++k) {
        if (!nodes[k].dead && pending[k] == 0) ready.push_back(static_cast<int>(k));
    }
    std::size_t live = 0;
    for (const auto& n : nodes) live += n.dead ? 0 : 1;
    // ready doubles as the queue and grows inside the loop, so it is walked by index; a push_back
    // could invalidate iterators.
    for (std::size_t head = 0; head < ready.size(); ++head) {
        int k = ready[head];
        order.push_back(k);
        for (int w : nodes[static_cast<std::size_t>(k)].out) {
            if (w < 0) continue;
            for (int r : readers[static_cast<std::size_t>(w)]) {
                if (--pending[static_cast<std::size_t>(r)] == 0) ready.push_back(r);
            }
        }
    }
    // Nodes on a cycle, and those downstream of one, never reach a pending count of 0 and so are
    // missing from order.
    if (order.size() != live) return Err(Error{"onnx: the graph has a cycle"});
    return order;
}

std::vector<int> Graph::use_counts() const {
    std::vector<int> uses(wires.size(), 0);
    for (const auto& n : nodes) {
        if (n.dead) continue;
        for (int w : n.in) {
            if (w >= 0) ++uses[static_cast<std::size_t>(w)];
        }
    }
    // A graph output counts as a use, so declutter keeps a node whose result only the caller
    // reads.
    for (int w : outputs) {
        if (w >= 0) ++uses[static_cast<std::size_t>(w)];
    }
    return uses;
}

Error node_error(const Node& n, const std::string& what) {
    return Error{"node '" + n.name + "' (" + n.op + "): " + what};
}

std::string shape_text(const std::vector<SymInt>& shape, const std::string& symbol) {
    std::ostringstream o;
    o << "[";
    for (std::size_t k = 0; k < shape.size(); ++k) {
        if (k) o << ",";
        const SymInt& d = shape[k];
        if (d.s == 0) {
            o << d.c;
        } else {
            // With symbol S, s=2 and c=1 print as 2*S+1. A negative c brings its own sign, so s=1
            // and c=-3 print as S-3.
            if (d.s != 1) o << d.s << "*";
            o << (symbol.empty() ? "?" : symbol);
            if (d.c > 0) o << "+" << d.c;
            if (d.c < 0) o << d.c;
        }
    }
    o << "]";
    return o.str();
}

namespace {
std::string wire_text(const Graph& g, int w) {
    if (w < 0) return "-";
    const Wire& x = g.wires[static_cast<std::size_t>(w)];
    std::string s = "'" + x.name + "'";
    if (x.konst) {
        s += " const";
        if (x.konst->shape.empty()) s += "[]";
    }
    if (x.typed) {
        s += (x.dtype == DType::F32 ? " f32" : " i64") + shape_text(x.shape, g.symbol);
    }
    // The axis is -1 on wires that don't stream, so those show no delay.
    if (g.pulse > 0 && x.axis >= 0) {
        s += " axis " + std::to_string(x.axis) + " delay " + std::to_string(x.delay);
    }
    return s;
}
}  // namespace

std::string describe_graph(const Graph& g, const std::string& stage) {
    std::ostringstream o;
    o << "stage " << stage << ", opset " << g.opset;
    if (!g.symbol.empty()) o << ", streaming symbol " << g.symbol;
    if (g.pulse > 0) o << ", pulse " << g.pulse;
    o << "\n";
    for (std::size_t k = 0; k < g.inputs.size(); ++k) {
        o << "  input " << k << ": " << wire_text(g, g.inputs[k]) << "\n";
    }
    // A cyclic graph has no valid order, so its nodes are listed as stored; a description is still
    // produced for it.
    auto order = g.topo_order();
    std::vector<int> ids;
    if (order) {
        ids = *order;
    } else {
        for (std::size_t k = 0; k < g.nodes.size(); ++k) ids.push_back(static_cast<int>(k));
    }
    for (int k : ids) {
        const Node& n = g.nodes[static_cast<std::size_t>(k)];
        if (n.dead) continue;
        o << "  " << n.op << " '" << n.name << "' (";
        for (std::size_t j = 0; j < n.in.size(); ++j) {
            o << (j ? ", " : "") << wire_text(g, n.in[j]);
        }
        o << ") -> (";
        for (std::size_t j = 0; j < n.out.size(); ++j) {
            o << (j ? ", " : "") << wire_text(g, n.out[j]);
        }
        o << ")\n";
    }
    for (std::size_t k = 0; k < g.outputs.size(); ++k) {
        o << "  output " << k << ": " << wire_text(g, g.outputs[k]) << "\n";
    }
    return o.str();
}

}  // namespace onnx_stream::detail
