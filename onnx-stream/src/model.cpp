// The stage types of the public interface: each wraps the graph and runs the
// pass that leads to the next stage.
#include <algorithm>

#include "graph.hpp"

namespace onnx_stream {

using detail::Graph;
using velmo::Err;

// The element count is the product of the dimensions, so {2, 3} gives 6 zeros. An empty shape
// leaves the product at 1, which makes a scalar with one value, and a zero dimension gives no
// values.
Tensor::Tensor(std::vector<std::size_t> shape) : shape_(std::move(shape)) {
    std::size_t n = 1;
    for (auto d : shape_) n *= d;
    values_.assign(n, 0.0f);
}

Tensor::Tensor(std::vector<std::size_t> shape, std::vector<float> values)
    : shape_(std::move(shape)), values_(std::move(values)) {
    // The shape decides the final length: a value list that is too short is filled up with zeros
    // and a surplus is cut off, so values_ matches the product of shape_.
    std::size_t n = 1;
    for (auto d : shape_) n *= d;
    values_.resize(n, 0.0f);
}

Model::Model(std::unique_ptr<Graph> g) : g_(std::move(g)) {}
// The moves and the destructor are defined here because graph.hpp supplies the full Graph, which
// unique_ptr needs in order to delete it. A moved-from stage holds a null g_, and the methods
// below test for that.
Model::Model(Model&&) noexcept = default;
Model& Model::operator=(Model&&) noexcept = default;
Model::~Model() = default;

Result<Model> Model::from_bytes(std::span<const std::uint8_t> bytes) {
    auto g = detail::read_onnx(bytes);
    if (!g) return Err(g.error());
    // The flag is false here and true in the checks from into_typed onwards, since wires need not
    // have types until infer_types has run.
    if (auto c = detail::check_graph(**g, false); !c) return Err(c.error());
    return Model(std::move(*g));
}

Result<void> Model::declare_symbol(std::string name) {
    if (!g_) return Err(Error{"onnx: this stage was already consumed"});
    if (name.empty()) return Err(Error{"onnx: empty symbol name"});
    // Declaring the same name twice is harmless; a second, different name is refused. This call
    // must come before set_input_fact when a fact has a streaming dimension.
    if (!g_->symbol.empty() && g_->symbol != name) {
        return Err(Error{"onnx: only one streaming symbol is supported"});
    }
    g_->symbol = std::move(name);
    return {};
}

Result<void> Model::set_input_fact(std::size_t position, InputFact fact) {
    if (!g_) return Err(Error{"onnx: this stage was already consumed"});
    if (position >= g_->inputs.size()) {
        return Err(Error{"onnx: no input at position " + std::to_string(position) + " (graph has " +
                         std::to_string(g_->inputs.size()) + ")"});
    }
    // The new shape is built on the side and stored only after the checks pass, so a rejected fact
    // leaves the wire as it was.
    detail::Wire& w = g_->wires[static_cast<std::size_t>(g_->inputs[position])];
    std::vector<detail::SymInt> shape;
    int streaming = 0;
    for (const Dim& d : fact.shape) {
        if (d.streaming) {
            if (g_->symbol.empty()) return Err(Error{"onnx: declare the streaming symbol first"});
            ++streaming;
            // A SymInt pairs a multiple of the streaming symbol with a constant. A fact of one
            // streaming dimension followed by 80 becomes {1, 0}, {0, 80}.
            shape.push_back(detail::SymInt{1, 0});
        } else {
            if (d.size < 0) return Err(Error{"onnx: negative dimension in the fact of '" + w.name + "'"});
            shape.push_back(detail::SymInt{0, d.size});
        }
    }
    if (streaming > 1) return Err(Error{"onnx: more than one streaming dimension in '" + w.name + "'"});
    // Setting typed is what lets analyse accept this input. The element type is fixed to F32,
    // whatever the wire held before.
    w.typed = true;
    w.dtype = detail::DType::F32;
    w.shape = std::move(shape);
    return {};
}

// Replaces the whole input list in the order given, and that order sets the positions
// set_input_fact takes. The list is swapped in only after every name has been accepted.
Result<void> Model::set_input_names(const std::vector<std::string>& names) {
    if (!g_) return Err(Error{"onnx: this stage was already consumed"});
    std::vector<int> ins;
    for (const auto& n : names) {
        int w = g_->find_wire(n);
        if (w < 0) return Err(Error{"onnx: no wire named '" + n + "'"});
        const auto& wire = g_->wires[static_cast<std::size_t>(w)];
        if (wire.producer >= 0 || wire.konst) {
            // Its producer would overwrite whatever the caller feeds in.
            return Err(Error{"onnx: '" + n + "' is computed inside the graph; declare the node that makes it instead"});
        }
        ins.push_back(w);
    }
    g_->inputs = std::move(ins);
    return {};
}

// Cuts the graph at the named nodes: each output of such a node loses its producer and becomes an
// input, and the node is marked dead. Names that already are graph inputs are kept as they are.
Result<void> Model::set_inputs_from_nodes(const std::vector<std::string>& node_names) {
    if (!g_) return Err(Error{"onnx: this stage was already consumed"});
    std::vector<int> ins;
    const std::vector<int> old = g_->inputs;
    for (const auto& name : node_names) {
        // A graph input counts as a node of its own name.
        auto it = std::find_if(old.begin(), old.end(), [&](int w) {
            return g_->wires[static_cast<std::size_t>(w)].name == name;
        });
        if (it != old.end()) {
            ins.push_back(*it);
            continue;
        }
        auto nit = std::find_if(g_->nodes.begin(), g_->nodes.end(),
                                [&](const detail::Node& n) { return !n.dead && n.name == name; });
        if (nit == g_->nodes.end()) return Err(Error{"onnx: no node named '" + name + "'"});
        // A node with several outputs adds one input per output, so input positions can run ahead
        // of the positions in node_names. Negative entries are omitted outputs.
        for (int w : nit->out) {
            if (w < 0) continue;
            g_->wires[static_cast<std::size_t>(w)].producer = -1;
            ins.push_back(w);
        }
        nit->dead = true;
    }
    for (std::size_t k = 0; k < ins.size(); ++k) {
        detail::Wire& w = g_->wires[static_cast<std::size_t>(ins[k])];
        // Untyped new inputs inherit the fact of the old input at the same position. With old
        // inputs {a, b} and one new input x, x takes the type and shape of a. Inputs past the old
        // count need set_input_fact, or analyse rejects them.
        if (!w.typed && k < old.size()) {
            const detail::Wire& from = g_->wires[static_cast<std::size_t>(old[k])];
            w.typed = from.typed;
            w.dtype = from.dtype;
            w.shape = from.shape;
        }
    }
    g_->inputs = std::move(ins);
    return {};
}

// Unlike inputs, outputs may be any wire in the graph, including inner ones, which allows the
// graph to be cut short. An empty list is accepted here but refused later by analyse.
Result<void> Model::set_output_names(const std::vector<std::string>& names) {
    if (!g_) return Err(Error{"onnx: this stage was already consumed"});
    std::vector<int> outs;
    for (const auto& n : names) {
        int w = g_->find_wire(n);
        if (w < 0) return Err(Error{"onnx: no output named '" + n + "'"});
        outs.push_back(w);
    }
    g_->outputs = std::move(outs);
    return {};
}

// Tests what into_typed needs without changing the graph: a graph still held, a fact on each input
// and at least one output.
Result<void> Model::analyse() const {
    if (!g_) return Err(Error{"onnx: this stage was already consumed"});
    for (int w : g_->inputs) {
        const auto& x = g_->wires[static_cast<std::size_t>(w)];
        if (!x.typed) return Err(Error{"onnx: input '" + x.name + "' has no fact"});
    }
    if (g_->outputs.empty()) return Err(Error{"onnx: the graph has no outputs"});
    return {};
}

Result<TypedModel> Model::into_typed() && {
    // This also catches a null g_ before the passes dereference it. g_ is moved out only at the
    // end, so after an error this stage still owns the graph.
    if (auto r = analyse(); !r) return Err(r.error());
    // Only what the outputs need is typed: nodes cut off or unused go first.
    auto pruned = detail::declutter(*g_);
    if (!pruned) return Err(pruned.error());
    // Inference has to come before the check below, which is now asked to look at types as well.
    auto r = detail::infer_types(*g_);
    if (!r) return Err(r.error());
    if (auto c = detail::check_graph(*g_, true); !c) return Err(c.error());
    return TypedModel(std::move(g_));
}

std::string Model::describe() const {
    return g_ ? detail::describe_graph(*g_, "loaded") : "(consumed)\n";
}

TypedModel::TypedModel(std::unique_ptr<Graph> g) : g_(std::move(g)) {}
TypedModel::TypedModel(TypedModel&&) noexcept = default;
TypedModel& TypedModel::operator=(TypedModel&&) noexcept = default;
TypedModel::~TypedModel() = default;
std::string TypedModel::describe() const {
    return g_ ? detail::describe_graph(*g_, "typed") : "(consumed)\n";
}

Result<SimplifiedModel> TypedModel::declutter() && {
    if (!g_) return Err(Error{"onnx: this stage was already consumed"});
    // This is the second run of the same pass. The first, in into_typed, came before inference;
    // this one can work with the types and shapes on the wires.
    auto r = detail::declutter(*g_);
    if (!r) return Err(r.error());
    if (auto c = detail::check_graph(*g_, true); !c) return Err(c.error());
    return SimplifiedModel(std::move(g_));
}

SimplifiedModel::SimplifiedModel(std::unique_ptr<Graph> g) : g_(std::move(g)) {}
SimplifiedModel::SimplifiedModel(SimplifiedModel&&) noexcept = default;
SimplifiedModel& SimplifiedModel::operator=(SimplifiedModel&&) noexcept = default;
SimplifiedModel::~SimplifiedModel() = default;
std::string SimplifiedModel::describe() const {
    return g_ ? detail::describe_graph(*g_, "simplified") : "(consumed)\n";
}

Result<PulsedModel> SimplifiedModel::into_pulsed(std::size_t pulse) && {
    if (!g_) return Err(Error{"onnx: this stage was already consumed"});
    // The passes work on the graph in place, so the same Graph object travels through all the
    // stages and only its owner changes.
    auto r = detail::pulsify(*g_, static_cast<std::int64_t>(pulse));
    if (!r) return Err(r.error());
    if (auto c = detail::check_graph(*g_, true); !c) return Err(c.error());
    return PulsedModel(std::move(g_));
}

PulsedModel::PulsedModel(std::unique_ptr<Graph> g) : g_(std::move(g)) {}
PulsedModel::PulsedModel(PulsedModel&&) noexcept = default;
PulsedModel& PulsedModel::operator=(PulsedModel&&) noexcept = default;
PulsedModel::~PulsedModel() = default;
std::string PulsedModel::describe() const {
    return g_ ? detail::describe_graph(*g_, "pulsed") : "(consumed)\n";
}

// A consumed stage reports 0 outputs instead of an error, while output_fact returns an error for
// it.
std::size_t PulsedModel::output_count() const { return g_ ? g_->outputs.size() : 0; }

Result<PulsedFact> PulsedModel::output_fact(std::size_t index) const {
    if (!g_) return Err(Error{"onnx: this stage was already consumed"});
    if (index >= g_->outputs.size()) {
        return Err(Error{"onnx: no output " + std::to_string(index)});
    }
    const auto& w = g_->wires[static_cast<std::size_t>(g_->outputs[index])];
    PulsedFact f;
    // A negative axis means the wire has none, so f.axis keeps its default; casting it to size_t
    // would give a huge index.
    if (w.axis >= 0) f.axis = static_cast<std::size_t>(w.axis);
    f.delay = static_cast<std::size_t>(w.delay);
    // Only the constant part of each dimension is copied, which relies on pulsify having replaced
    // the symbol with fixed sizes.
    for (const auto& d : w.shape) f.shape.push_back(static_cast<std::size_t>(d.c));
    return f;
}

}  // namespace onnx_stream
