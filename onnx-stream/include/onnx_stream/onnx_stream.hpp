// onnx_stream: a small inference engine for streaming ONNX graphs.
//
// It reads an ONNX model from bytes (its own bounds-checked protobuf reader,
// external data refused), infers shapes with one streaming symbol standing
// for the time axis, folds the integer shape arithmetic, and turns the graph
// into a plan that consumes and produces exactly one frame per run, keeping
// convolution history and recurrent state in a run state between runs.
//
// The stages, each its own type, each printable with describe():
//
//   Model::from_bytes(bytes)           loaded: the ONNX graph as read
//     .declare_symbol("S")             the streaming symbol
//     .set_input_fact(i, {S...})       f32 input shapes by position
//     .set_input_names / set_inputs_from_nodes, .set_output_names
//     .analyse()                       optional early check of the facts
//     .into_typed()                 -> TypedModel: shapes known, shape math folded
//     .declutter()                  -> SimplifiedModel: no-op nodes removed
//     .into_pulsed(1)               -> PulsedModel: one frame per run;
//                                      output_fact(i) gives axis and delay
//     .into_plan()                  -> shared_ptr<const Plan>: optimised, immutable
//   State::create(plan)             -> State: all streaming memory of one stream
//
// Threads: building a plan allocates and may take milliseconds; do it off the
// audio thread. A Plan is immutable and may be shared by any number of
// threads and States. A State belongs to one thread at a time.
//
// Cost: State::create allocates everything a run needs. run_into() is
// realtime code (see velmo/realtime.hpp): it does not allocate, lock or
// block, provided the caller's output buffers have the plan's sizes (an error
// result does allocate its message). run() is a convenience that allocates
// its output tensors.
//
// Errors: every fallible call returns velmo::Result<T, Error>; the message
// names the node and operator involved where there is one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velmo/realtime.hpp"
#include "velmo/result.hpp"

namespace onnx_stream {

struct Error {
    std::string message;
};

template <class T>
using Result = velmo::Result<T, Error>;

namespace detail {
struct Graph;  // the engine's internal graph; opaque to users
}

// One dimension of an input fact: a fixed size or the streaming symbol.
struct Dim {
    std::int64_t size = 0;  // ignored when streaming
    bool streaming = false;

    static Dim fixed(std::int64_t n) { return Dim{n, false}; }
    static Dim symbol() { return Dim{0, true}; }
};

// The fact given to one graph input: element type f32 and this shape, in
// which at most one dimension is the streaming symbol.
struct InputFact {
    std::vector<Dim> shape;
};

// A dense, row-major f32 tensor that owns its values.
class Tensor {
public:
    Tensor() = default;
    explicit Tensor(std::vector<std::size_t> shape);  // zero-filled
    Tensor(std::vector<std::size_t> shape, std::vector<float> values);  // sizes must agree

    const std::vector<std::size_t>& shape() const { return shape_; }
    std::size_t size() const { return values_.size(); }
    std::span<float> values() { return values_; }
    std::span<const float> values() const { return values_; }
    float* data() { return values_.data(); }
    const float* data() const { return values_.data(); }

private:
    std::vector<std::size_t> shape_;
    std::vector<float> values_;
};

class TypedModel;
class SimplifiedModel;
class PulsedModel;
class Plan;

// Loaded stage: the graph as read from the ONNX bytes.
class Model {
public:
    static Result<Model> from_bytes(std::span<const std::uint8_t> bytes);

    // Names the streaming symbol (one per model; "S" for our graphs).
    Result<void> declare_symbol(std::string name);
    // Gives the graph input at `position` (declared order) element type f32
    // and this shape. Streaming dims need declare_symbol first.
    Result<void> set_input_fact(std::size_t position, InputFact fact);
    // Re-declares the graph inputs as these named input wires, in this order
    // (a wire computed inside the graph is refused). Facts stay with their wire.
    Result<void> set_input_names(const std::vector<std::string>& names);
    // Re-declares the graph inputs as every output of each named node, in
    // this order (a graph input counts as a node of its own name); the nodes
    // are removed. A new input without a fact takes the fact set at its
    // position before this call.
    Result<void> set_inputs_from_nodes(const std::vector<std::string>& node_names);
    // Declares the graph outputs as these named wires, in this order.
    Result<void> set_output_names(const std::vector<std::string>& names);

    // Checks that every input has a fact; shape inference runs in into_typed.
    Result<void> analyse() const;
    // Infers every wire's shape, folds shape arithmetic into constants.
    Result<TypedModel> into_typed() &&;

    std::string describe() const;

    Model(Model&&) noexcept;
    Model& operator=(Model&&) noexcept;
    ~Model();

private:
    explicit Model(std::unique_ptr<detail::Graph> g);
    std::unique_ptr<detail::Graph> g_;
};

// Typed stage: every wire has a shape (possibly in the streaming symbol).
class TypedModel {
public:
    Result<SimplifiedModel> declutter() &&;
    std::string describe() const;

    TypedModel(TypedModel&&) noexcept;
    TypedModel& operator=(TypedModel&&) noexcept;
    ~TypedModel();

private:
    friend class Model;
    explicit TypedModel(std::unique_ptr<detail::Graph> g);
    std::unique_ptr<detail::Graph> g_;
};

// Simplified stage: identities, no-op reshapes and dead nodes removed.
class SimplifiedModel {
public:
    // Converts to a graph that runs `pulse` frames per call (only 1 is
    // supported). Fails with an "unsupported" error naming the node when an
    // operator mixes time steps in a way the engine cannot stream.
    Result<PulsedModel> into_pulsed(std::size_t pulse = 1) &&;
    std::string describe() const;

    SimplifiedModel(SimplifiedModel&&) noexcept;
    SimplifiedModel& operator=(SimplifiedModel&&) noexcept;
    ~SimplifiedModel();

private:
    friend class TypedModel;
    explicit SimplifiedModel(std::unique_ptr<detail::Graph> g);
    std::unique_ptr<detail::Graph> g_;
};

// Streaming facts of one pulsed output.
struct PulsedFact {
    std::optional<std::size_t> axis;  // the streaming axis, none if not streaming
    std::size_t delay = 0;            // frames the output lags its input
    std::vector<std::size_t> shape;   // shape of one run's output
};

// Pulsed stage: one frame per run, with each output's delay.
class PulsedModel {
public:
    std::size_t output_count() const;
    Result<PulsedFact> output_fact(std::size_t index) const;
    // Converts back to a fixed-shape graph, optimises it and makes the plan.
    Result<std::shared_ptr<const Plan>> into_plan() &&;
    std::string describe() const;

    PulsedModel(PulsedModel&&) noexcept;
    PulsedModel& operator=(PulsedModel&&) noexcept;
    ~PulsedModel();

private:
    friend class SimplifiedModel;
    explicit PulsedModel(std::unique_ptr<detail::Graph> g);
    std::unique_ptr<detail::Graph> g_;
};

// The immutable, executable form of a pulsed graph.
class Plan {
public:
    std::size_t input_count() const;
    std::size_t output_count() const;
    const std::vector<std::size_t>& input_shape(std::size_t i) const;
    const std::vector<std::size_t>& output_shape(std::size_t i) const;
    const std::string& input_name(std::size_t i) const;
    const std::string& output_name(std::size_t i) const;
    std::string describe() const;

    ~Plan();
    struct Impl;
    explicit Plan(std::unique_ptr<Impl> impl);
    const Impl& impl() const { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// The streaming memory of one stream through a plan.
class State {
public:
    static Result<State> create(std::shared_ptr<const Plan> plan);

    // Sets all history and recurrent state to zero, as after create().
    Result<void> reset();

    // Runs one frame: inputs in declared order, each holding exactly the
    // plan's input size; writes every output (declared order) into the
    // caller's buffers, each exactly the plan's output size. No allocation.
    VELMO_REALTIME Result<void> run_into(std::span<const std::span<const float>> inputs,
                                         std::span<const std::span<float>> outputs);
    VELMO_REALTIME Result<void> run_into(std::span<const Tensor> inputs,
                                         std::span<Tensor> outputs);
    // Tensors of the plan's output shapes, for run_into.
    std::vector<Tensor> make_outputs() const;
    // Runs one frame and returns new output tensors (allocates them).
    Result<std::vector<Tensor>> run(std::span<const Tensor> inputs);

    const Plan& plan() const { return *plan_; }

    State(State&&) noexcept;
    State& operator=(State&&) noexcept;
    ~State();

private:
    struct Memory;
    State(std::shared_ptr<const Plan> plan, std::unique_ptr<Memory> mem);
    std::shared_ptr<const Plan> plan_;
    std::unique_ptr<Memory> mem_;
};

}  // namespace onnx_stream
