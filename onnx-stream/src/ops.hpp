// Operator parameters read the same way by inference, folding, pulsing and
// the kernels, so they cannot disagree.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "graph.hpp"
#include "symint.hpp"

namespace onnx_stream::detail {

// Fixed integer values of a constant input; nullopt if absent or symbolic.
std::optional<std::vector<std::int64_t>> const_ints(const Graph& g, int wire);

struct SliceAxis {
    std::int64_t start = 0;  // first index, already clamped
    std::int64_t step = 1;
    SymInt count;            // elements taken
};
// One entry per input axis (untouched axes take everything).
velmo::Result<std::vector<SliceAxis>, Error> slice_params(const Graph& g, const Node& n,
                                                          const std::vector<SymInt>& in);

// Pads as [begin..., end...] over the input's rank (constant mode only).
velmo::Result<std::vector<std::int64_t>, Error> pad_params(const Graph& g, const Node& n,
                                                           std::size_t rank, float* value);

// Axes of Squeeze/Unsqueeze/ReduceMean: attribute before opset 13 (18 for
// ReduceMean), input 1 after; normalised against `rank`.
velmo::Result<std::vector<std::size_t>, Error> axes_param(const Graph& g, const Node& n,
                                                          std::size_t rank, bool from_input);

// Split sizes along the split axis.
velmo::Result<std::vector<std::int64_t>, Error> split_params(const Graph& g, const Node& n,
                                                             SymInt dim, std::size_t* axis,
                                                             std::size_t rank);

velmo::Result<std::vector<SymInt>, Error> broadcast(const Node& n,
                                                    const std::vector<SymInt>& a,
                                                    const std::vector<SymInt>& b);

bool is_unary(const std::string& op);
bool is_binary(const std::string& op);

inline float unary_apply(int kind, float x, float alpha) {
    switch (kind) {
        case 0: return x > 0.0f ? x : 0.0f;                      // Relu
        case 1: return 1.0f / (1.0f + std::exp(-x));              // Sigmoid
        case 2: return std::tanh(x);                              // Tanh
        case 3: return std::sqrt(x);                              // Sqrt
        case 4: return x >= 0.0f ? x : alpha * x;                 // LeakyRelu
        case 5: return x > 20.0f ? x : std::log1p(std::exp(x));   // Softplus
        case 6: return -x;                                        // Neg
        case 7: return std::exp(x);                               // Exp
        case 8: return std::fabs(x);                              // Abs
        case 9: return 1.0f / x;                                  // Reciprocal
        case 10: return std::log(x);                              // Log
        case 11: return x;                                        // Identity-like
        default: return x;
    }
}
int unary_kind(const std::string& op);

// Einsum of two operands, classified into batched matrix multiply.
struct EinsumSpec {
    std::string a, b, out;
};
velmo::Result<EinsumSpec, Error> parse_einsum(const Node& n);

}  // namespace onnx_stream::detail
