// ZKR reader: VoiceMaskModel::from_bytes and the error's debug form.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "velmo/debug_text.hpp"
#include "velmo_core/voice_mask.hpp"

namespace velmo_core {
namespace {

using velmo::Err;
// Carries either a value or the ModelError that stopped the parse. Callers in this class hand the
// error up unchanged, so the first check that fails decides what from_bytes reports.
template <class T>
using Res = velmo::Result<T, ModelError>;

// Equals kFft / 2 + 1, the bin count of a real 960-point FFT. The three values belong together,
// and run() refuses a model whose meta names others.
constexpr std::size_t kBins = 481;
constexpr std::size_t kFft = 960;
constexpr std::size_t kHop = 480;
// Length of in_norm2, and the number of inputs the long window adds to in_proj.
constexpr std::size_t kLongBins = 961;
// Checked by both walk_zkr and read_records, so they must share this limit. A count of 256 passes
// and 257 is refused.
constexpr std::uint32_t kMaxTensors = 256;

// Success type for steps that have no value to return because their results land in Parser's
// fields.
struct Unit {};

// Forward cursor over bytes it does not own. A take either succeeds whole or leaves the position
// where it was, and the spans it hands out point into the caller's buffer, which must outlive
// them.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    // Cannot wrap, since take() never moves pos_ past the end.
    std::size_t remaining() const { return bytes_.size() - pos_; }

    // Compares n with what is left instead of adding it to pos_, so a huge n cannot overflow the
    // sum and slip through.
    bool take(std::size_t n, std::span<const std::uint8_t>& out) {
        if (n > remaining()) return false;
        out = bytes_.subspan(pos_, n);
        pos_ += n;
        return true;
    }
    bool u8(std::uint8_t& v) {
        std::span<const std::uint8_t> b;
        if (!take(1, b)) return false;
        v = b[0];
        return true;
    }
    bool u16(std::uint16_t& v) {
        std::span<const std::uint8_t> b;
        if (!take(2, b)) return false;
        // Low byte first: the bytes 34 12 give 0x1234.
        v = static_cast<std::uint16_t>(b[0] | (b[1] << 8));
        return true;
    }
    bool u32(std::uint32_t& v) {
        std::span<const std::uint8_t> b;
        if (!take(4, b)) return false;
        // Each byte is widened before its shift. As a plain int, a top byte of 0x80 or more would
        // be shifted into the sign bit.
        v = static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
            (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
        return true;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

// Values stay in the file's bytes until a lookup copies them out, so a file
// full of unused tensors costs no memory beyond its own.
struct RawTensor {
    // Already passed through utf8_lossy, so lookups and error texts work on valid UTF-8 even when
    // the file's bytes are not.
    std::string name;
    // May be empty: a record with no dimensions holds one value, because the product of its dims
    // starts at 1.
    std::vector<std::uint64_t> dims;
    std::span<const std::uint8_t> data;  // 4 bytes per value, little-endian

    std::size_t count() const { return data.size() / 4; }
    // Has no bounds check, so callers test dims first. Building the bits byte by byte works on any
    // host byte order and needs no alignment of the file's data; memcpy then reinterprets them
    // without breaking aliasing rules.
    float at(std::size_t i) const {
        const std::uint8_t* p = data.data() + 4 * i;
        const std::uint32_t bits =
            static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
            (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    }
    std::vector<float> values() const {
        std::vector<float> out(count());
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = at(i);
        return out;
    }
};

// UTF-8 decoding that replaces each maximal invalid subpart by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> in) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    // A starting size, not a limit: one invalid byte becomes three, so the result can be longer
    // than the input.
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        const std::uint8_t b = in[i];
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        std::size_t need = 0;
        // Allowed range of the second byte. Some lead bytes narrow it: E0 and F0 raise the lower
        // end to shut out overlong forms, ED lowers the upper end to shut out surrogates, and F4
        // lowers it to stop at U+10FFFF.
        std::uint8_t lo = 0x80, hi = 0xBF;
        // Starts at C2 because C0 and C1 could only begin overlong forms of ASCII.
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            // Stray continuation bytes and the impossible leads C0, C1 and F5 to FF end up here,
            // one replacement for each byte.
            out += kReplacement;
            ++i;
            continue;
        }
        std::size_t j = 1;
        bool ok = true;
        for (; j <= need; ++j) {
            // The input ends in the middle of a sequence; the bytes seen so far are replaced as
            // one unit.
            if (i + j >= in.size()) {
                ok = false;
                break;
            }
            const std::uint8_t c = in[i + j];
            const std::uint8_t l = j == 1 ? lo : 0x80;
            const std::uint8_t h = j == 1 ? hi : 0xBF;
            if (c < l || c > h) {
                ok = false;
                break;
            }
        }
        if (ok) {
            out.append(reinterpret_cast<const char*>(in.data() + i), need + 1);
            i += need + 1;
        } else {
            // Example: E2 82 41 needs two continuation bytes, accepts 82 and stops at 41 with j =
            // 2. One replacement covers E2 82, and the next round reads 41 as the letter A.
            out += kReplacement;
            i += j;  // the valid prefix is consumed by one replacement
        }
    }
    return out;
}

// True for an empty vector as well.
bool all_finite(const std::vector<float>& v) {
    return std::all_of(v.begin(), v.end(), [](float f) { return std::isfinite(f); });
}

// A float that is a finite, non-negative whole number (negative zero
// allowed), converted with saturation.
bool whole(float f, std::uint64_t& out) {
    // The isfinite test comes first so that NaN and infinity never reach the cast below. Negative
    // zero passes, as it is not less than zero, and becomes 0.
    if (!std::isfinite(f) || f < 0.0f || std::floor(f) != f) return false;
    const double d = static_cast<double>(f);
    // The literal rounds up to 2^64 as a double, so every value that reaches the cast fits in 64
    // bits. Casting a larger one would be undefined.
    out = d >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                      : static_cast<std::uint64_t>(d);
    return true;
}

// Appends bytes from a file to `out`, in bounded chunks, so a length the file
// only claims costs nothing beyond what is really there.
class FileTaker {
public:
    // Only a regular file gets a known size. For a pipe, or if fstat fails, size_ keeps its
    // maximum and a short read is what reveals the end. Neither the stream nor the vector is
    // owned.
    FileTaker(std::FILE* f, std::vector<std::uint8_t>& out) : f_(f), out_(out) {
        struct stat st {};
        if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode))
            size_ = static_cast<std::uint64_t>(st.st_size);
    }

    // Bytes the file holds beyond those taken; unbounded for a pipe.
    std::uint64_t left() const { return size_ > out_.size() ? size_ - out_.size() : 0; }

    // Returns false on a short read but keeps the bytes that did arrive, so the parser later meets
    // the same early end. Taking 0 bytes succeeds without reading.
    bool take(std::uint64_t n) {
        constexpr std::uint64_t kChunk = 1u << 20;
        while (n > 0) {
            const std::size_t step = static_cast<std::size_t>(std::min(n, kChunk));
            const std::size_t at = out_.size();
            out_.resize(at + step);
            const std::size_t got = std::fread(out_.data() + at, 1, step, f_);
            // Drops the zero-filled part that fread did not reach, so out_ holds nothing but bytes
            // from the file.
            out_.resize(at + got);
            if (got < step) {
                // Separates a real read error from a plain end of file; both end the take, but
                // read_zkr_file reports only the first.
                failed_ = std::ferror(f_) != 0;
                return false;
            }
            n -= step;
        }
        return true;
    }
    // Little-endian field of `bytes` bytes just taken.
    std::uint64_t last(std::size_t bytes) const {
        // Valid only after a successful take of at least this many bytes, since it reads back from
        // the end of out_. With 05 00 at the end, last(2) gives 5.
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < bytes; ++i)
            v |= static_cast<std::uint64_t>(out_[out_.size() - bytes + i]) << (8 * i);
        return v;
    }
    bool failed() const { return failed_; }

private:
    std::FILE* f_;
    // Its size doubles as the position in the file, which left() relies on. It must start empty
    // and nobody else may append to it.
    std::vector<std::uint8_t>& out_;
    bool failed_ = false;
    std::uint64_t size_ = std::numeric_limits<std::uint64_t>::max();
};

// Done covers both a complete file and one the parser will refuse. TooLarge is the one outcome
// that the caller has to turn into an error itself.
enum class Walk { Done, TooLarge };

// Mirrors the order of Parser::read_header and read_records on the file:
// each step that the parser would refuse ends the walk with the bytes that
// make the parser refuse it the same way.
Walk walk_zkr(FileTaker& in) {
    if (!in.take(4)) return Walk::Done;
    const std::uint64_t magic = in.last(4);
    // The magic was read low byte first, so Z, K and R sit in the lower 24 bits and the version
    // digit in the top byte.
    const char version = static_cast<char>(magic >> 24);
    if ((magic & 0xFFFFFF) != ('Z' | 'K' << 8 | 'R' << 16) || version < '1' || version > '6')
        return Walk::Done;
    if (version == '6') {
        if (!in.take(4)) return Walk::Done;
        const std::uint64_t header_len = in.last(4);
        // The length counts everything after itself, the two feature words and any reserved bytes,
        // so one take consumes the whole rest of the header.
        if (header_len < 8 || header_len > 1024 || !in.take(header_len)) return Walk::Done;
    }
    if (!in.take(4)) return Walk::Done;
    const std::uint64_t count = in.last(4);
    if (count > kMaxTensors) return Walk::Done;
    std::uint64_t total = 0;
    for (std::uint64_t r = 0; r < count; ++r) {
        // Relies on || running left to right: last(2) is the name length only once the first take
        // has succeeded, and the name's bytes are appended after it.
        if (!in.take(2) || !in.take(in.last(2)) || !in.take(1)) return Walk::Done;
        const std::uint64_t ndim = in.last(1);
        // The product starts at 1, so a record with no dimensions claims one value. Overflow is
        // remembered in a flag because a later zero dimension would bring a wrapped product back
        // to a harmless-looking 0.
        std::uint64_t product = 1;
        bool overflow = false;
        for (std::uint64_t d = 0; d < ndim; ++d) {
            if (!in.take(4)) return Walk::Done;
            const std::uint64_t v = in.last(4);
            // Dividing tests the multiplication before it wraps; v != 0 guards the division. Four
            // dims of 65536 show it: at the last one the product is 2^48, above the quotient 2^48
            // - 1, so overflow is set where the product would become 0.
            if (!overflow && v != 0 && product > std::numeric_limits<std::uint64_t>::max() / v)
                overflow = true;
            product *= v;
        }
        if (overflow || product > std::numeric_limits<std::uint64_t>::max() / 4) return Walk::Done;
        // A claim beyond the file's end is the parser's Truncated.
        if (product * 4 > in.left()) return Walk::Done;
        // Cannot wrap: product * 4 was just bounded by left(), and the bytes already taken include
        // all of total. The limit is tested before the take, so an oversized tensor is refused
        // without being read.
        total += product * 4;
        if (total > kMaxZkrTensorBytes) return Walk::TooLarge;
        if (!in.take(product * 4)) return Walk::Done;
    }
    // Bytes behind the last record are not read, and so are not part of what read_zkr_file
    // returns.
    return Walk::Done;
}

// All matrices of the model into one block, in the order process_frame
// reads them.
void gather_weights(VoiceMaskModel& m) {
    // Holds pointers into m.gru and m.stable->layers, so both vectors must have their final size.
    // Indexing the stable layers by l works because run() fills one for each GRU layer.
    std::vector<PackedMatrix*> order{&m.in_proj.weight};
    for (std::size_t l = 0; l < m.gru.size(); ++l) {
        order.push_back(&m.gru[l].weight_ih);
        order.push_back(&m.gru[l].weight_hh);
        if (m.stable) order.push_back(&m.stable->layers[l].res_proj.weight);
    }
    if (m.df_out) order.push_back(&m.df_out->out.weight);
    order.push_back(&m.out_proj.weight);
    m.weights = WeightBlock::gather(order);
}

// Used for a single run(): the header fixes the version, the records fill tensors_, and the model
// is then built from lookups by name. Model values are copied out, so the finished model keeps no
// view into the input bytes.
class Parser {
public:
    explicit Parser(std::span<const std::uint8_t> bytes) : reader_(bytes) {}

    Res<std::shared_ptr<const VoiceMaskModel>> run();

private:
    // The first record of a given name wins. For version 6 the name is noted even if it is absent,
    // which lets the sweep at the end of run() tell known tensors from unknown ones. Results stay
    // valid because tensors_ no longer changes after read_records.
    const RawTensor* find(const std::string& name) {
        if (version_ == 6) looked_up_.insert(name);
        for (const auto& t : tensors_)
            if (t.name == name) return &t;
        return nullptr;
    }
    // Does not note anything in looked_up_; it serves to detect tensors of a feature that is
    // switched off.
    bool any_prefixed(std::string_view prefix) const {
        return std::any_of(tensors_.begin(), tensors_.end(),
                           [&](const RawTensor& t) { return t.name.starts_with(prefix); });
    }

    // Shape-checked copies. Weights that are not finite are refused as a bad
    // shape: a NaN or infinite weight would poison the recurrent state for
    // good, and no trained model carries one.
    Res<std::vector<float>> tensor(const std::string& name,
                                   const std::vector<std::uint64_t>& shape) {
        const RawTensor* t = find(name);
        if (t == nullptr) return Err(ModelError::missing_tensor(name));
        // Compares the rank along with the sizes, so {n} does not match {n, 1}. It runs before
        // values(), so a tensor of the wrong size is never copied.
        if (!std::equal(t->dims.begin(), t->dims.end(), shape.begin(), shape.end()))
            return Err(ModelError::bad_shape(name));
        std::vector<float> v = t->values();
        if (!all_finite(v)) return Err(ModelError::bad_shape(name));
        return v;
    }
    // Fetches a scale and an offset of n values each. The weight is looked up first, so it is the
    // one named when both are missing.
    Res<LayerNormParams> norm(const std::string& prefix, std::size_t n) {
        LayerNormParams p;
        auto w = tensor(prefix + ".weight", {n});
        if (!w) return Err(w.error());
        auto b = tensor(prefix + ".bias", {n});
        if (!b) return Err(b.error());
        p.weight = std::move(*w);
        p.bias = std::move(*b);
        return p;
    }
    // Expects a rows by cols weight and one bias for each row, so rows is the output size and cols
    // the input size.
    Res<DenseParams> dense(const std::string& prefix, std::size_t rows, std::size_t cols) {
        DenseParams d;
        d.rows = rows;
        d.cols = cols;
        auto w = tensor(prefix + ".weight", {rows, cols});
        if (!w) return Err(w.error());
        auto b = tensor(prefix + ".bias", {rows});
        if (!b) return Err(b.error());
        d.weight = PackedMatrix(*w, rows, cols);
        d.bias = std::move(*b);
        return d;
    }

    Res<Unit> read_header();
    Res<Unit> read_records();

    Reader reader_;
    // Set by read_header, and find() depends on it, so no lookup may come earlier.
    int version_ = 0;
    // Stays 0 before version 6. Bit 0 switches the cues on, and any other bit makes read_header
    // refuse the file.
    std::uint32_t required_bits_ = 0;
    // A set bit b lets version 6 accept extra tensors whose names start with "opt", the number b
    // and an underscore.
    std::uint32_t optional_bits_ = 0;
    std::vector<RawTensor> tensors_;
    std::set<std::string> looked_up_;
};

// Versions 1 to 5 have nothing but the four magic bytes here, so both feature words keep their
// zeros for them.
Res<Unit> Parser::read_header() {
    std::span<const std::uint8_t> head;
    if (!reader_.take(4, head)) return Err(ModelError::truncated());
    if (head[0] != 'Z' || head[1] != 'K' || head[2] != 'R' || head[3] < '1' || head[3] > '6')
        return Err(ModelError::bad_magic());
    version_ = head[3] - '0';
    if (version_ != 6) return Unit{};

    std::uint32_t header_len = 0;
    if (!reader_.u32(header_len)) return Err(ModelError::truncated());
    if (header_len < 8 || header_len > 1024)
        return Err(ModelError::unsupported("ZKR6 header length " + std::to_string(header_len)));
    if (!reader_.u32(required_bits_) || !reader_.u32(optional_bits_))
        return Err(ModelError::truncated());
    // Reserved bytes are skipped without a look at them, so a header_len of 12 loads just like one
    // of 8.
    std::span<const std::uint8_t> reserved;
    if (!reader_.take(header_len - 8, reserved)) return Err(ModelError::truncated());
    // Clears the one known bit. Required bits of 0x5 leave 0x4, and the message then names 0x4.
    const std::uint32_t unknown = required_bits_ & ~1u;
    if (unknown != 0) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%#x", unknown);
        return Err(ModelError::unsupported(std::string("ZKR6 required feature bits ") + hex +
                                           " are unknown to this engine; update velmo to load "
                                           "this model"));
    }
    return Unit{};
}

Res<Unit> Parser::read_records() {
    std::uint32_t count = 0;
    if (!reader_.u32(count)) return Err(ModelError::truncated());
    // Comes before the reserve, so a false count cannot ask for a large allocation.
    if (count > kMaxTensors) return Err(ModelError::unsupported("too many tensors"));
    tensors_.reserve(count);
    for (std::uint32_t r = 0; r < count; ++r) {
        RawTensor t;
        std::uint16_t name_len = 0;
        std::span<const std::uint8_t> name;
        if (!reader_.u16(name_len) || !reader_.take(name_len, name))
            return Err(ModelError::truncated());
        t.name = utf8_lossy(name);
        std::uint8_t ndim = 0;
        if (!reader_.u8(ndim)) return Err(ModelError::truncated());
        t.dims.resize(ndim);
        // The same size arithmetic as in walk_zkr. The two must change together, or the walk could
        // stop at a point where the parser would have gone on.
        std::uint64_t product = 1;
        bool overflow = false;
        for (auto& d : t.dims) {
            std::uint32_t v = 0;
            if (!reader_.u32(v)) return Err(ModelError::truncated());
            d = v;
            if (!overflow && v != 0 && product > std::numeric_limits<std::uint64_t>::max() / v)
                overflow = true;
            product *= v;
        }
        if (overflow || product > std::numeric_limits<std::uint64_t>::max() / 4)
            return Err(ModelError::bad_shape(t.name));
        // The length check comes before any copy: a record that claims more
        // data than the file holds is truncated, whatever it says.
        if (product * 4 > reader_.remaining()) return Err(ModelError::truncated());
        if (!reader_.take(static_cast<std::size_t>(product * 4), t.data))
            return Err(ModelError::truncated());
        tensors_.push_back(std::move(t));
    }
    return Unit{};
}

// Builds the model section by section in a fixed order, which also decides which error a file with
// several problems gets. Some sections depend on earlier ones: the GRU names on the stabilised
// stack, the in_proj width on the long window and the cues.
Res<std::shared_ptr<const VoiceMaskModel>> Parser::run() {
    if (auto r = read_header(); !r) return Err(r.error());
    if (auto r = read_records(); !r) return Err(r.error());
    const int v = version_;

    // "meta"
    static constexpr std::size_t kMetaLen[] = {0, 5, 7, 9, 10, 11, 11};
    const RawTensor* meta_t = find("meta");
    if (meta_t == nullptr) return Err(ModelError::missing_tensor("meta"));
    // read_header has limited v to 1..6, so index 0 is just a filler. Later versions append
    // fields: version 2 the two local ones, 3 the two deep-filter ones, 4 the stable flag and 5
    // the long flag.
    const std::size_t meta_len = kMetaLen[v];
    if (meta_t->dims.size() != 1 || meta_t->dims[0] != meta_len)
        return Err(ModelError::bad_shape("meta"));
    // Zeroed so that fields a version does not have read as switched off; version 3 fills nine and
    // leaves both flags at 0.
    std::uint64_t meta[11] = {};
    for (std::size_t i = 0; i < meta_len; ++i)
        if (!whole(meta_t->at(i), meta[i])) return Err(ModelError::bad_shape("meta"));
    const std::uint64_t bins = meta[0], hidden = meta[1], layers = meta[2], n_fft = meta[3],
                        hop = meta[4];
    const std::uint64_t local_channels = meta[5], local_kernel = meta[6];
    const std::uint64_t df_bins = meta[7], df_order = meta[8];
    const std::uint64_t stable_flag = meta[9], long_flag = meta[10];

    // Runs before any size is computed from these values, so products such as 3 * H stay small.
    if (hidden < 1 || hidden > 2048 || layers < 1 || layers > 8)
        return Err(ModelError::unsupported("hidden/layer count"));
    if (bins != kBins || n_fft != kFft || hop != kHop)
        return Err(ModelError::unsupported(
            "model wants n_fft=" + std::to_string(n_fft) + " hop=" + std::to_string(hop) +
            " bins=" + std::to_string(bins) + "; engine is " + std::to_string(kFft) + "/" +
            std::to_string(kHop) + "/" + std::to_string(kBins)));
    if (v == 6 && (stable_flag > 1 || long_flag > 1)) return Err(ModelError::bad_shape("meta"));

    // The cues are announced by the header's required bit, not by a meta field, so that bit alone
    // decides whether cue tensors are expected.
    const bool cues_on = v == 6 && (required_bits_ & 1u) != 0;
    // Version 5 must have the long window, as checked further down, so here any local channel is
    // already a conflict.
    if (v == 5 && local_channels > 0)
        return Err(
            ModelError::unsupported("the long window does not combine with the local encoder"));
    if (cues_on && (long_flag == 1 || local_channels > 0))
        return Err(ModelError::unsupported(
            "near-talker cues do not combine with the local encoder or the long window"));
    if (v == 6 && !cues_on && long_flag == 1 && local_channels > 0)
        return Err(
            ModelError::unsupported("the long window does not combine with the local encoder"));

    auto model = std::make_shared<VoiceMaskModel>();
    model->bins = kBins;
    model->hidden = static_cast<std::size_t>(hidden);
    model->layers = static_cast<std::size_t>(layers);
    model->required_bits = required_bits_;
    model->optional_bits = optional_bits_;
    const std::size_t H = model->hidden;
    const std::size_t L = model->layers;

    // Local encoder.
    if (v >= 2) {
        if (local_channels > 0) {
            // The kernel length must be odd, which gives it a middle tap.
            if (local_channels > 64 || local_kernel < 1 || local_kernel > 31 ||
                local_kernel % 2 == 0)
                return Err(ModelError::unsupported("local encoder dimensions"));
            const std::size_t C = static_cast<std::size_t>(local_channels);
            const std::size_t K = static_cast<std::size_t>(local_kernel);
            LocalEncoder le;
            le.channels = C;
            le.kernel = K;
            std::vector<float> in_b, out_b;
            // Ties a tensor's name and shape to where its values go. The pointers lead to le, in_b
            // and out_b, so le may be moved into the model only after the loop.
            struct Item {
                const char* name;
                std::vector<std::uint64_t> shape;
                std::vector<float>* dest;
            };
            const Item items[] = {
                {"local_conv.weight", {C, 1, K}, &le.conv_weight},
                {"local_conv.bias", {C}, &le.conv_bias},
                {"local_mix.weight", {C, C, 5}, &le.mix_weight},
                {"local_mix.bias", {C}, &le.mix_bias},
                {"local_in.weight", {1, C, 1}, &le.in_weight},
                {"local_in.bias", {1}, &in_b},
                {"local_out.weight", {1, C, 1}, &le.out_weight},
                {"local_out.bias", {1}, &out_b},
            };
            for (const auto& item : items) {
                auto t = tensor(item.name, item.shape);
                if (!t) return Err(t.error());
                *item.dest = std::move(*t);
            }
            // The loop has checked the shape {1}, so element 0 exists.
            le.in_bias = in_b[0];
            le.out_bias = out_b[0];
            model->local = std::move(le);
        } else if (v == 2) {
            return Err(ModelError::unsupported("ZKR2 needs a local encoder"));
        } else if (any_prefixed("local_")) {
            // The meta tensor and the records disagree here; loading on would silently drop
            // weights.
            return Err(ModelError::unsupported("local tensors need local_channels > 0"));
        }
    }

    // Deep filter.
    const bool df_on = v == 3 || (v >= 4 && df_bins > 0);
    if (df_on) {
        if (df_bins < 1 || df_bins > kBins || df_order < 1 || df_order > 8)
            return Err(ModelError::unsupported("deep filter dimensions"));
        DeepFilter df;
        df.bins = static_cast<std::size_t>(df_bins);
        df.order = static_cast<std::size_t>(df_order);
        // Two outputs for each pair of bin and order: 96 bins of order 5 need 960 rows.
        auto d = dense("df_out", 2 * df.bins * df.order, H);
        if (!d) return Err(d.error());
        df.out = std::move(*d);
        model->df_out = std::move(df);
    } else if (any_prefixed("df_")) {
        return Err(ModelError::unsupported("deep-filter tensors need ZKR3 with df_bins > 0"));
    }

    // Stabilised stack.
    if (v == 4 && stable_flag != 1)
        return Err(ModelError::unsupported("ZKR4 needs the stabilised-stack flag"));
    // Version 4 insists on the flag; versions 5 and 6 may leave it at 0 and get plain GRU layers.
    if (v >= 4 && stable_flag == 1) {
        StableStack st;
        for (std::size_t i = 0; i < L; ++i) {
            const std::string idx = std::to_string(i);
            StableLayer layer;
            auto n = norm("ln_layers." + idx, H);
            if (!n) return Err(n.error());
            layer.norm = std::move(*n);
            auto r = dense("res_proj." + idx, H, H);
            if (!r) return Err(r.error());
            layer.res_proj = std::move(*r);
            st.layers.push_back(std::move(layer));
        }
        auto in_ln = norm("in_ln", H);
        if (!in_ln) return Err(in_ln.error());
        st.in_ln = std::move(*in_ln);
        auto out_ln = norm("out_ln", H);
        if (!out_ln) return Err(out_ln.error());
        st.out_ln = std::move(*out_ln);
        // Must happen before the GRU section, which picks its tensor names by whether this is set.
        model->stable = std::move(st);
    }

    // Long window.
    if (v == 5 && long_flag != 1)
        return Err(ModelError::unsupported("ZKR5 needs the long-window flag"));
    if (v >= 5 && long_flag == 1) {
        auto n = norm("in_norm2", kLongBins);
        if (!n) return Err(n.error());
        model->long_norm = std::move(*n);
    }

    // Near-talker cues.
    std::size_t cue_inputs = 0;
    if (cues_on) {
        const RawTensor* cm = find("cue_meta");
        if (cm == nullptr) return Err(ModelError::missing_tensor("cue_meta"));
        if (cm->dims.size() != 1 || cm->dims[0] != 4) return Err(ModelError::bad_shape("cue_meta"));
        std::uint64_t B = 0, T = 0;
        // The first two entries are the band count and the kernel length, which must be whole
        // numbers of at least 1. Upper limits follow below and report Unsupported instead of
        // BadShape.
        if (!whole(cm->at(0), B) || !whole(cm->at(1), T) || B < 1 || T < 1)
            return Err(ModelError::bad_shape("cue_meta"));
        const float clamp = cm->at(2), floor = cm->at(3);
        // Written as !(x > 0) so that NaN is refused too; the isfinite tests are what catch
        // infinity.
        if (B > 64 || T > 1000 || !std::isfinite(clamp) || !(clamp > 0.0f) ||
            !std::isfinite(floor) || !(floor > 0.0f))
            return Err(ModelError::unsupported("near-cue dimensions"));
        NearCues cues;
        cues.clamp = clamp;
        cues.floor = floor;

        const RawTensor* bw = find("cue_band_widths");
        if (bw == nullptr) return Err(ModelError::missing_tensor("cue_band_widths"));
        if (bw->dims.size() != 1 || bw->dims[0] != B)
            return Err(ModelError::bad_shape("cue_band_widths"));
        // Each width is bounded on its own: a saturated huge width must not
        // wrap the sum back to 481.
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < B; ++i) {
            std::uint64_t w = 0;
            if (!whole(bw->at(i), w) || w < 1 || w > kBins)
                return Err(ModelError::bad_shape("cue_band_widths"));
            sum += w;
            cues.band_widths.push_back(static_cast<std::uint32_t>(w));
        }
        // The bands must cover the 481 bins exactly, for example fifteen of 30 and one of 31.
        if (sum != kBins) return Err(ModelError::bad_shape("cue_band_widths"));

        // Both kernels need T finite, non-negative values. The fifth letter of the name, l or t,
        // picks the destination.
        for (const char* name : {"cue_level_kernel", "cue_tail_kernel"}) {
            auto k = tensor(name, {T});
            if (!k) return Err(k.error());
            for (float f : *k)
                if (!(f >= 0.0f)) return Err(ModelError::bad_shape(name));
            (name[4] == 'l' ? cues.level_kernel : cues.tail_kernel) = std::move(*k);
        }
        // Two inputs for each band and two more: 16 bands give 34.
        cue_inputs = 2 * static_cast<std::size_t>(B) + 2;
        auto cn = norm("cue_norm", cue_inputs);
        if (!cn) return Err(cn.error());
        cues.norm_weight = std::move(cn->weight);
        cues.norm_bias = std::move(cn->bias);
        model->cues = std::move(cues);
    }

    // Output gain.
    if (const RawTensor* g = find("output_gain"); g != nullptr) {
        if (v <= 2) return Err(ModelError::unsupported("output_gain requires ZKR3"));
        if (g->dims.size() != 1 || g->dims[0] != 1)
            return Err(ModelError::bad_shape("output_gain"));
        const float gain = g->at(0);
        // NaN would pass both range comparisons, hence the isfinite test. The end values 0.25 and
        // 4 are allowed.
        if (!std::isfinite(gain) || gain < 0.25f || gain > 4.0f)
            return Err(ModelError::unsupported("output_gain outside 0.25..4 (-12..+12 dB)"));
        model->output_gain = gain;
    }

    // GRU layers.
    for (std::size_t i = 0; i < L; ++i) {
        const std::string idx = std::to_string(i);
        // The stabilised stack stores separate one-layer GRUs, so layer 2 is
        // "gru_layers.2.weight_ih_l0". Otherwise one GRU holds all layers and the same tensor is
        // "gru.weight_ih_l2".
        const std::string prefix = model->stable ? "gru_layers." + idx : std::string("gru");
        const std::string suffix = model->stable ? std::string("_l0") : "_l" + idx;
        GruLayer layer;
        // Three blocks of H rows, for the two gates and the candidate state. Layer 0 also takes H
        // inputs, because in_proj has already mapped the features to that width.
        auto wi = tensor(prefix + ".weight_ih" + suffix, {3 * H, H});
        if (!wi) return Err(wi.error());
        auto wh = tensor(prefix + ".weight_hh" + suffix, {3 * H, H});
        if (!wh) return Err(wh.error());
        auto bi = tensor(prefix + ".bias_ih" + suffix, {3 * H});
        if (!bi) return Err(bi.error());
        auto bh = tensor(prefix + ".bias_hh" + suffix, {3 * H});
        if (!bh) return Err(bh.error());
        layer.weight_ih = PackedMatrix(*wi, 3 * H, H);
        layer.weight_hh = PackedMatrix(*wh, 3 * H, H);
        layer.bias_ih = std::move(*bi);
        layer.bias_hh = std::move(*bh);
        model->gru.push_back(std::move(layer));
    }

    // Base tensors.
    const std::size_t F = kBins + (model->long_norm ? kLongBins : 0) + cue_inputs;
    auto in_norm = norm("in_norm", kBins);
    if (!in_norm) return Err(in_norm.error());
    model->in_norm = std::move(*in_norm);
    auto in_proj = dense("in_proj", H, F);
    if (!in_proj) return Err(in_proj.error());
    model->in_proj = std::move(*in_proj);
    auto out_proj = dense("out_proj", kBins, H);
    if (!out_proj) return Err(out_proj.error());
    model->out_proj = std::move(*out_proj);

    // Version 6 refuses tensors it cannot account for.
    if (v == 6) {
        // Has to follow all lookups, since a tensor counts as known once find() has been asked for
        // its name.
        for (const auto& t : tensors_) {
            if (t.name == "meta" || t.name == "output_gain" || looked_up_.count(t.name) != 0)
                continue;
            bool optional = false;
            // The underscore keeps numbers apart: with bit 3 set, "opt3_x" passes but "opt31_x"
            // does not.
            for (unsigned b = 0; b < 32 && !optional; ++b)
                optional = (optional_bits_ >> b & 1u) != 0 &&
                           t.name.starts_with("opt" + std::to_string(b) + "_");
            if (!optional)
                return Err(ModelError::unsupported("unknown tensor " + t.name + " in ZKR6"));
        }
    }
    // Comes last, when every matrix is in place and no layer vector will grow again.
    gather_weights(*model);
    return std::shared_ptr<const VoiceMaskModel>(std::move(model));
}

}  // namespace

// The bytes need to live only for the duration of the call.
velmo::Result<std::shared_ptr<const VoiceMaskModel>, ModelError> VoiceMaskModel::from_bytes(
    std::span<const std::uint8_t> bytes) {
    return Parser(bytes).run();
}

// Reads no further than the format's own lengths lead. Success means the bytes were read, not that
// they form a valid model: a cut or malformed file is returned as far as it was walked, and
// from_bytes then names the problem.
velmo::Result<std::vector<std::uint8_t>, std::string> read_zkr_file(
    const std::filesystem::path& path) {
    // Closes the file on every return path below.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f) return Err(path.string() + ": " + std::strerror(errno));
    std::vector<std::uint8_t> bytes;
    FileTaker in(f.get(), bytes);
    const Walk walk = walk_zkr(in);
    // Tested before the walk's result, because a failed read also ends the walk as Done.
    if (in.failed()) return Err(path.string() + ": read failed");
    if (walk == Walk::TooLarge)
        return Err(path.string() + ": tensors larger than any model (more than " +
                   std::to_string(kMaxZkrTensorBytes >> 20) + " MiB)");
    return bytes;
}

// Kinds without a detail print as their bare name; the others add the quoted text in brackets.
std::string debug_string(const ModelError& error) {
    const char* name = "BadMagic";
    switch (error.kind) {
        case ModelError::Kind::BadMagic:
            return "BadMagic";
        case ModelError::Kind::Truncated:
            return "Truncated";
        case ModelError::Kind::MissingTensor:
            name = "MissingTensor";
            break;
        case ModelError::Kind::BadShape:
            name = "BadShape";
            break;
        case ModelError::Kind::Unsupported:
            name = "Unsupported";
            break;
    }
    return std::string(name) + "(" + velmo::debug_quoted(error.text) + ")";
}

}  // namespace velmo_core
