// Simplified stage: drop what does not compute anything at run time: nodes
// folded to constants, identities, and nodes no output depends on.
#include "graph.hpp"

namespace onnx_stream::detail {

velmo::Result<void, Error> declutter(Graph& g) {
    std::vector<bool> is_output(g.wires.size(), false);
    for (int w : g.outputs) is_output[static_cast<std::size_t>(w)] = true;
    // Identities: readers take the input wire instead (outputs keep their node).
    for (auto& n : g.nodes) {
        if (n.dead || (n.op != "Identity" && n.op != "Dropout") || n.in.empty() || n.in[0] < 0) continue;
        const int from = n.in[0], to = n.out.at(0);
        if (is_output[static_cast<std::size_t>(to)]) continue;
        for (auto& m : g.nodes) {
            for (int& w : m.in) {
                if (w == to) w = from;
            }
        }
        n.dead = true;
    }
    // Folded nodes: every output already known.
    for (auto& n : g.nodes) {
        if (n.dead) continue;
        bool all = !n.out.empty();
        for (int w : n.out) {
            if (w >= 0 && !g.wires[static_cast<std::size_t>(w)].konst) all = false;
        }
        if (all) {
            n.dead = true;
            for (int w : n.out) {
                if (w >= 0) g.wires[static_cast<std::size_t>(w)].producer = -1;
            }
        }
    }
    // Dead code: repeat until no node loses its last reader.
    for (bool changed = true; changed;) {
        changed = false;
        auto uses = g.use_counts();
        for (auto& n : g.nodes) {
            if (n.dead) continue;
            bool used = false;
            for (int w : n.out) {
                if (w >= 0 && uses[static_cast<std::size_t>(w)] > 0) used = true;
            }
            if (!used) {
                n.dead = true;
                changed = true;
            }
        }
    }
    return {};
}

}  // namespace onnx_stream::detail
