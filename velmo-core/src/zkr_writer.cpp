/*
 * Turns a ModelSpec and a seed into the bytes of a ZKR model with random weights. The spec goes
 * two ways, through header_for to the header and through model_tensors to a list of named tensors,
 * and write joins both into one buffer. Between those steps the list can be edited by name, as
 * pass_through_model does with fill. Random values come from one generator in call order, so the
 * sequence of tensors is part of what a seed means.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "velmo_core/zkr.hpp"

namespace velmo_core::zkr {
namespace {

// Low byte first, whatever the host's order: 0x0102 is written as 02 01.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// splitmix64: tiny, and identical on every platform (std distributions are not).
class Rng {
public:
    explicit Rng(std::uint64_t seed) : s_(seed) {}
    // The state advances by an odd constant, so it runs through all 2^64 values before it repeats;
    // the steps after that only scramble a copy.
    std::uint64_t next() {
        std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [-1, 1).
    float uniform() {
        // Keeps the top 24 bits, 0 to 2^24 - 1, and divides by 2^23. So 0 gives -1, 2^23 gives 0,
        // and the largest stays just below 1, exact even as a float.
        return static_cast<float>(static_cast<double>(next() >> 40) / 8388608.0 - 1.0);
    }

private:
    std::uint64_t s_;
};

// Collects tensors in call order. All draws share one generator, so adding or moving a random call
// changes the values of everything drawn after it.
class Builder {
public:
    explicit Builder(std::uint64_t seed) : rng_(seed) {}

    void random(const std::string& name, std::vector<std::uint32_t> dims, float scale,
                float offset = 0.0f) {
        // Starts at 1, so empty dims would give one value, the same count the reader derives.
        std::size_t n = 1;
        for (auto d : dims) n *= d;
        std::vector<float> v(n);
        for (auto& f : v) f = offset + scale * rng_.uniform();
        out.push_back({name, std::move(dims), std::move(v)});
    }
    // Weights within 0.1 of 1 and biases within 0.1 of 0, so the scaling stays close to neutral.
    void norm(const std::string& prefix, std::uint32_t n) {
        random(prefix + ".weight", {n}, 0.1f, 1.0f);
        random(prefix + ".bias", {n}, 0.1f);
    }
    void dense(const std::string& prefix, std::uint32_t rows, std::uint32_t cols) {
        // Shrinks with the number of inputs, so that a sum over many of them keeps a moderate
        // size: 481 columns give about 0.046.
        const float s = 1.0f / std::sqrt(static_cast<float>(cols));
        random(prefix + ".weight", {rows, cols}, s);
        random(prefix + ".bias", {rows}, s);
    }

    // Public so that fixed tensors such as meta can be appended without using up random values.
    std::vector<Tensor> out;

private:
    Rng rng_;
};

std::uint32_t u32(std::size_t v) {
    return static_cast<std::uint32_t>(v);
}

}  // namespace

std::vector<std::uint8_t> write(const Header& header, const std::vector<Tensor>& tensors) {
    std::vector<std::uint8_t> out = {'Z', 'K', 'R',
                                     static_cast<std::uint8_t>('0' + header.version)};
    if (header.version == 6) {
        put_u32(out, header.header_len);
        put_u32(out, header.required_bits);
        put_u32(out, header.optional_bits);
        // header_len already counts the two words just written, so 12 adds four zero bytes. The
        // test keeps a length below 8 from cutting into those words.
        if (header.header_len > 8) out.resize(out.size() + header.header_len - 8, 0);
    }
    put_u32(out, u32(tensors.size()));
    for (const auto& t : tensors) {
        put_u16(out, static_cast<std::uint16_t>(t.name.size()));
        out.insert(out.end(), t.name.begin(), t.name.end());
        out.push_back(static_cast<std::uint8_t>(t.dims.size()));
        for (auto d : t.dims) put_u32(out, d);
        // The number of values is not stored; a reader derives it from dims, so values must hold
        // exactly their product.
        for (float f : t.values) {
            std::uint32_t bits;
            std::memcpy(&bits, &f, 4);
            put_u32(out, bits);
        }
    }
    return out;
}

Header header_for(const ModelSpec& spec) {
    Header h;
    h.version = spec.version;
    // Bit 0 tells the reader to expect cue tensors, and model_tensors adds them under the same
    // condition.
    if (spec.version == 6 && spec.cues) h.required_bits = 1;
    return h;
}

std::vector<Tensor> model_tensors(const ModelSpec& spec, std::uint64_t seed) {
    static constexpr std::size_t kMetaLen[] = {5, 5, 7, 9, 10, 11, 11};
    // Keeps the index into kMetaLen within range.
    const int v = std::clamp(spec.version, 1, 6);
    const auto H = u32(spec.hidden);
    const auto L = u32(spec.layers);
    // A feature needs both the spec's wish and a version that can carry it: version 3 with stable
    // set gets no stabilised stack.
    const bool local = v >= 2 && spec.local_channels > 0;
    const bool df = v >= 3 && spec.df_bins > 0;
    const bool stable = v >= 4 && spec.stable;
    const bool long_window = v >= 5 && spec.long_window;
    const bool cues = v == 6 && spec.cues;

    Builder b(seed);
    std::vector<float> meta = {481, static_cast<float>(H), static_cast<float>(L), 960, 480};
    meta.push_back(local ? static_cast<float>(spec.local_channels) : 0.0f);
    meta.push_back(local ? static_cast<float>(spec.local_kernel) : 0.0f);
    meta.push_back(df ? static_cast<float>(spec.df_bins) : 0.0f);
    meta.push_back(df ? static_cast<float>(spec.df_order) : 0.0f);
    meta.push_back(stable ? 1.0f : 0.0f);
    meta.push_back(long_window ? 1.0f : 0.0f);
    // All eleven fields were pushed; this cuts them to what the version knows, nine for version 3.
    meta.resize(kMetaLen[v]);
    b.out.push_back({"meta", {u32(meta.size())}, meta});

    std::uint32_t cue_inputs = 0;
    if (cues) {
        std::vector<std::uint32_t> widths = spec.cue_widths;
        // Default of sixteen bands: fifteen of 30 and a last one of 31 make 481, the sum the
        // reader demands.
        if (widths.empty()) {
            widths.assign(16, 30);
            widths.back() = 31;
        }
        const auto B = u32(widths.size());
        const auto T = u32(spec.cue_taps);
        cue_inputs = 2 * B + 2;
        b.out.push_back(
            {"cue_meta",
             {4},
             {static_cast<float>(B), static_cast<float>(T), spec.cue_clamp, spec.cue_floor}});
        std::vector<float> w(widths.begin(), widths.end());
        b.out.push_back({"cue_band_widths", {B}, w});
        // Decaying kernels, normalised to sum 1 (level) and 0.5 (tail).
        std::vector<float> level(T), tail(T);
        float ls = 0, ts = 0;
        for (std::uint32_t p = 0; p < T; ++p) {
            level[p] = std::exp(-0.5f * static_cast<float>(p));
            tail[p] = std::exp(-0.1f * static_cast<float>(p));
            ls += level[p];
            ts += tail[p];
        }
        // Needs a loop of its own, because the sums are complete only after the first one.
        for (std::uint32_t p = 0; p < T; ++p) {
            level[p] /= ls;
            tail[p] *= 0.5f / ts;
        }
        b.out.push_back({"cue_level_kernel", {T}, level});
        b.out.push_back({"cue_tail_kernel", {T}, tail});
        b.norm("cue_norm", cue_inputs);
    }
    if (local) {
        const auto C = u32(spec.local_channels);
        const auto K = u32(spec.local_kernel);
        // Scaled by the number of inputs each output sums: K here, and 5 * C for the mix below.
        b.random("local_conv.weight", {C, 1, K}, 1.0f / std::sqrt(static_cast<float>(K)));
        b.random("local_conv.bias", {C}, 0.1f);
        b.random("local_mix.weight", {C, C, 5}, 1.0f / std::sqrt(5.0f * static_cast<float>(C)));
        b.random("local_mix.bias", {C}, 0.1f);
        b.random("local_in.weight", {1, C, 1}, 0.3f);
        b.random("local_in.bias", {1}, 0.1f);
        b.random("local_out.weight", {1, C, 1}, 0.3f);
        b.random("local_out.bias", {1}, 0.1f);
    }
    if (df) b.dense("df_out", u32(2 * spec.df_bins * spec.df_order), H);
    if (stable) {
        for (std::uint32_t i = 0; i < L; ++i) {
            b.norm("ln_layers." + std::to_string(i), H);
            b.dense("res_proj." + std::to_string(i), H, H);
        }
        b.norm("in_ln", H);
        b.norm("out_ln", H);
    }
    if (long_window) b.norm("in_norm2", 961);
    if (spec.output_gain) b.out.push_back({"output_gain", {1}, {*spec.output_gain}});
    for (std::uint32_t i = 0; i < L; ++i) {
        const std::string idx = std::to_string(i);
        // Same naming rule as in the reader: separate one-layer GRUs when stable, otherwise one
        // GRU with numbered layers.
        const std::string prefix = stable ? "gru_layers." + idx : std::string("gru");
        const std::string suffix = stable ? std::string("_l0") : "_l" + idx;
        const float s = 1.0f / std::sqrt(static_cast<float>(H));
        b.random(prefix + ".weight_ih" + suffix, {3 * H, H}, s);
        b.random(prefix + ".weight_hh" + suffix, {3 * H, H}, s);
        b.random(prefix + ".bias_ih" + suffix, {3 * H}, s);
        b.random(prefix + ".bias_hh" + suffix, {3 * H}, s);
    }
    b.norm("in_norm", 481);
    // Must match the reader's input width: 481, plus 961 for the long window, plus two for each
    // cue band and two more.
    b.dense("in_proj", H, 481 + (long_window ? 961 : 0) + cue_inputs);
    b.dense("out_proj", 481, H);
    // The move is needed because out is a member, which a return statement would otherwise copy.
    return std::move(b.out);
}

// Returns the first match or null. The pointer holds until the vector is changed.
Tensor* find(std::vector<Tensor>& tensors, const std::string& name) {
    for (auto& t : tensors)
        if (t.name == name) return &t;
    return nullptr;
}

// Does nothing if the name is absent.
void fill(std::vector<Tensor>& tensors, const std::string& name, float value) {
    if (Tensor* t = find(tensors, name)) std::fill(t->values.begin(), t->values.end(), value);
}

// Drops all tensors of that name, not just the first.
void remove(std::vector<Tensor>& tensors, const std::string& name) {
    std::erase_if(tensors, [&](const Tensor& t) { return t.name == name; });
}

std::vector<std::uint8_t> make_model(const ModelSpec& spec, std::uint64_t seed) {
    return write(header_for(spec), model_tensors(spec, seed));
}

// With zero weights the output projection no longer depends on the hidden state: it gives its
// bias, 100, for all 481 outputs. The fixed seed makes the other weights repeatable.
std::vector<std::uint8_t> pass_through_model() {
    const ModelSpec spec;
    auto tensors = model_tensors(spec, 3);
    fill(tensors, "out_proj.weight", 0.0f);
    fill(tensors, "out_proj.bias", 100.0f);
    return write(header_for(spec), tensors);
}

}  // namespace velmo_core::zkr
