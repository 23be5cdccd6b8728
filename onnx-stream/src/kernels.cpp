// Kernels for the supported operators. Weights are packed once at build into
// the layout the row kernel wants (K x N), index-moving operators become a
// precomputed source table, and everything a run touches is sized up front.
#include "kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops.hpp"
#include "strided.hpp"
#include "simd.hpp"
#include "symint.hpp"

namespace onnx_stream::detail {

using velmo::Err;

// Applies an activation merged into this kernel, in place on the first output. A negative post
// means none; 0, 1 and 2 are Relu, sigmoid and tanh, and other codes go through unary_apply. out0
// must hold the element count of that output, which is why the builders set it.
void Kernel::finish(float* y) const {
    if (post < 0) return;
    if (post == 0) {
        // Relu, the common case, in a loop the compiler vectorises.
        for (std::size_t k = 0; k < out0; ++k) y[k] = y[k] > 0.0f ? y[k] : 0.0f;
        return;
    }
    if (post == 1 || post == 2) {
        (post == 1 ? simd().sigmoid : simd().tanh)(out0, y);
        return;
    }
    for (std::size_t k = 0; k < out0; ++k) y[k] = unary_apply(post, y[k], post_alpha);
}

namespace {




// Scratch and history of one kernel in one run state.
struct Buffers : KState {
    // Buffers are addressed by position, and each kernel fixes the meaning of its positions in
    // make_state. run casts the KState pointer without a check, so a state must be used with the
    // kind of kernel that created it, and with the same sizes.
    std::vector<std::vector<float>> bufs;
    std::vector<std::size_t> keep;  // buffers that hold history: zeroed by reset
    std::vector<std::vector<float>> initial;  // reset values per kept buffer (empty: zeros)
    // Returns the kept buffers to their starting values. Scratch buffers are left alone because a
    // run overwrites what it reads from them. Buffer sizes do not change, so a reset allocates
    // nothing.
    void reset() override {
        for (std::size_t k = 0; k < keep.size(); ++k) {
            auto& b = bufs[keep[k]];
            if (k < initial.size() && !initial[k].empty()) {
                std::copy(initial[k].begin(), initial[k].end(), b.begin());
            } else {
                std::fill(b.begin(), b.end(), 0.0f);
            }
        }
    }
};

// ---- elementwise --------------------------------------------------------

class UnaryK : public Kernel {
public:
    // Kinds 1 and 2 have vector versions that work in place, hence the copy to the output first.
    // The remaining kinds are computed element by element.
    int kind;
    float alpha;
    std::size_t n;
    void run(const float* const* in, float* const* out, KState*) const override {
        const float* x = in[0];
        float* y = out[0];
        if (kind == 1 || kind == 2) {
            std::copy(x, x + n, y);
            (kind == 1 ? simd().sigmoid : simd().tanh)(n, y);
        } else {
            for (std::size_t k = 0; k < n; ++k) y[k] = unary_apply(kind, x[k], alpha);
        }
        finish(y);
    }
};

// Elementwise operation with broadcasting. The builder picks one of four access patterns, and loop
// tests them in order: equal sizes, b repeating, a repeating, and index tables for the rest. Only
// the last one pays for an indirect load per element.
class BinaryK : public Kernel {
public:
    int op = 0;  // 0 add 1 sub 2 mul 3 div 4 pow
    std::size_t n = 0;
    bool flat = false;                      // both operands have the output's shape
    std::size_t nb_tail = 0;                // b repeats with this period (0: use tables)
    std::size_t na_tail = 0;                // a repeats with this period
    std::vector<std::int32_t> ia, ib;
    static float apply(int op, float a, float b) {
        switch (op) {
            case 0: return a + b;
            case 1: return a - b;
            case 2: return a * b;
            case 3: return a / b;
            default: return std::pow(a, b);
        }
    }
    // The operation is a template parameter so that the switch in apply is resolved at compile
    // time instead of for each element.
    template <int OP>
    void loop(const float* a, const float* b, float* y) const {
        if (flat) {
            for (std::size_t k = 0; k < n; ++k) y[k] = apply(OP, a[k], b[k]);
        } else if (nb_tail) {
            // The period divides n, because b equals the trailing dimensions of the output. With
            // output [2, 3] and b = [3], b[0..2] is used once for each of the two rows.
            for (std::size_t k = 0; k < n; k += nb_tail) {
                for (std::size_t j = 0; j < nb_tail; ++j) y[k + j] = apply(OP, a[k + j], b[j]);
            }
        } else if (na_tail) {
            for (std::size_t k = 0; k < n; k += na_tail) {
                for (std::size_t j = 0; j < na_tail; ++j) y[k + j] = apply(OP, a[j], b[k + j]);
            }
        } else {
            for (std::size_t k = 0; k < n; ++k) y[k] = apply(OP, a[ia[k]], b[ib[k]]);
        }
    }
    void run(const float* const* in, float* const* out, KState*) const override {
        switch (op) {
            case 0: loop<0>(in[0], in[1], out[0]); break;
            case 1: loop<1>(in[0], in[1], out[0]); break;
            case 2: loop<2>(in[0], in[1], out[0]); break;
            case 3: loop<3>(in[0], in[1], out[0]); break;
            default: loop<4>(in[0], in[1], out[0]);
        }
        finish(out[0]);
    }
};

// Strides for reading d as if it had the shape of out. Dimensions are aligned at the right, and
// those of size 1 or missing get stride 0 so that they repeat. For [3, 1] read as [2, 3, 4] the
// result is [0, 1, 0]. d must not have more dimensions than out.
std::vector<std::int64_t> bcast_strides(const Dims& d, const Dims& out) {
    auto s = strides_of(d);
    std::vector<std::int64_t> r(out.size(), 0);
    for (std::size_t k = 0; k < d.size(); ++k) r[out.size() - d.size() + k] = d[k] == 1 ? 0 : s[k];
    return r;
}

// True when `small` broadcast to `out` repeats with period numel(small):
// it equals the trailing dims of `out`, leading ones aside.
bool is_tail(const Dims& small, const Dims& out) {
    std::size_t lead = 0;
    while (lead < small.size() && small[lead] == 1) ++lead;
    const std::size_t r = small.size() - lead;
    if (r > out.size()) return false;
    for (std::size_t k = 0; k < r; ++k) {
        // Dimensions must match exactly here. [3, 1] against [2, 3, 4] fails because its elements
        // repeat individually rather than as a block, and such shapes need the tables.
        if (small[lead + k] != out[out.size() - r + k]) return false;
    }
    return true;
}

// ---- data movement ------------------------------------------------------

// out_j[i] = (src >= 0) ? in[which][off] : value; covers Transpose, Slice,
// Pad, Gather, Concat and Split.
class MoveK : public Kernel {
public:
    // One entry per output element: which input to read, with a negative number for the fill
    // value, and the flat offset in that input. Both vectors have the same length.
    struct Map {
        std::vector<std::int16_t> which;
        std::vector<std::int64_t> off;
    };
    std::vector<Map> maps;
    float value = 0;
    void run(const float* const* in, float* const* out, KState*) const override {
        for (std::size_t o = 0; o < maps.size(); ++o) {
            const Map& m = maps[o];
            float* y = out[o];
            // An output nobody uses may be passed as null, as can happen with Split.
            if (!y) continue;
            for (std::size_t k = 0; k < m.off.size(); ++k) {
                y[k] = m.which[k] < 0 ? value : in[m.which[k]][m.off[k]];
            }
        }
        finish(out[0]);
    }
};

// Sums listed elements for each output. offs holds the input offsets of all outputs one after
// another, and those of output o lie from starts[o] up to starts[o + 1], so starts has one more
// entry than there are outputs.
class ReduceMeanK : public Kernel {
public:
    std::vector<std::int64_t> starts, offs;
    float scale = 1;
    void run(const float* const* in, float* const* out, KState*) const override {
        for (std::size_t o = 0; o + 1 < starts.size(); ++o) {
            float s = 0;
            for (auto k = starts[o]; k < starts[o + 1]; ++k) s += in[0][offs[static_cast<std::size_t>(k)]];
            out[0][o] = s * scale;
        }
        finish(out[0]);
    }
};

// Hands back the input of `frames` runs ago, and zeros until that many runs have passed or after a
// reset. The history is a flat buffer with the oldest frame first.
class DelayK : public Kernel {
public:
    std::size_t frame = 0;   // elements of one frame
    std::size_t frames = 0;  // frames of delay
    std::unique_ptr<KState> make_state() const override {
        auto s = std::make_unique<Buffers>();
        s->bufs.push_back(std::vector<float>(frame * frames, 0.0f));
        s->keep = {0};
        return s;
    }
    void run(const float* const* in, float* const* out, KState* st) const override {
        auto& h = static_cast<Buffers*>(st)->bufs[0];
        // Emit the oldest frame, shift the others down by one, then store the new one at the end.
        // The output is written before the input is saved, so the two must not share memory. It
        // needs at least one frame of delay; with exactly one the shift moves nothing.
        std::memcpy(out[0], h.data(), frame * sizeof(float));
        std::memmove(h.data(), h.data() + frame, (frames - 1) * frame * sizeof(float));
        std::memcpy(h.data() + (frames - 1) * frame, in[0], frame * sizeof(float));
    }
};

// Batch normalisation reduced to y = a * x + b per channel. The builder folds scale, bias, mean
// and variance into a and b. Data is laid out as [outer][channel][inner].
class BatchNormK : public Kernel {
public:
    std::vector<float> a, b;
    std::size_t outer = 0, inner = 0;
    void run(const float* const* in, float* const* out, KState*) const override {
        const std::size_t c = a.size();
        for (std::size_t o = 0; o < outer; ++o) {
            for (std::size_t ch = 0; ch < c; ++ch) {
                const float* x = in[0] + (o * c + ch) * inner;
                float* y = out[0] + (o * c + ch) * inner;
                for (std::size_t k = 0; k < inner; ++k) y[k] = x[k] * a[ch] + b[ch];
            }
        }
        finish(out[0]);
    }
};

// ---- convolution --------------------------------------------------------

// 2-D convolution over NCHW (1-D maps to H = 1). A streaming spatial axis
// keeps `hist` slices of past input, prepended before the current ones.
class ConvK : public Kernel {
public:
    std::int64_t N = 1, C = 1, H = 1, W = 1, M = 1, G = 1, kh = 1, kw = 1;
    std::int64_t sh = 1, sw = 1, dh = 1, dw = 1, ph0 = 0, ph1 = 0, pw0 = 0, pw1 = 0;
    std::int64_t OH = 1, OW = 1;
    // The streaming axis is expected to have stride 1, which conv_shape enforces: history moves on
    // by exactly the input length per run, and a larger stride would need a phase as well.
    int stream = -1;  // 0: H streams, 1: W streams
    std::int64_t hist = 0;
    std::vector<float> w;     // [M][C/G * kh * kw]
    std::vector<float> bias;  // [M] or empty
    const Simd* sx = nullptr;
    bool direct = false;  // 1x1, stride 1, no pads, no history: input is its own im2col

    // Size of the padded plane: input, fixed pads at both ends and, on the streaming axis, the
    // history. H = 1, hist = 2 and no pads give 3 rows, enough for a kernel of height 3 to produce
    // one new row.
    std::int64_t Hp() const { return H + ph0 + ph1 + (stream == 0 ? hist : 0); }
    std::int64_t Wp() const { return W + pw0 + pw1 + (stream == 1 ? hist : 0); }
    std::unique_ptr<KState> make_state() const override {
        auto s = std::make_unique<Buffers>();
        const std::int64_t cg = C / G;
        // Buffer 0 is the padded input, 1 the im2col matrix for a single group and 2 the history.
        // Buffer 0 starts at zero and its pad cells are not written later, so the padding stays
        // zero from run to run without being cleared.
        s->bufs.push_back(std::vector<float>(static_cast<std::size_t>(N * C * Hp() * Wp()), 0.0f));
        s->bufs.push_back(std::vector<float>(static_cast<std::size_t>(cg * kh * kw * OH * OW), 0.0f));
        // History: N*C*hist slices of the other axis' unpadded length.
        const std::int64_t other = stream == 0 ? W : H;
        s->bufs.push_back(std::vector<float>(static_cast<std::size_t>(N * C * hist * other), 0.0f));
        s->keep = {2};
        return s;
    }
    // Runs in two stages. First the input is copied into the padded plane behind the history, and
    // the history is renewed. Then, per batch item and group, the patches are unrolled into rows
    // and the convolution becomes a matrix product with the weights. The direct case skips both
    // copies.
    void run(const float* const* in, float* const* out, KState* st) const override {
        auto& b = static_cast<Buffers*>(st)->bufs;
        const float* x = in[0];
        float* y = out[0];
        const std::int64_t cg = C / G, mg = M / G, K = cg * kh * kw, P = OH * OW;
        const std::int64_t hp = Hp(), wp = Wp();
        const float* src = x;
        if (!direct) {
            float* pad = b[0].data();
            float* hs = b[2].data();
            // Lay out [history | input] with the fixed pads around it.
            const std::int64_t h_off = ph0 + (stream == 0 ? hist : 0);
            const std::int64_t w_off = pw0 + (stream == 1 ? hist : 0);
            for (std::int64_t nc = 0; nc < N * C; ++nc) {
                float* pl = pad + nc * hp * wp;
                const float* xl = x + nc * H * W;
                for (std::int64_t i = 0; i < H; ++i) {
                    std::memcpy(pl + (h_off + i) * wp + w_off, xl + i * W,
                                static_cast<std::size_t>(W) * sizeof(float));
                }
                // The old history is copied in before the new one is taken out, and the input is
                // already in place. Keep that order: when the input is shorter than the history,
                // part of the new history comes from the old. With hist = 3 and one new row, two
                // old rows survive.
                if (hist > 0) {
                    float* hl = hs + nc * hist * (stream == 0 ? W : H);
                    if (stream == 0) {
                        for (std::int64_t i = 0; i < hist; ++i) {
                            std::memcpy(pl + (ph0 + i) * wp + pw0, hl + i * W,
                                        static_cast<std::size_t>(W) * sizeof(float));
                        }
                        // New history: the last `hist` rows of [history | input].
                        for (std::int64_t i = 0; i < hist; ++i) {
                            std::memcpy(hl + i * W, pl + (ph0 + H + i) * wp + pw0,
                                        static_cast<std::size_t>(W) * sizeof(float));
                        }
                    } else {
                        // With W streaming the history is a strip of `hist` columns, stored row by
                        // row, so it cannot be moved in whole rows and is copied by element.
                        for (std::int64_t i = 0; i < H; ++i) {
                            for (std::int64_t j = 0; j < hist; ++j) {
                                pl[(ph0 + i) * wp + pw0 + j] = hl[i * hist + j];
                            }
                        }
                        for (std::int64_t i = 0; i < H; ++i) {
                            for (std::int64_t j = 0; j < hist; ++j) {
                                // The joined strip starts at column pw0 and is hist + W wide, so
                                // its last `hist` columns begin at pw0 + W.
                                hl[i * hist + j] = pl[(ph0 + i) * wp + pw0 + W + j];
                            }
                        }
                    }
                }
            }
            src = pad;
        }
        float* col = b[1].data();
        for (std::int64_t n = 0; n < N; ++n) {
            for (std::int64_t g = 0; g < G; ++g) {
                const float* cols = nullptr;
                if (direct) {
                    // For a 1x1 kernel the im2col matrix equals the input planes: K is C/G and P
                    // is H * W, so the row spacing already fits.
                    cols = src + (n * C + g * cg) * H * W;
                } else {
                    const float* base = src + (n * C + g * cg) * hp * wp;
                    std::int64_t r = 0;
                    for (std::int64_t ci = 0; ci < cg; ++ci) {
                        for (std::int64_t i = 0; i < kh; ++i) {
                            for (std::int64_t j = 0; j < kw; ++j, ++r) {
                                // Row r collects, for one weight position (channel ci, kernel row
                                // i, kernel column j), the input value it meets at each of the P
                                // output positions. r advances in the same order as the weights
                                // are stored, so w can be used as the left matrix without
                                // rearranging.
                                float* cr = col + r * P;
                                for (std::int64_t oy = 0; oy < OH; ++oy) {
                                    // Output row oy begins at input row oy * sh, and kernel row i
                                    // lies i * dh further down. With sh = 2, dh = 1, oy = 1 and i
                                    // = 2 it reads row 4 of the padded plane.
                                    const float* sr = base + ci * hp * wp + (oy * sh + i * dh) * wp + j * dw;
                                    for (std::int64_t ox = 0; ox < OW; ++ox) cr[oy * OW + ox] = sr[ox * sw];
                                }
                            }
                        }
                    }
                    cols = col;
                }
                for (std::int64_t m = 0; m < mg; ++m) {
                    const std::int64_t co = g * mg + m;
                    float* yr = y + (n * M + co) * P;
                    const float bv = bias.empty() ? 0.0f : bias[static_cast<std::size_t>(co)];
                    // The row kernels add to what is in the output, so it must start at the bias,
                    // or at zero.
                    for (std::int64_t p = 0; p < P; ++p) yr[p] = bv;
                }
                // Four channels at once: each column block of the im2col rows
                // is loaded once for four outputs.
                std::int64_t m = 0;
                {
                    for (; m + 4 <= mg; m += 4) {
                        const std::int64_t co = g * mg + m;
                        sx->rows4(static_cast<std::size_t>(K), static_cast<std::size_t>(P), w.data() + co * K,
                                  static_cast<std::size_t>(K), cols, static_cast<std::size_t>(P),
                                  y + (n * M + co) * P, static_cast<std::size_t>(P));
                    }
                }
                // Channels left over after the groups of four: mg = 6 takes one step of four and
                // two single ones. A depthwise convolution has mg = 1 and runs through here
                // entirely.
                for (; m < mg; ++m) {
                    const std::int64_t co = g * mg + m;
                    sx->rows(static_cast<std::size_t>(K), static_cast<std::size_t>(P), w.data() + co * K, cols,
                             static_cast<std::size_t>(P), y + (n * M + co) * P);
                }
            }
        }
        finish(y);
    }
};

// Transposed convolution by scattering: every input value is multiplied by the kernel and added
// into the output at stride distance. End pads are not stored, as they merely shorten OH and OW.
class ConvTK : public Kernel {
public:
    std::int64_t N = 1, C = 1, H = 1, W = 1, M = 1, G = 1, kh = 1, kw = 1;
    std::int64_t sh = 1, sw = 1, dh = 1, dw = 1, ph0 = 0, pw0 = 0, OH = 1, OW = 1;
    std::vector<float> w;  // [C][M/G][kh][kw]
    std::vector<float> bias;
    void run(const float* const* in, float* const* out, KState*) const override {
        const float* x = in[0];
        float* y = out[0];
        const std::int64_t cg = C / G, mg = M / G;
        for (std::int64_t n = 0; n < N; ++n) {
            for (std::int64_t co = 0; co < M; ++co) {
                float* yr = y + (n * M + co) * OH * OW;
                const float bv = bias.empty() ? 0.0f : bias[static_cast<std::size_t>(co)];
                // The bias goes in first because the contributions of all input channels of a
                // group are accumulated on top of it.
                for (std::int64_t p = 0; p < OH * OW; ++p) yr[p] = bv;
            }
            for (std::int64_t ci = 0; ci < C; ++ci) {
                // Groups split the input channels into blocks of cg and the output channels into
                // blocks of mg. With C = 4, M = 6 and G = 2, input channel 3 is in group 1 and
                // feeds output channels 3 to 5.
                const std::int64_t g = ci / cg;
                const float* xr = x + (n * C + ci) * H * W;
                for (std::int64_t m = 0; m < mg; ++m) {
                    const std::int64_t co = g * mg + m;
                    float* yr = y + (n * M + co) * OH * OW;
                    const float* wr = w.data() + (ci * mg + m) * kh * kw;
                    for (std::int64_t iy = 0; iy < H; ++iy) {
                        for (std::int64_t i = 0; i < kh; ++i) {
                            const std::int64_t oy = iy * sh - ph0 + i * dh;
                            if (oy < 0 || oy >= OH) continue;
                            for (std::int64_t ix = 0; ix < W; ++ix) {
                                const float v = xr[iy * W + ix];
                                for (std::int64_t j = 0; j < kw; ++j) {
                                    // Kernel positions falling outside the output are dropped, and
                                    // that is how the pads crop. With sw = 2, pw0 = 1 and dw = 1,
                                    // input 0 meets columns -1, 0 and 1, of which the first is
                                    // skipped.
                                    const std::int64_t ox = ix * sw - pw0 + j * dw;
                                    if (ox < 0 || ox >= OW) continue;
                                    yr[oy * OW + ox] += v * wr[i * kw + j];
                                }
                            }
                        }
                    }
                }
            }
        }
        finish(y);
    }
};

// ---- matrix products ----------------------------------------------------

// Batched rows: for each of `batches`, for each of `m` rows of A (K long),
// y_row = bias + A_row * B (K x N, row-major).
class MatMulK : public Kernel {
public:
    // K is the contracted length, Nn the columns of the result and Mm its rows per batch. a_off
    // and b_off must have one entry per batch; the length of a_off sets the number of batches.
    std::int64_t K = 0, Nn = 0, Mm = 0;
    std::vector<std::int64_t> a_off, b_off;  // per batch, in elements
    std::vector<float> bconst;               // B when constant
    Packed bpacked;                          // B packed, when constant and shared by all batches
    bool use_packed = false;
    std::vector<float> bias;                 // [Mm][Nn] or [Nn] or empty
    bool bias_rows = false;
    bool trans_a = false;
    const Simd* sx = nullptr;
    // Call this once b_off and bconst are final, because it decides from them whether a single
    // packed copy of B will do. One offset other than 0 means batches read different matrices, and
    // then the unpacked rows are used. It also sets sx, which run needs either way.
    void prepare() {
        use_packed = !bconst.empty() &&
                     std::all_of(b_off.begin(), b_off.end(), [](std::int64_t o) { return o == 0; });
        if (use_packed) {
            bpacked = pack_matrix(static_cast<std::size_t>(K), static_cast<std::size_t>(Nn), bconst.data(),
                                  static_cast<std::size_t>(Nn));
        }
        sx = &simd();
    }
    std::unique_ptr<KState> make_state() const override {
        auto s = std::make_unique<Buffers>();
        // The scratch holds the transposed A and stays empty when there is nothing to transpose.
        // No history is kept, so a reset changes nothing.
        s->bufs.push_back(std::vector<float>(trans_a ? static_cast<std::size_t>(Mm * K) : 0));
        return s;
    }
    void run(const float* const* in, float* const* out, KState* st) const override {
        const float* a = in[0];
        const float* b = bconst.empty() ? in[1] : bconst.data();
        float* y = out[0];
        // This path prepares one Mm x K matrix, so it fits the single batch that build_gemm sets
        // up and not several.
        if (trans_a) {
            // A arrives K x M; rows need M x K.
            float* t = static_cast<Buffers*>(st)->bufs[0].data();
            for (std::int64_t i = 0; i < Mm; ++i) {
                for (std::int64_t k = 0; k < K; ++k) t[i * K + k] = a[k * Mm + i];
            }
            a = t;
        }
        for (std::size_t bt = 0; bt < a_off.size(); ++bt) {
            for (std::int64_t m = 0; m < Mm; ++m) {
                float* yr = y + (static_cast<std::int64_t>(bt) * Mm + m) * Nn;
                if (bias.empty()) {
                    std::fill(yr, yr + Nn, 0.0f);
                } else {
                    // Without bias_rows one row of Nn values serves all rows of the result; with
                    // it each row has its own.
                    const float* br = bias.data() + (bias_rows ? m * Nn : 0);
                    std::copy(br, br + Nn, yr);
                }
                if (use_packed) {
                    // Both product routines add into yr, so it has to hold the bias or zero before
                    // the call.
                    sx->packed(bpacked, a + a_off[bt] + m * K, yr);
                } else {
                    sx->rows(static_cast<std::size_t>(K), static_cast<std::size_t>(Nn),
                             a + a_off[bt] + m * K, b + b_off[bt], static_cast<std::size_t>(Nn), yr);
                }
            }
        }
        finish(y);
    }
};

// Einsum as batched matrix multiply: A gathered to [batch][freeA][K], B to
// [batch][K][freeB] (packed once when constant), product scattered to the
// output order.
class EinsumK : public Kernel {
public:
    // Products of the sizes of the letters in each class: batch letters, those free in A, those
    // free in B, and the summed ones. A class without letters counts as 1.
    std::int64_t batch = 1, fa = 1, fb = 1, K = 1;
    std::vector<std::int64_t> amap, bmap, omap;  // gather tables
    bool a_identity = false, o_identity = false;
    std::vector<float> bconst;
    std::vector<Packed> bpacked;  // per batch, when B is constant
    const Simd* sx = nullptr;
    std::unique_ptr<KState> make_state() const override {
        auto s = std::make_unique<Buffers>();
        s->bufs.push_back(std::vector<float>(static_cast<std::size_t>(batch * fa * K)));
        // When B is constant it was gathered and packed at build time, and no room is needed for
        // it here.
        s->bufs.push_back(std::vector<float>(bconst.empty() ? static_cast<std::size_t>(batch * K * fb) : 0));
        s->bufs.push_back(std::vector<float>(static_cast<std::size_t>(batch * fa * fb)));
        return s;
    }
    void run(const float* const* in, float* const* out, KState* st) const override {
        auto& bu = static_cast<Buffers*>(st)->bufs;
        const float* a = in[0];
        // If A is already in the wanted order it is used where it lies and the gather is saved.
        if (!a_identity) {
            float* t = bu[0].data();
            for (std::size_t k = 0; k < amap.size(); ++k) t[k] = in[0][amap[k]];
            a = t;
        }
        const float* b = bconst.data();
        if (bconst.empty()) {
            float* t = bu[1].data();
            for (std::size_t k = 0; k < bmap.size(); ++k) t[k] = in[1][bmap[k]];
            b = t;
        }
        // When the product order equals the output order the result is formed directly in the
        // output buffer; otherwise it goes to scratch and is scattered afterwards. The fill comes
        // first because the row routines accumulate.
        float* prod = o_identity ? out[0] : bu[2].data();
        std::fill(prod, prod + batch * fa * fb, 0.0f);
        for (std::int64_t g = 0; g < batch; ++g) {
            for (std::int64_t i = 0; i < fa; ++i) {
                if (!bpacked.empty()) {
                    sx->packed(bpacked[static_cast<std::size_t>(g)], a + (g * fa + i) * K, prod + (g * fa + i) * fb);
                } else {
                    sx->rows(static_cast<std::size_t>(K), static_cast<std::size_t>(fb), a + (g * fa + i) * K,
                             b + g * K * fb, static_cast<std::size_t>(fb), prod + (g * fa + i) * fb);
                }
            }
        }
        if (!o_identity) {
            for (std::size_t k = 0; k < omap.size(); ++k) out[0][k] = prod[omap[k]];
        }
        finish(out[0]);
    }
};

// ---- GRU ----------------------------------------------------------------

class GruK : public Kernel {
public:
    std::int64_t T = 1, B = 1, I = 1, Hd = 1;
    bool lbr = false;
    std::vector<float> wt;    // [I][3H]
    std::vector<float> rzr;   // [H][2H]
    std::vector<float> rh;    // [H][H]
    std::vector<float> bw, br;  // [3H] each
    std::vector<float> h0;    // [B][H]
    Packed pw, pzr, ph;       // the three matrices above, packed
    const Simd* sx = nullptr;
    std::unique_ptr<KState> make_state() const override {
        auto s = std::make_unique<Buffers>();
        // The hidden state starts at h0 and is the one kept buffer. The copy in `initial` lets a
        // reset bring back h0 instead of zeros.
        s->bufs.push_back(h0);                                              // h
        s->bufs.push_back(std::vector<float>(static_cast<std::size_t>(3 * Hd)));  // gx
        s->bufs.push_back(std::vector<float>(static_cast<std::size_t>(2 * Hd)));  // gzr
        s->bufs.push_back(std::vector<float>(static_cast<std::size_t>(Hd)));      // gh
        s->bufs.push_back(std::vector<float>(static_cast<std::size_t>(Hd)));      // r*h
        s->keep = {0};
        s->initial = {h0};
        return s;
    }
    // For each step and batch item: one product of the input with the weights for both gates and
    // the candidate, one product of the state with the gate weights, then the candidate, then the
    // new state. Steps must go in order, as each one reads the h left by the previous.
    void run(const float* const* in, float* const* out, KState* st) const override {
        auto& bu = static_cast<Buffers*>(st)->bufs;
        const auto hd = static_cast<std::size_t>(Hd);
        float* gx = bu[1].data();
        float* gzr = bu[2].data();
        float* gh = bu[3].data();
        float* rhv = bu[4].data();
        for (std::int64_t t = 0; t < T; ++t) {
            for (std::int64_t b = 0; b < B; ++b) {
                float* h = bu[0].data() + b * Hd;
                const float* x = in[0] + (t * B + b) * I;
                std::copy(bw.begin(), bw.end(), gx);
                // gx receives 3H values in the order update gate, reset gate, candidate. gzr holds
                // the first two, so gzr[k] is the update gate and gzr[hd + k] the reset gate.
                sx->packed(pw, x, gx);
                std::copy(br.begin(), br.begin() + static_cast<std::ptrdiff_t>(2 * hd), gzr);
                sx->packed(pzr, h, gzr);
                std::copy(br.begin() + static_cast<std::ptrdiff_t>(2 * hd), br.end(), gh);
                for (std::size_t k = 0; k < 2 * hd; ++k) gzr[k] += gx[k];
                sx->sigmoid(2 * hd, gzr);
                // The two variants differ in where the reset gate acts. With linear_before_reset
                // it scales the finished product, recurrent bias included; otherwise it scales the
                // state before the product, and the bias is added unscaled.
                if (lbr) {
                    sx->packed(ph, h, gh);
                    for (std::size_t k = 0; k < hd; ++k) gh[k] = gx[2 * hd + k] + gzr[hd + k] * gh[k];
                } else {
                    for (std::size_t k = 0; k < hd; ++k) rhv[k] = gzr[hd + k] * h[k];
                    sx->packed(ph, rhv, gh);
                    for (std::size_t k = 0; k < hd; ++k) gh[k] += gx[2 * hd + k];
                }
                sx->tanh(hd, gh);
                // Blend of candidate and old state: an update gate of 1 keeps h and 0 replaces it.
                // With z = 0.25, candidate 0.8 and h = 0.4 the result is 0.6 + 0.1 = 0.7. The
                // state is overwritten in place, so its products must be finished by now.
                for (std::size_t k = 0; k < hd; ++k) h[k] = (1.0f - gzr[k]) * gh[k] + gzr[k] * h[k];
                if (out[0]) std::copy(h, h + hd, out[0] + (t * B + b) * Hd);
            }
        }
        // The final state of all batch items. A merged activation applies to the first output and
        // leaves this one and the stored state untouched.
        if (out[1]) std::copy(bu[0].begin(), bu[0].end(), out[1]);
        if (out[0]) finish(out[0]);
    }
};

// ---- builders -----------------------------------------------------------

Error bad(const Node& n, const std::string& what) { return node_error(n, what); }

// Returns the constant f32 data of input k, or null when the input is missing, computed at run
// time or of another type. The builders use null both for "not given" and for "not acceptable".
// The pointer refers to the tensor held by ins, so copy the data if it must outlast the build.
const std::vector<float>* fconst(const std::vector<KernelInput>& ins, std::size_t k) {
    if (k >= ins.size() || !ins[k].konst || ins[k].konst->dtype != DType::F32) return nullptr;
    return &ins[k].konst->f;
}

// What both convolutions read the same way: constant weights, the spatial
// rank and strides, dilations and pads with their defaults filled in.
struct ConvAttrs {
    // Points into the input tensor and owns nothing.
    const std::vector<float>* weights;
    std::size_t sp;
    std::vector<std::int64_t> st, dl, pd;
};

velmo::Result<ConvAttrs, Error> conv_attrs(const Node& n, const std::vector<KernelInput>& ins,
                                           const char* rank_error) {
    const auto* wv = fconst(ins, 1);
    if (!wv) return Err(bad(n, "weights must be constant f32"));
    // The subtraction is unsigned, so a rank below 2 wraps to a huge number. The range check on
    // the next line rejects that along with rank 2 and ranks above 4.
    const std::size_t sp = ins[0].shape.size() - 2;
    if (sp < 1 || sp > 2) return Err(bad(n, rank_error));
    ConvAttrs a{wv, sp, n.get_ints("strides"), n.get_ints("dilations"), n.get_ints("pads")};
    a.st.resize(sp, 1);
    a.dl.resize(sp, 1);
    a.pd.resize(2 * sp, 0);
    return a;
}

// Turns the node into a ConvK. Channel and group consistency was established by conv_shape, and
// the output sizes are taken from `out` rather than computed again.
velmo::Result<std::unique_ptr<Kernel>, Error> build_conv(const Node& n,
                                                         const std::vector<KernelInput>& ins,
                                                         const Dims& out) {
    const Dims& x = ins[0].shape;
    const Dims& wd = ins[1].shape;
    auto attrs = conv_attrs(n, ins, "only 1-D and 2-D convolutions are supported");
    if (!attrs) return Err(attrs.error());
    const auto& [wv, sp, st, dl, pd] = *attrs;
    auto k = std::make_unique<ConvK>();
    k->N = x[0];
    k->C = x[1];
    k->M = wd[0];
    k->G = n.get_int("group", 1);
    // ONNX lists the begins of both axes before the ends, so pd is top, left, bottom, right. A 1-D
    // convolution uses the W axis and leaves the H fields at their defaults of height 1 with no
    // pads.
    if (sp == 2) {
        k->H = x[2]; k->W = x[3]; k->kh = wd[2]; k->kw = wd[3];
        k->sh = st[0]; k->sw = st[1]; k->dh = dl[0]; k->dw = dl[1];
        k->ph0 = pd[0]; k->pw0 = pd[1]; k->ph1 = pd[2]; k->pw1 = pd[3];
        k->OH = out[2]; k->OW = out[3];
    } else {
        k->W = x[2]; k->kw = wd[2]; k->sw = st[0]; k->dw = dl[0];
        k->pw0 = pd[0]; k->pw1 = pd[1]; k->OW = out[2];
    }
    const std::int64_t axis = n.get_int("_stream_axis", -1);
    if (axis >= 0) {
        // The attribute counts spatial axes: 0 is H and 1 is W for 2-D. A 1-D signal lies along W,
        // so its axis 0 has to become 1.
        k->stream = sp == 2 ? static_cast<int>(axis) : 1;
        k->hist = n.get_int("_history", 0);
    }
    k->w = *wv;
    if (const auto* bv = fconst(ins, 2)) k->bias = *bv;
    k->sx = &simd();
    // Shifting or skipping of any kind, history included, rules the shortcut out, because the
    // input would no longer line up with the output position by position. Dilation does not matter
    // for a kernel of one tap.
    k->direct = k->kh == 1 && k->kw == 1 && k->sh == 1 && k->sw == 1 && k->ph0 == 0 &&
                k->ph1 == 0 && k->pw0 == 0 && k->pw1 == 0 && k->hist == 0;
    k->out0 = static_cast<std::size_t>(numel(out));
    return std::unique_ptr<Kernel>(std::move(k));
}

velmo::Result<std::unique_ptr<Kernel>, Error> build_convt(const Node& n,
                                                          const std::vector<KernelInput>& ins,
                                                          const Dims& out) {
    const Dims& x = ins[0].shape;
    const Dims& wd = ins[1].shape;
    auto attrs = conv_attrs(n, ins, "only 1-D and 2-D transposed convolutions");
    if (!attrs) return Err(attrs.error());
    const auto& [wv, sp, st, dl, pd] = *attrs;
    auto k = std::make_unique<ConvTK>();
    k->N = x[0];
    k->C = x[1];
    k->G = n.get_int("group", 1);
    // The weights are [C, M/G, ...], so the total number of output channels is the second
    // dimension times the groups.
    k->M = wd[1] * k->G;
    if (sp == 2) {
        k->H = x[2]; k->W = x[3]; k->kh = wd[2]; k->kw = wd[3];
        k->sh = st[0]; k->sw = st[1]; k->dh = dl[0]; k->dw = dl[1];
        // End pads and output padding are already contained in the output sizes, so they are not
        // passed on.
        k->ph0 = pd[0]; k->pw0 = pd[1]; k->OH = out[2]; k->OW = out[3];
    } else {
        k->W = x[2]; k->kw = wd[2]; k->sw = st[0]; k->dw = dl[0]; k->pw0 = pd[0]; k->OW = out[2];
    }
    k->w = *wv;
    if (const auto* bv = fconst(ins, 2)) k->bias = *bv;
    k->out0 = static_cast<std::size_t>(numel(out));
    return std::unique_ptr<Kernel>(std::move(k));
}

// Accepts a forward GRU with default activations and constant weights, then rearranges the ONNX
// matrices so that the input or state is the row vector on the left of each product.
velmo::Result<std::unique_ptr<Kernel>, Error> build_gru(const Node& n,
                                                        const std::vector<KernelInput>& ins) {
    const Attr* dir = n.attr("direction");
    if (dir && dir->s != "forward") return Err(bad(n, "only forward GRUs are supported"));
    if (const Attr* acts = n.attr("activations"); acts && acts->kind != Attr::Other) {
        return Err(bad(n, "custom activations are not supported"));
    }
    if (n.has("clip")) return Err(bad(n, "clip is not supported"));
    if (n.in.size() > 4 && n.in[4] >= 0) return Err(bad(n, "sequence lengths are not supported"));
    const auto* w = fconst(ins, 1);
    const auto* r = fconst(ins, 2);
    if (!w || !r) return Err(bad(n, "W and R must be constant"));
    auto k = std::make_unique<GruK>();
    const Dims& x = ins[0].shape;
    k->T = x[0];
    k->B = x[1];
    k->I = x[2];
    k->Hd = n.get_int("hidden_size", 0);
    k->lbr = n.get_int("linear_before_reset", 0) != 0;
    const std::int64_t H = k->Hd, I = k->I;
    if (static_cast<std::int64_t>(w->size()) != 3 * H * I || static_cast<std::int64_t>(r->size()) != 3 * H * H) {
        return Err(bad(n, "W or R do not match hidden_size"));
    }
    k->wt.assign(static_cast<std::size_t>(I * 3 * H), 0.0f);
    for (std::int64_t g = 0; g < 3 * H; ++g) {
        // ONNX stores W as [3H, I], one row per output unit. The row kernel wants [I, 3H], so it
        // is transposed: element (g, i) moves to i * 3H + g.
        for (std::int64_t i = 0; i < I; ++i) k->wt[static_cast<std::size_t>(i * 3 * H + g)] = (*w)[static_cast<std::size_t>(g * I + i)];
    }
    k->rzr.assign(static_cast<std::size_t>(H * 2 * H), 0.0f);
    k->rh.assign(static_cast<std::size_t>(H * H), 0.0f);
    for (std::int64_t g = 0; g < 3 * H; ++g) {
        for (std::int64_t i = 0; i < H; ++i) {
            const float v = (*r)[static_cast<std::size_t>(g * H + i)];
            // R is transposed and split at the same time. Its first 2H rows are the gates, needed
            // together at the start of a step; the last H belong to the candidate, whose product
            // may have to wait for the reset gate.
            if (g < 2 * H) {
                k->rzr[static_cast<std::size_t>(i * 2 * H + g)] = v;
            } else {
                k->rh[static_cast<std::size_t>(i * H + g - 2 * H)] = v;
            }
        }
    }
    k->bw.assign(static_cast<std::size_t>(3 * H), 0.0f);
    k->br.assign(static_cast<std::size_t>(3 * H), 0.0f);
    if (n.in.size() > 3 && n.in[3] >= 0) {
        const auto* b = fconst(ins, 3);
        // B holds 3H biases for the input weights followed by 3H for the recurrent ones, in the
        // same gate order. Without it both stay zero.
        if (!b || static_cast<std::int64_t>(b->size()) != 6 * H) return Err(bad(n, "B must be constant [1, 6H]"));
        std::copy(b->begin(), b->begin() + 3 * H, k->bw.begin());
        std::copy(b->begin() + 3 * H, b->end(), k->br.begin());
    }
    k->h0.assign(static_cast<std::size_t>(k->B * H), 0.0f);
    if (n.in.size() > 5 && n.in[5] >= 0) {
        const auto* h = fconst(ins, 5);
        if (!h || h->size() != k->h0.size()) return Err(bad(n, "initial_h must be constant [1, B, H]"));
        k->h0 = *h;
    }
    k->sx = &simd();
    k->pw = pack_matrix(static_cast<std::size_t>(I), static_cast<std::size_t>(3 * H), k->wt.data(), static_cast<std::size_t>(3 * H));
    k->pzr = pack_matrix(static_cast<std::size_t>(H), static_cast<std::size_t>(2 * H), k->rzr.data(), static_cast<std::size_t>(2 * H));
    k->ph = pack_matrix(static_cast<std::size_t>(H), static_cast<std::size_t>(H), k->rh.data(), static_cast<std::size_t>(H));
    // run works with the packed matrices, so the plain copies are released from use here.
    k->wt.clear();
    k->rzr.clear();
    k->rh.clear();
    k->out0 = static_cast<std::size_t>(k->T * k->B * H);
    return std::unique_ptr<Kernel>(std::move(k));
}

// Works out the per-batch offsets for both operands and leaves the rest to MatMulK. Shapes were
// checked when they were inferred, so a mismatch is not looked for again.
velmo::Result<std::unique_ptr<Kernel>, Error> build_matmul(const Node&,
                                                           const std::vector<KernelInput>& ins,
                                                           const Dims& out) {
    Dims a = ins[0].shape, b = ins[1].shape;
    if (a.size() == 1) a.insert(a.begin(), 1);
    if (b.size() == 1) b.push_back(1);
    auto k = std::make_unique<MatMulK>();
    k->Mm = a[a.size() - 2];
    k->K = a.back();
    k->Nn = b.back();
    Dims ba(a.begin(), a.end() - 2), bb(b.begin(), b.end() - 2);
    const std::size_t r = std::max(ba.size(), bb.size());
    Dims batch(r, 1);
    for (std::size_t i = 0; i < r; ++i) {
        // Align the batch dimensions at the right and treat a missing one as 1. The test is
        // written as a sum because i - (r - size) would wrap for unsigned values.
        const std::int64_t x = i + ba.size() >= r ? ba[i + ba.size() - r] : 1;
        const std::int64_t y = i + bb.size() >= r ? bb[i + bb.size() - r] : 1;
        batch[i] = std::max(x, y);
    }
    auto sa = bcast_strides(ba, batch), sb = bcast_strides(bb, batch);
    // The strides count whole matrices, so they are scaled to elements here. Batches [2, 1] and
    // [3] combine to [2, 3]: A uses matrices 0, 0, 0, 1, 1, 1 and B uses 0, 1, 2, 0, 1, 2.
    walk(batch, sa, 0, [&](std::int64_t, std::int64_t off) { k->a_off.push_back(off * k->Mm * k->K); });
    walk(batch, sb, 0, [&](std::int64_t, std::int64_t off) { k->b_off.push_back(off * k->K * k->Nn); });
    if (const auto* bv = fconst(ins, 1)) k->bconst = *bv;
    k->prepare();
    k->out0 = static_cast<std::size_t>(numel(out));
    return std::unique_ptr<Kernel>(std::move(k));
}

// Gemm mapped onto MatMulK. Everything that depends on B, C, alpha and beta is folded into the
// constants, leaving one product with bias for the run.
velmo::Result<std::unique_ptr<Kernel>, Error> build_gemm(const Node& n,
                                                         const std::vector<KernelInput>& ins,
                                                         const Dims& out) {
    const auto* bv = fconst(ins, 1);
    if (!bv) return Err(bad(n, "B must be constant"));
    const float alpha = n.get_float("alpha", 1.0f), beta = n.get_float("beta", 1.0f);
    const bool ta = n.get_int("transA", 0) != 0, tb = n.get_int("transB", 0) != 0;
    auto k = std::make_unique<MatMulK>();
    k->Mm = out[0];
    k->Nn = out[1];
    k->K = ta ? ins[0].shape[0] : ins[0].shape[1];
    k->trans_a = ta;
    k->a_off = {0};
    k->b_off = {0};
    k->bconst.assign(static_cast<std::size_t>(k->K * k->Nn), 0.0f);
    for (std::int64_t q = 0; q < k->K; ++q) {
        for (std::int64_t j = 0; j < k->Nn; ++j) {
            // B is brought into K x N order and scaled by alpha. With transB it arrives as N x K,
            // so row and column trade places in the index.
            const float v = tb ? (*bv)[static_cast<std::size_t>(j * k->K + q)] : (*bv)[static_cast<std::size_t>(q * k->Nn + j)];
            k->bconst[static_cast<std::size_t>(q * k->Nn + j)] = alpha * v;
        }
    }
    if (n.in.size() > 2 && n.in[2] >= 0) {
        const auto* cv = fconst(ins, 2);
        if (!cv) return Err(bad(n, "C must be constant"));
        const Dims& cd = ins[2].shape;
        Dims full{k->Mm, k->Nn};
        // C may be a scalar, a row, a column or a full matrix. It is expanded to Mm x Nn and
        // scaled by beta, so that row m of the bias can be copied directly.
        auto sc = bcast_strides(cd, full);
        k->bias.resize(static_cast<std::size_t>(k->Mm * k->Nn));
        walk(full, sc, 0, [&](std::int64_t o, std::int64_t i) {
            k->bias[static_cast<std::size_t>(o)] = beta * (*cv)[static_cast<std::size_t>(i)];
        });
        k->bias_rows = true;
    }
    k->prepare();
    k->out0 = static_cast<std::size_t>(numel(out));
    return std::unique_ptr<Kernel>(std::move(k));
}

velmo::Result<std::unique_ptr<Kernel>, Error> build_einsum(const Node& n,
                                                           const std::vector<KernelInput>& ins,
                                                           const Dims& out) {
    auto spec = parse_einsum(n);
    if (!spec) return Err(spec.error());
    const EinsumSpec& e = *spec;
    auto dim = [&](char c) -> std::int64_t {
        auto p = e.a.find(c);
        if (p != std::string::npos) return ins[0].shape[p];
        return ins[1].shape[e.b.find(c)];
    };
    // Sort the letters by where they occur: in both operands and the output is batch, in both but
    // not the output is summed, in one operand and the output is free. For "bij,bjk->bik" that
    // makes b the batch, j the sum, i free in A and k free in B.
    std::string batch, fa, fb, kk;
    for (char c : e.a) {
        const bool inb = e.b.find(c) != std::string::npos, ino = e.out.find(c) != std::string::npos;
        if (inb && ino) batch += c;
        else if (inb) kk += c;
        else if (ino) fa += c;
        else return Err(bad(n, "einsum letters summed within one operand are not supported"));
    }
    for (char c : e.b) {
        const bool ina = e.a.find(c) != std::string::npos, ino = e.out.find(c) != std::string::npos;
        if (!ina && ino) fb += c;
        else if (!ina) return Err(bad(n, "einsum letters summed within one operand are not supported"));
    }
    auto size = [&](const std::string& s) {
        std::int64_t p = 1;
        for (char c : s) p *= dim(c);
        return p;
    };
    auto k = std::make_unique<EinsumK>();
    k->batch = size(batch);
    k->fa = size(fa);
    k->fb = size(fb);
    k->K = size(kk);
    // Gather table of an operand laid out in `order` letters.
    auto table = [&](const std::string& src, const Dims& sdims, const std::string& order) {
        auto ss = strides_of(sdims);
        Dims od;
        std::vector<std::int64_t> st;
        for (char c : order) {
            od.push_back(dim(c));
            st.push_back(ss[src.find(c)]);
        }
        std::vector<std::int64_t> t;
        walk(od, st, 0, [&](std::int64_t, std::int64_t off) { t.push_back(off); });
        return t;
    };
    auto identity = [](const std::vector<std::int64_t>& t) {
        for (std::size_t q = 0; q < t.size(); ++q) {
            if (t[q] != static_cast<std::int64_t>(q)) return false;
        }
        return true;
    };
    k->amap = table(e.a, ins[0].shape, batch + fa + kk);
    k->a_identity = identity(k->amap);
    auto bmap = table(e.b, ins[1].shape, batch + kk + fb);
    if (const auto* bv = fconst(ins, 1)) {
        // A constant B is gathered right here and bmap stays empty. run recognises the case by
        // bconst being filled.
        for (auto off : bmap) k->bconst.push_back((*bv)[static_cast<std::size_t>(off)]);
    } else {
        k->bmap = std::move(bmap);
    }
    // Output: position in out order -> position in [batch][fa][fb].
    const std::string prod = batch + fa + fb;
    Dims pd;
    for (char c : prod) pd.push_back(dim(c));
    auto ps = strides_of(pd);
    std::vector<std::int64_t> st;
    // For "ij,jk->ki" with i = 2 and k = 3 the product is stored as [2][3]. Reading it in k, i
    // order uses strides 1 and 3, so omap is 0, 3, 1, 4, 2, 5.
    for (char c : e.out) st.push_back(ps[prod.find(c)]);
    walk(out, st, 0, [&](std::int64_t, std::int64_t off) { k->omap.push_back(off); });
    k->o_identity = identity(k->omap);
    k->sx = &simd();
    // One packed matrix per batch item, taken from consecutive blocks of K * fb elements. The loop
    // does nothing when B is computed at run time.
    for (std::int64_t g = 0; g < k->batch && !k->bconst.empty(); ++g) {
        k->bpacked.push_back(pack_matrix(static_cast<std::size_t>(k->K), static_cast<std::size_t>(k->fb),
                                         k->bconst.data() + g * k->K * k->fb, static_cast<std::size_t>(k->fb)));
    }
    k->out0 = static_cast<std::size_t>(numel(out));
    return std::unique_ptr<Kernel>(std::move(k));
}

}  // namespace

// Builds the kernel for one node from fixed shapes, with sizes and constants copied in so that a
// run does no lookups in the graph. The output shapes must be those from inference; outs needs at
// least one entry, or at() throws.
velmo::Result<std::unique_ptr<Kernel>, Error> make_kernel(const Graph& g, const Node& n,
                                                          const std::vector<KernelInput>& ins,
                                                          const std::vector<Dims>& outs) {
    const std::string& op = n.op;
    const Dims& out = outs.at(0);
    const std::size_t total = static_cast<std::size_t>(numel(out));
    if (is_unary(op)) {
        auto k = std::make_unique<UnaryK>();
        k->kind = unary_kind(op);
        // 0.01 is the ONNX default slope of LeakyRelu. Kinds that take no alpha are unaffected by
        // it.
        k->alpha = n.get_float("alpha", 0.01f);
        k->n = total;
        k->out0 = total;
        return std::unique_ptr<Kernel>(std::move(k));
    }
    if (is_binary(op)) {
        auto k = std::make_unique<BinaryK>();
        k->op = op == "Add" ? 0 : op == "Sub" ? 1 : op == "Mul" ? 2 : op == "Div" ? 3 : 4;
        k->n = total;
        k->out0 = total;
        const Dims& a = ins[0].shape;
        const Dims& b = ins[1].shape;
        const auto na = static_cast<std::size_t>(numel(a)), nb = static_cast<std::size_t>(numel(b));
        // An operand with as many elements as the output repeats nothing, so leading ones such as
        // [1, 3] against [3] do not matter. If one operand is smaller, the block-repeat form is
        // tried before falling back to tables.
        if (na == total && nb == total) {
            k->flat = true;
        } else if (na == total && is_tail(b, out) && nb > 0) {
            k->nb_tail = nb;
        } else if (nb == total && is_tail(a, out) && na > 0) {
            k->na_tail = na;
        } else {
            // Tables are needed for patterns like [2, 1] with [1, 3], where both operands repeat:
            // ia becomes 0, 0, 0, 1, 1, 1 and ib 0, 1, 2, 0, 1, 2.
            auto sa = bcast_strides(a, out), sb = bcast_strides(b, out);
            walk(out, sa, 0, [&](std::int64_t, std::int64_t i) { k->ia.push_back(static_cast<std::int32_t>(i)); });
            walk(out, sb, 0, [&](std::int64_t, std::int64_t i) { k->ib.push_back(static_cast<std::int32_t>(i)); });
        }
        return std::unique_ptr<Kernel>(std::move(k));
    }
    if (op == "Conv") return build_conv(n, ins, out);
    if (op == "ConvTranspose") return build_convt(n, ins, out);
    if (op == "GRU") return build_gru(n, ins);
    if (op == "MatMul") return build_matmul(n, ins, out);
    if (op == "Gemm") return build_gemm(n, ins, out);
    if (op == "Einsum") return build_einsum(n, ins, out);
    if (op == "Delay") {
        auto k = std::make_unique<DelayK>();
        // One run handles one frame, and that frame is the whole output of the node.
        k->frame = total;
        k->frames = static_cast<std::size_t>(n.get_int("_frames", 1));
        k->out0 = total;
        return std::unique_ptr<Kernel>(std::move(k));
    }
    if (op == "BatchNormalization") {
        const auto *sc = fconst(ins, 1), *bi = fconst(ins, 2), *mu = fconst(ins, 3), *va = fconst(ins, 4);
        if (!sc || !bi || !mu || !va) return Err(bad(n, "statistics must be constant"));
        auto k = std::make_unique<BatchNormK>();
        const float eps = n.get_float("epsilon", 1e-5f);
        const Dims& x = ins[0].shape;
        if (x.size() < 2 || static_cast<std::int64_t>(sc->size()) != x[1]) return Err(bad(n, "bad channels"));
        for (std::size_t c = 0; c < sc->size(); ++c) {
            // Expand (x - mean) / sqrt(var + eps) * scale + bias. With scale 2, variance 4, mean
            // 3, bias 1 and eps negligible, a = 1 and b = -2, so x = 5 gives 3.
            const float a = (*sc)[c] / std::sqrt((*va)[c] + eps);
            k->a.push_back(a);
            k->b.push_back((*bi)[c] - (*mu)[c] * a);
        }
        k->outer = static_cast<std::size_t>(x[0]);
        k->inner = static_cast<std::size_t>(numel(Dims(x.begin() + 2, x.end())));
        k->out0 = total;
        return std::unique_ptr<Kernel>(std::move(k));
    }
    if (op == "ReduceMean") {
        auto k = std::make_unique<ReduceMeanK>();
        const Dims& x = ins[0].shape;
        auto axes = axes_param(g, n, x.size(), g.opset >= 18);
        if (!axes) return Err(axes.error());
        // An empty axes list reduces over everything, matching the shape inference.
        std::vector<bool> red(x.size(), axes->empty());
        for (auto a : *axes) red[a] = true;
        Dims kept, gone;
        std::vector<std::int64_t> ks, gs;
        auto xs = strides_of(x);
        std::int64_t count = 1;
        for (std::size_t d = 0; d < x.size(); ++d) {
            if (red[d]) {
                gone.push_back(x[d]);
                gs.push_back(xs[d]);
                count *= x[d];
            } else {
                kept.push_back(x[d]);
                ks.push_back(xs[d]);
            }
        }
        k->starts.push_back(0);
        // The outer walk visits outputs and the inner one the elements that fold into each. For
        // [2, 3] reduced over axis 0 the offsets are 0, 3, 1, 4, 2, 5 and the starts 0, 2, 4, 6.
        walk(kept, ks, 0, [&](std::int64_t, std::int64_t base) {
            walk(gone, gs, base, [&](std::int64_t, std::int64_t off) { k->offs.push_back(off); });
            k->starts.push_back(static_cast<std::int64_t>(k->offs.size()));
        });
        // Reducing over an axis of length 0 sums nothing. The scale of 0 then avoids a division by
        // zero and the output is 0.
        k->scale = count ? 1.0f / static_cast<float>(count) : 0.0f;
        k->out0 = total;
        return std::unique_ptr<Kernel>(std::move(k));
    }
    // Data movement through gather tables.
    auto k = std::make_unique<MoveK>();
    k->out0 = total;
    const Dims& x = ins[0].shape;
    auto xs = strides_of(x);
    // Map for an output that reads one input at regular strides: the strides are per output
    // dimension and base is the offset of its first element.
    auto single = [&](const std::vector<std::int64_t>& st, std::int64_t base, const Dims& od) {
        MoveK::Map m;
        walk(od, st, base, [&](std::int64_t, std::int64_t off) {
            m.which.push_back(0);
            m.off.push_back(off);
        });
        return m;
    };
    if (op == "Transpose") {
        auto perm = n.get_ints("perm");
        if (perm.empty()) {
            for (std::size_t d = x.size(); d-- > 0;) perm.push_back(static_cast<std::int64_t>(d));
        }
        std::vector<std::int64_t> st;
        // Output axis d steps through the input with the stride of axis perm[d]. For [2, 3] with
        // perm 1, 0 the strides are 1 and 3, so the offsets are 0, 3, 1, 4, 2, 5.
        for (auto p : perm) st.push_back(xs[static_cast<std::size_t>(p)]);
        k->maps.push_back(single(st, 0, out));
    } else if (op == "Slice") {
        std::vector<SymInt> sx = fixed_shape(x);
        auto p = slice_params(g, n, sx);
        if (!p) return Err(p.error());
        std::int64_t base = 0;
        std::vector<std::int64_t> st;
        for (std::size_t d = 0; d < x.size(); ++d) {
            // A slice is a starting offset plus scaled strides, and negative steps need nothing
            // special: start 4 and step -2 on five elements reads 4, 2, 0. An empty result gets an
            // empty map.
            base += (*p)[d].start * xs[d];
            st.push_back((*p)[d].step * xs[d]);
        }
        k->maps.push_back(total ? single(st, base, out) : MoveK::Map{});
    } else if (op == "Pad") {
        float v = 0;
        auto pads = pad_params(g, n, x.size(), &v);
        if (!pads) return Err(pads.error());
        k->value = v;
        MoveK::Map m;
        Dims idx(out.size(), 0);
        // Visits the output in row-major order, with idx counting like an odometer. A position is
        // inside when every coordinate, less its begin pad, falls in the input. Length 3 with pads
        // 1 and 1 reads fill, 0, 1, 2, fill.
        for (std::size_t o = 0; o < total; ++o) {
            std::int64_t off = 0;
            bool inside = true;
            for (std::size_t d = 0; d < out.size(); ++d) {
                const std::int64_t i = idx[d] - (*pads)[d];
                if (i < 0 || i >= x[d]) inside = false;
                off += i * xs[d];
            }
            m.which.push_back(inside ? 0 : -1);
            // The offset computed for a padded position may be negative or belong to another
            // element, so 0 is stored instead. It is not read, since a negative `which` selects
            // the fill value.
            m.off.push_back(inside ? off : 0);
            for (std::size_t d = out.size(); d-- > 0;) {
                if (++idx[d] < out[d]) break;
                idx[d] = 0;
            }
        }
        k->maps.push_back(std::move(m));
    } else if (op == "Gather") {
        auto ax = norm_axis(n.get_int("axis", 0), x.size());
        const auto& idx = ins[1].konst;
        if (!ax || !idx || idx->dtype != DType::I64) return Err(bad(n, "indices must be constant"));
        const std::int64_t outer = numel(Dims(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(*ax)));
        const std::int64_t inner = numel(Dims(x.begin() + static_cast<std::ptrdiff_t>(*ax) + 1, x.end()));
        const std::int64_t dim = x[*ax];
        MoveK::Map m;
        for (std::int64_t o = 0; o < outer; ++o) {
            for (const SymInt& id : idx->i) {
                std::int64_t j = id.c;
                // Index values are checked here because the tables are used without bounds checks
                // at run time. Negative ones count from the end, so -1 on a length of 5 becomes 4.
                if (j < -dim || j >= dim) return Err(bad(n, "index out of range"));
                if (j < 0) j += dim;
                for (std::int64_t q = 0; q < inner; ++q) {
                    m.which.push_back(0);
                    // The data is seen as [outer][dim][inner], with inner elements moved as a
                    // block. For shape [2, 5, 3] on axis 1, o = 1, j = 4 and q = 0 give (5 + 4) *
                    // 3 = 27.
                    m.off.push_back((o * dim + j) * inner + q);
                }
            }
        }
        k->maps.push_back(std::move(m));
    } else if (op == "Concat") {
        auto ax = norm_axis(n.get_int("axis", 0), out.size());
        if (!ax) return Err(bad(n, "bad axis"));
        const std::int64_t outer = numel(Dims(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*ax)));
        MoveK::Map m;
        for (std::int64_t o = 0; o < outer; ++o) {
            for (std::size_t j = 0; j < ins.size(); ++j) {
                // Per step along the outer dimensions each input contributes a block of its size
                // divided by outer. [2, 3] and [2, 1] on axis 1 give blocks of 3 and 1, so row 1
                // reads offsets 3, 4, 5 of the first and 1 of the second. The test on outer avoids
                // dividing by zero.
                const std::int64_t chunk = outer ? numel(ins[j].shape) / outer : 0;
                for (std::int64_t q = 0; q < chunk; ++q) {
                    m.which.push_back(static_cast<std::int16_t>(j));
                    m.off.push_back(o * chunk + q);
                }
            }
        }
        k->maps.push_back(std::move(m));
    } else if (op == "Split") {
        std::size_t axis = 0;
        // split_params wants the length of the split axis but also reports the axis, so a negative
        // axis is resolved here beforehand to look that length up.
        auto sizes = split_params(g, n, SymInt{0, x[static_cast<std::size_t>(std::max<std::int64_t>(0, n.get_int("axis", 0) < 0 ? n.get_int("axis", 0) + static_cast<std::int64_t>(x.size()) : n.get_int("axis", 0)))]}, &axis, x.size());
        if (!sizes) return Err(sizes.error());
        std::int64_t start = 0;
        for (std::size_t j = 0; j < outs.size(); ++j) {
            // Every piece keeps the strides of the whole input and differs in its start. Sizes 2
            // and 3 along the last axis begin at offsets 0 and 2. There is one map per output, in
            // order.
            k->maps.push_back(single(xs, start * xs[axis], outs[j]));
            start += (*sizes)[j];
        }
    } else {
        // Operators that change just the shape or the element type, such as Reshape or Cast, have
        // no branch above, so one that gets this far fails the build.
        return Err(bad(n, "unsupported operator"));
    }
    return std::unique_ptr<Kernel>(std::move(k));
}

}  // namespace onnx_stream::detail
