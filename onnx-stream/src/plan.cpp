// Plan and run state. The plan is built from a pulsed graph: fixed shapes,
// activations fused into the kernel before them, reshapes turned into
// aliases, one arena offset per wire. A run state owns the arena and every
// kernel's history and scratch, so a run only reads the plan.
#include <algorithm>
#include <cstring>
#include <sstream>

#include "graph.hpp"
#include "kernels.hpp"
#include "ops.hpp"

namespace onnx_stream {

using detail::Dims;
using velmo::Err;

// What a finished plan holds. Vectors marked per wire are indexed by graph wire id, and `inputs`,
// `outputs` and their shape, size and name tables run in parallel. A wire has its data in `fixed`
// if it is an F32 constant, in the arena if `offset` is not negative, and in neither if it is,
// say, an integer constant, which a kernel sees only when it is built.
struct Plan::Impl {
    struct Step {
        std::unique_ptr<detail::Kernel> kernel;
        // `out` is padded to at least two ids, so it can be longer than the node's own output
        // list.
        std::vector<int> in, out;  // wire ids, -1 none
        std::string label;
    };
    std::vector<Step> steps;
    // Counted in floats, not bytes. Aliases and fused activations hold the same offset as the wire
    // they take over.
    std::vector<std::int64_t> offset;              // per wire: arena offset, -1 none
    // Points into the inner vectors of `consts`, so `consts` must stay untouched once these are
    // set.
    std::vector<const float*> fixed;               // per wire: constant data, or null
    std::vector<std::vector<float>> consts;
    std::size_t arena = 0;
    std::vector<int> inputs, outputs;
    std::vector<std::vector<std::size_t>> in_shapes, out_shapes;
    std::vector<std::size_t> in_sizes, out_sizes;
    std::vector<std::string> in_names, out_names;
    std::string text;
};

Plan::Plan(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Plan::~Plan() = default;
std::size_t Plan::input_count() const { return impl_->inputs.size(); }
std::size_t Plan::output_count() const { return impl_->outputs.size(); }
namespace {
// Out-of-range indexes answer an empty value rather than throwing.
template <class T>
const T& item(const std::vector<T>& v, std::size_t i) {
    // One shared empty object per type, so the returned reference stays valid after the call.
    static const T empty{};
    return i < v.size() ? v[i] : empty;
}
}  // namespace
const std::vector<std::size_t>& Plan::input_shape(std::size_t i) const { return item(impl_->in_shapes, i); }
const std::vector<std::size_t>& Plan::output_shape(std::size_t i) const { return item(impl_->out_shapes, i); }
const std::string& Plan::input_name(std::size_t i) const { return item(impl_->in_names, i); }
const std::string& Plan::output_name(std::size_t i) const { return item(impl_->out_names, i); }
std::string Plan::describe() const { return impl_->text; }

namespace {

// These operators get no step when their input is in the arena: into_plan gives the output the
// input's offset. With a constant input they still go to make_kernel.
bool is_alias(const std::string& op) {
    return op == "Reshape" || op == "Flatten" || op == "Squeeze" || op == "Unsqueeze" ||
           op == "Identity" || op == "Dropout";
}

// Operators that leave the values in memory order at fixed shapes: pads of
// zero, full slices, transposes that only move dimensions of size 1.
bool keeps_layout(const detail::Graph& g, const detail::Node& n) {
    if (n.in.empty() || n.in[0] < 0 || n.out.empty() || n.out[0] < 0) return false;
    const auto& x = g.wires[static_cast<std::size_t>(n.in[0])].shape;
    const auto& y = g.wires[static_cast<std::size_t>(n.out[0])].shape;
    if (n.op == "Pad" || n.op == "Slice") {
        // Shapes are compared first, so a slice that shortens a dimension fails here before its
        // bounds are read.
        if (x != y) return false;
        if (n.op == "Pad") return true;
        auto p = detail::slice_params(g, n, x);
        if (!p) return false;
        // With equal shapes, start 0 and step 1 on each axis map every element to itself.
        for (const auto& a : *p) {
            if (a.start != 0 || a.step != 1) return false;
        }
        return true;
    }
    if (n.op == "Transpose") {
        auto perm = n.get_ints("perm");
        if (perm.size() != x.size()) return false;
        // The dimensions larger than 1 must keep their relative order. For shape {1,1,40,8} and
        // perm {0,2,1,3}, axes 0 and 1 are skipped and 2, 3 ascend, so it is an alias. For
        // {1,2,40,8} axis 1 comes after 2 and the transpose needs a kernel.
        std::int64_t last = -1;
        for (auto q : perm) {
            if (x[static_cast<std::size_t>(q)].c == 1) continue;
            if (q < last) return false;
            last = q;
        }
        return true;
    }
    return false;
}

// Producers whose kernel may carry a following activation in its `post` field.
bool can_take_post(const std::string& op) {
    return op == "Conv" || op == "ConvTranspose" || op == "MatMul" || op == "Gemm" ||
           op == "Einsum" || op == "Add" || op == "Sub" || op == "Mul" || op == "BatchNormalization";
}

// A shape with no dimensions counts as one value, a shape with a zero dimension as none.
std::size_t count_of(const Dims& d) {
    std::size_t n = 1;
    for (auto x : d) n *= static_cast<std::size_t>(x);
    return n;
}

}  // namespace

// Builds the plan in a fixed order: constants, graph inputs, then nodes in topological order, then
// the input and output tables. Each node ends as an alias, as an activation inside an earlier
// step, or as a step of its own. Any error drops the half-built plan.
Result<std::shared_ptr<const Plan>> PulsedModel::into_plan() && {
    if (!g_) return Err(Error{"onnx: this stage was already consumed"});
    detail::Graph& g = *g_;
    auto impl = std::make_unique<Plan::Impl>();
    // -1 and null mean not placed yet, which is what `place` tests.
    impl->offset.assign(g.wires.size(), -1);
    impl->fixed.assign(g.wires.size(), nullptr);
    // Only the constant part of each dimension is read; pulsify has already replaced every
    // streaming dimension by the pulse.
    auto dims = [&](int w) {
        Dims d;
        for (const auto& s : g.wires[static_cast<std::size_t>(w)].shape) d.push_back(s.c);
        return d;
    };
    // Gives a wire its own arena range, once. Ranges are never reused for a later wire, which is
    // why an alias can keep pointing at its source for the whole run.
    auto place = [&](int w) {
        if (impl->offset[static_cast<std::size_t>(w)] >= 0 || impl->fixed[static_cast<std::size_t>(w)]) return;
        impl->offset[static_cast<std::size_t>(w)] = static_cast<std::int64_t>(impl->arena);
        impl->arena += count_of(dims(w));
        // Rounds up to a multiple of 8 floats: a first wire of 10 floats moves the end to 10, then
        // 17 & ~7 makes it 16.
        impl->arena = (impl->arena + 7) & ~std::size_t{7};  // 32-byte aligned starts
    };
    // Copies all F32 constants before any address is taken. The second loop uses the same filter
    // and order, so the counter `c` pairs each wire with its own copy.
    for (std::size_t k = 0; k < g.wires.size(); ++k) {
        const auto& w = g.wires[k];
        if (w.konst && w.konst->dtype == detail::DType::F32) {
            impl->consts.push_back(w.konst->f);
        }
    }
    {
        std::size_t c = 0;
        for (std::size_t k = 0; k < g.wires.size(); ++k) {
            const auto& w = g.wires[k];
            if (w.konst && w.konst->dtype == detail::DType::F32) impl->fixed[k] = impl->consts[c++].data();
        }
    }
    // No step writes the graph inputs, so they need their range before the first node can read or
    // alias them.
    for (int w : g.inputs) place(w);
    auto order = g.topo_order();
    if (!order) return Err(order.error());
    auto uses = g.use_counts();
    std::vector<bool> is_output(g.wires.size(), false);
    for (int w : g.outputs) is_output[static_cast<std::size_t>(w)] = true;
    // The step that writes each wire, or -1. Outputs of aliases and fused activations stay at -1,
    // so in Conv, Relu, Sigmoid the Relu is fused and the Sigmoid gets its own kernel.
    std::vector<int> step_of_wire(g.wires.size(), -1);
    for (int k : *order) {
        const detail::Node& n = g.nodes[static_cast<std::size_t>(k)];
        if (n.dead) continue;
        // A constant input has no arena offset to share, so such a node falls through and is given
        // a kernel.
        if ((is_alias(n.op) || keeps_layout(g, n)) && n.in[0] >= 0 &&
            !impl->fixed[static_cast<std::size_t>(n.in[0])]) {
            // Topological order means the input's offset is already final, so chains of aliases
            // all end at the same range.
            impl->offset[static_cast<std::size_t>(n.out[0])] = impl->offset[static_cast<std::size_t>(n.in[0])];
            continue;
        }
        // An activation whose input has no other reader runs inside its producer.
        if (detail::is_unary(n.op) && n.op != "Sqrt" && n.in[0] >= 0) {
            const int src = n.in[0];
            const int s = step_of_wire[static_cast<std::size_t>(src)];
            // Fusing means the values before the activation are never visible in the arena, so no
            // other node and no graph output may want them.
            if (s >= 0 && can_take_post(g.nodes[static_cast<std::size_t>(g.wires[static_cast<std::size_t>(src)].producer)].op) &&
                uses[static_cast<std::size_t>(src)] == 1 && !is_output[static_cast<std::size_t>(src)]) {
                auto& st = impl->steps[static_cast<std::size_t>(s)];
                // A kernel has room for one activation, and it must follow the first output; a
                // negative `post` means the place is free.
                if (st.kernel->post < 0 && st.out.size() >= 1 && st.out[0] == src) {
                    st.kernel->post = detail::unary_kind(n.op);
                    st.kernel->post_alpha = n.get_float("alpha", 0.01f);
                    st.label += "+" + n.op;
                    // The activation's output takes over the producer's range, so its readers find
                    // the activated values there.
                    impl->offset[static_cast<std::size_t>(n.out[0])] = impl->offset[static_cast<std::size_t>(src)];
                    continue;
                }
            }
        }
        // One entry per input position. An omitted input keeps a default entry, so the later ones
        // do not shift.
        std::vector<detail::KernelInput> ins;
        for (int w : n.in) {
            detail::KernelInput ki;
            if (w >= 0) {
                ki.shape = dims(w);
                ki.konst = g.wires[static_cast<std::size_t>(w)].konst;
                // The arena holds floats only. Integer constants pass, because the kernel gets
                // them through `konst` while it is built.
                if (!ki.konst && g.wires[static_cast<std::size_t>(w)].dtype != detail::DType::F32) {
                    return Err(detail::node_error(n, "integer tensors at run time are not supported"));
                }
            }
            ins.push_back(ki);
        }
        std::vector<Dims> outs;
        for (int w : n.out) outs.push_back(w >= 0 ? dims(w) : Dims{});
        auto kern = detail::make_kernel(g, n, ins, outs);
        if (!kern) return Err(kern.error());
        Plan::Impl::Step st;
        st.kernel = std::move(*kern);
        st.in = n.in;
        // Short lists are filled up with -1, which State::create turns into null, so out[1] can be
        // read for a node with one output.
        st.out = n.out;
        while (st.out.size() < 2) st.out.push_back(-1);
        st.label = n.op + " '" + n.name + "'";
        for (int w : n.out) {
            if (w >= 0) {
                place(w);
                // The step is pushed only after this loop, so the current size is the index it is
                // going to have.
                step_of_wire[static_cast<std::size_t>(w)] = static_cast<int>(impl->steps.size());
            }
        }
        impl->steps.push_back(std::move(st));
    }
    for (int w : g.inputs) {
        impl->inputs.push_back(w);
        const Dims d = dims(w);
        impl->in_shapes.emplace_back(d.begin(), d.end());
        impl->in_sizes.push_back(count_of(d));
        impl->in_names.push_back(g.wires[static_cast<std::size_t>(w)].name);
    }
    for (int w : g.outputs) {
        // run_into copies outputs as floats, so any other type is refused here, even for a
        // constant.
        if (g.wires[static_cast<std::size_t>(w)].dtype != detail::DType::F32) {
            return Err(Error{"onnx: output '" + g.wires[static_cast<std::size_t>(w)].name + "' is not f32"});
        }
        impl->outputs.push_back(w);
        const Dims d = dims(w);
        impl->out_shapes.emplace_back(d.begin(), d.end());
        impl->out_sizes.push_back(count_of(d));
        impl->out_names.push_back(g.wires[static_cast<std::size_t>(w)].name);
    }
    std::ostringstream o;
    o << "plan: " << impl->steps.size() << " kernels, arena " << impl->arena << " floats\n";
    for (const auto& st : impl->steps) o << "  " << st.label << "\n";
    impl->text = o.str();
    return std::shared_ptr<const Plan>(std::make_shared<Plan>(std::move(impl)));
}

// ---- run state ----------------------------------------------------------

struct State::Memory {
    std::vector<float> arena;
    // One per step, in step order; an entry may be null.
    std::vector<std::unique_ptr<detail::KState>> states;
    // The pointers of step s start at in_at[s] here and at out_at[s] in `out_ptrs`.
    std::vector<const float*> in_ptrs;  // flattened per step
    std::vector<float*> out_ptrs;
    std::vector<std::size_t> in_at, out_at;
    std::vector<const float*> output_src;
    std::vector<float*> input_dst;
};

State::State(std::shared_ptr<const Plan> plan, std::unique_ptr<Memory> mem)
    : plan_(std::move(plan)), mem_(std::move(mem)) {}
// Moving hands over the heap block itself, so the stored arena pointers stay valid. The source is
// left without plan and memory and must not be run.
State::State(State&&) noexcept = default;
State& State::operator=(State&&) noexcept = default;
State::~State() = default;

// Resolves every wire id to an address once, so that run_into does no lookups. States made from
// one plan share its constants but have separate arenas and kernel states.
Result<State> State::create(std::shared_ptr<const Plan> plan) {
    if (!plan) return Err(Error{"onnx: no plan"});
    const Plan::Impl& p = plan->impl();
    auto m = std::make_unique<Memory>();
    // Takes its full size before any pointer into it is formed.
    m->arena.assign(p.arena, 0.0f);
    // Null stands for an omitted wire and also for one with no arena range, such as an integer
    // constant.
    auto ptr = [&](int w) -> float* {
        if (w < 0) return nullptr;
        if (p.offset[static_cast<std::size_t>(w)] >= 0) return m->arena.data() + p.offset[static_cast<std::size_t>(w)];
        return nullptr;
    };
    for (const auto& st : p.steps) {
        m->states.push_back(st.kernel->make_state());
        // The start is noted before the step's pointers are added: steps with 3 and 2 inputs start
        // at 0 and 3.
        m->in_at.push_back(m->in_ptrs.size());
        for (int w : st.in) {
            const float* c = w >= 0 ? p.fixed[static_cast<std::size_t>(w)] : nullptr;
            m->in_ptrs.push_back(c ? c : ptr(w));
        }
        m->out_at.push_back(m->out_ptrs.size());
        for (int w : st.out) m->out_ptrs.push_back(ptr(w));
    }
    for (int w : p.inputs) m->input_dst.push_back(ptr(w));
    for (int w : p.outputs) {
        const float* c = p.fixed[static_cast<std::size_t>(w)];
        // An output can be a constant or share the range of an input, so its source is looked up
        // like any kernel input.
        m->output_src.push_back(c ? c : ptr(w));
    }
    return State(std::move(plan), std::move(m));
}

// Clears values in place and keeps every pointer, so the state can start a new stream without
// being created again.
Result<void> State::reset() {
    std::fill(mem_->arena.begin(), mem_->arena.end(), 0.0f);
    for (auto& s : mem_->states) {
        if (s) s->reset();
    }
    return {};
}

VELMO_REALTIME Result<void> State::run_into(std::span<const std::span<const float>> inputs,
                                            std::span<const std::span<float>> outputs) {
    const Plan::Impl& p = plan_->impl();
    // All counts and sizes are checked before the first copy, so a refused call leaves the arena
    // and the kernels' history as they were.
    if (inputs.size() != p.inputs.size() || outputs.size() != p.outputs.size()) {
        return Err(Error{"onnx: run with " + std::to_string(inputs.size()) + " inputs and " +
                         std::to_string(outputs.size()) + " outputs, plan has " +
                         std::to_string(p.inputs.size()) + " and " + std::to_string(p.outputs.size())});
    }
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        // Only the total number of floats is compared; the caller's shape is not seen here.
        if (inputs[k].size() != p.in_sizes[k]) {
            return Err(Error{"onnx: input '" + p.in_names[k] + "' has " + std::to_string(inputs[k].size()) +
                             " values, expected " + std::to_string(p.in_sizes[k])});
        }
    }
    for (std::size_t k = 0; k < outputs.size(); ++k) {
        if (outputs[k].size() != p.out_sizes[k]) {
            return Err(Error{"onnx: output '" + p.out_names[k] + "' buffer has " +
                             std::to_string(outputs[k].size()) + " values, expected " +
                             std::to_string(p.out_sizes[k])});
        }
    }
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        // The test keeps memcpy away from the possibly null pointers of empty buffers.
        if (p.in_sizes[k]) std::memcpy(mem_->input_dst[k], inputs[k].data(), p.in_sizes[k] * sizeof(float));
    }
    // Step order is topological, so each kernel finds its inputs written. Kernel states carry over
    // to the next call, so frames must be passed in stream order.
    for (std::size_t s = 0; s < p.steps.size(); ++s) {
        p.steps[s].kernel->run(mem_->in_ptrs.data() + mem_->in_at[s], mem_->out_ptrs.data() + mem_->out_at[s],
                               mem_->states[s].get());
    }
    for (std::size_t k = 0; k < outputs.size(); ++k) {
        if (p.out_sizes[k]) std::memcpy(outputs[k].data(), mem_->output_src[k], p.out_sizes[k] * sizeof(float));
    }
    return {};
}

VELMO_REALTIME Result<void> State::run_into(std::span<const Tensor> inputs, std::span<Tensor> outputs) {
    // Fixed arrays on the stack spare this path a heap allocation; 32 tensors on a side pass, 33
    // are refused.
    constexpr std::size_t kMax = 32;
    if (inputs.size() > kMax || outputs.size() > kMax) return Err(Error{"onnx: too many tensors"});
    std::span<const float> ins[kMax];
    std::span<float> outs[kMax];
    for (std::size_t k = 0; k < inputs.size(); ++k) ins[k] = inputs[k].values();
    for (std::size_t k = 0; k < outputs.size(); ++k) outs[k] = outputs[k].values();
    return run_into(std::span<const std::span<const float>>(ins, inputs.size()),
                    std::span<const std::span<float>>(outs, outputs.size()));
}

// Shapes come from the plan, in output order, so the result fits the size checks in run_into.
std::vector<Tensor> State::make_outputs() const {
    std::vector<Tensor> out;
    const Plan::Impl& p = plan_->impl();
    for (const auto& s : p.out_shapes) out.emplace_back(s);
    return out;
}

// Allocates fresh outputs on each call; run_into with reused tensors avoids that.
Result<std::vector<Tensor>> State::run(std::span<const Tensor> inputs) {
    auto out = make_outputs();
    auto r = run_into(inputs, out);
    if (!r) return Err(r.error());
    return out;
}

}  // namespace onnx_stream
