// Graph invariants, checked by the stage driver after every pass so a pass
// that breaks the graph fails at once, naming what it broke.
#include "graph.hpp"

namespace onnx_stream::detail {

using velmo::Err;

// Stops at the first violation. The range checks come before wires are indexed, and -1 is allowed
// in a node's slots because it marks an omitted optional input or output. Dead nodes are skipped,
// so passes may leave stale wire ids in them.
velmo::Result<void, Error> check_graph(const Graph& g, bool typed) {
    const auto nw = static_cast<int>(g.wires.size());
    auto bad = [&](const std::string& what) { return Err(Error{"onnx: internal check failed: " + what}); };
    for (std::size_t k = 0; k < g.nodes.size(); ++k) {
        const Node& n = g.nodes[k];
        if (n.dead) continue;
        for (int w : n.in) {
            if (w < -1 || w >= nw) return bad("node '" + n.name + "' reads a missing wire");
        }
        for (int w : n.out) {
            if (w < -1 || w >= nw) return bad("node '" + n.name + "' writes a missing wire");
            // A wire holds a single producer index, so this also catches two live nodes writing
            // the same wire.
            if (w >= 0 && g.wires[static_cast<std::size_t>(w)].producer != static_cast<int>(k)) {
                return bad("wire of node '" + n.name + "' names another producer");
            }
            if (typed && w >= 0 && !g.wires[static_cast<std::size_t>(w)].typed) {
                return bad("output of node '" + n.name + "' has no type");
            }
        }
    }
    for (int w : g.inputs) {
        if (w < 0 || w >= nw) return bad("graph input is not a wire");
    }
    for (int w : g.outputs) {
        if (w < 0 || w >= nw) return bad("graph output is not a wire");
        if (typed && !g.wires[static_cast<std::size_t>(w)].typed) return bad("graph output has no type");
    }
    // Only success matters here, not the order itself. topo_order indexes wires without checking
    // ids, so it must follow the loops above.
    auto order = g.topo_order();
    if (!order) return Err(order.error());
    return {};
}

}  // namespace onnx_stream::detail
