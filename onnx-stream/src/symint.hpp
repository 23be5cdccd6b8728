// Arithmetic on sizes that may hold the streaming symbol.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "graph.hpp"

namespace onnx_stream::detail {

// int64 arithmetic wraps around, as ONNX runtimes compute it: a hostile file
// can overflow, and the sizes it gets are then refused by the shape checks.
inline std::int64_t wrap_add(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
inline std::int64_t wrap_sub(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}
inline std::int64_t wrap_mul(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}
// Whether a / d and a % d are defined.
inline bool can_divide(std::int64_t a, std::int64_t d) {
    return d != 0 && !(d == -1 && a == std::numeric_limits<std::int64_t>::min());
}

inline SymInt operator+(SymInt a, SymInt b) {
    return {wrap_add(a.s, b.s), wrap_add(a.c, b.c)};
}
inline SymInt operator-(SymInt a, SymInt b) {
    return {wrap_sub(a.s, b.s), wrap_sub(a.c, b.c)};
}

// Product, when at most one factor holds the symbol.
inline std::optional<SymInt> mul(SymInt a, SymInt b) {
    if (a.s != 0 && b.s != 0) return std::nullopt;
    if (a.s == 0) return SymInt{wrap_mul(a.c, b.s), wrap_mul(a.c, b.c)};
    return SymInt{wrap_mul(b.c, a.s), wrap_mul(b.c, a.c)};
}

// Exact quotient, when one exists that does not depend on the symbol's value.
inline std::optional<SymInt> exact_div(SymInt a, SymInt b) {
    if (b.s == 0) {
        if (!can_divide(a.s, b.c) || !can_divide(a.c, b.c) || a.s % b.c != 0 || a.c % b.c != 0)
            return std::nullopt;
        return SymInt{a.s / b.c, a.c / b.c};
    }
    if (!can_divide(a.s, b.s) || a.s % b.s != 0) return std::nullopt;
    std::int64_t q = a.s / b.s;
    if (a.c != wrap_mul(q, b.c)) return std::nullopt;
    return SymInt{0, q};
}

// Integer division rounding toward minus infinity, fixed operands only.
inline std::optional<SymInt> floor_div(SymInt a, SymInt b) {
    if (a.s != 0 || b.s != 0) return exact_div(a, b);
    if (!can_divide(a.c, b.c)) return std::nullopt;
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
