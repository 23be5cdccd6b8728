// Arithmetic on sizes that may hold the streaming symbol.
#pragma once

#include <optional>
#include <vector>

#include "graph.hpp"

namespace onnx_stream::detail {

inline SymInt operator+(SymInt a, SymInt b) { return {a.s + b.s, a.c + b.c}; }
inline SymInt operator-(SymInt a, SymInt b) { return {a.s - b.s, a.c - b.c}; }

// Product, when at most one factor holds the symbol.
inline std::optional<SymInt> mul(SymInt a, SymInt b) {
    if (a.s != 0 && b.s != 0) return std::nullopt;
    if (a.s == 0) return SymInt{a.c * b.s, a.c * b.c};
    return SymInt{b.c * a.s, b.c * a.c};
}

// Exact quotient, when one exists that does not depend on the symbol's value.
inline std::optional<SymInt> exact_div(SymInt a, SymInt b) {
    if (b.s == 0) {
        if (b.c == 0 || a.s % b.c != 0 || a.c % b.c != 0) return std::nullopt;
        return SymInt{a.s / b.c, a.c / b.c};
    }
    if (a.s % b.s != 0) return std::nullopt;
    std::int64_t q = a.s / b.s;
    if (a.c != q * b.c) return std::nullopt;
    return SymInt{0, q};
}

// Integer division rounding toward minus infinity, fixed operands only.
inline std::optional<SymInt> floor_div(SymInt a, SymInt b) {
    if (a.s != 0 || b.s != 0) return exact_div(a, b);
    if (b.c == 0) return std::nullopt;
    std::int64_t q = a.c / b.c;
    if ((a.c % b.c != 0) && ((a.c < 0) != (b.c < 0))) --q;
    return SymInt{0, q};
}

inline std::optional<SymInt> product(const std::vector<SymInt>& dims, std::size_t from,
                                     std::size_t to) {
    SymInt p{0, 1};
    for (std::size_t k = from; k < to && k < dims.size(); ++k) {
        auto m = mul(p, dims[k]);
        if (!m) return std::nullopt;
        p = *m;
    }
    return p;
}

inline std::vector<SymInt> fixed_shape(const std::vector<std::int64_t>& s) {
    std::vector<SymInt> r;
    for (auto d : s) r.push_back(SymInt{0, d});
    return r;
}

// Normalises a possibly negative axis; nullopt when out of range.
inline std::optional<std::size_t> norm_axis(std::int64_t axis, std::size_t rank) {
    const auto r = static_cast<std::int64_t>(rank);
    if (axis < -r || axis >= r) return std::nullopt;
    return static_cast<std::size_t>(axis < 0 ? axis + r : axis);
}

}  // namespace onnx_stream::detail
