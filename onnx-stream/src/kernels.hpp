// Kernels: one per operator, built once for fixed shapes (weights packed at
// build), run without allocating. Per-stream memory (history, recurrent
// state, scratch) lives in a KState the run state owns.
#pragma once

#include <memory>
#include <vector>

#include "graph.hpp"

namespace onnx_stream::detail {

using Dims = std::vector<std::int64_t>;

struct KState {
    virtual ~KState() = default;
    virtual void reset() = 0;
};

class Kernel {
public:
    virtual ~Kernel() = default;
    // in[k] / out[k] point at each input / output (nullptr for omitted or
    // integer inputs).
    virtual void run(const float* const* in, float* const* out, KState* st) const = 0;
    virtual std::unique_ptr<KState> make_state() const { return nullptr; }

    int post = -1;          // unary activation fused onto output 0
    float post_alpha = 0;
    std::size_t out0 = 0;   // elements of output 0
    void finish(float* y) const;
};

struct KernelInput {
    Dims shape;
    ValuePtr konst;
};

velmo::Result<std::unique_ptr<Kernel>, Error> make_kernel(const Graph& g, const Node& n,
                                                          const std::vector<KernelInput>& ins,
                                                          const std::vector<Dims>& outs);

}  // namespace onnx_stream::detail
