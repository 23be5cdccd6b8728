// Index arithmetic over dense row-major tensors, shared by constant folding
// and the kernels' precomputed source tables.
#pragma once

#include <cstdint>
#include <vector>

namespace onnx_stream::detail {

inline std::int64_t numel(const std::vector<std::int64_t>& dims) {
    std::int64_t n = 1;
    for (auto x : dims) n *= x;
    return n;
}

inline std::vector<std::int64_t> strides_of(const std::vector<std::int64_t>& dims) {
    std::vector<std::int64_t> s(dims.size(), 1);
    for (std::size_t k = dims.size(); k-- > 1;) s[k - 1] = s[k] * dims[k];
    return s;
}

// Calls f(out_index, in_offset) for every output element of a strided view
// of the input that starts at `base`.
template <class F>
void walk(const std::vector<std::int64_t>& out, const std::vector<std::int64_t>& in_strides,
          std::int64_t base, F f) {
    const std::int64_t total = numel(out);
    std::vector<std::int64_t> idx(out.size(), 0);
    std::int64_t off = base;
    for (std::int64_t o = 0; o < total; ++o) {
        f(o, off);
        for (std::size_t k = out.size(); k-- > 0;) {
            ++idx[k];
            off += in_strides[k];
            if (idx[k] < out[k]) break;
            off -= in_strides[k] * idx[k];
            idx[k] = 0;
        }
    }
}

}  // namespace onnx_stream::detail
