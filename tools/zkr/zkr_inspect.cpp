// zkr-inspect: prints what a ZKR file holds (header, every tensor record)
// and whether the reader accepts it.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "velmo_core/voice_mask.hpp"

namespace {

// Reads little-endian unsigned integers of n bytes: 01 02 with n = 2 gives 513. n must not exceed
// 8, or the shift leaves the 64-bit value. pos never passes b.size(), so the subtraction in the
// bounds check cannot wrap; code that moves pos directly must keep that true. A failed read leaves
// v and pos unchanged.
struct Cursor {
    const std::vector<std::uint8_t>& b;
    std::size_t pos = 0;
    bool get(std::size_t n, std::uint64_t& v) {
        if (n > b.size() - pos) return false;
        v = 0;
        for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(b[pos + i]) << (8 * i);
        pos += n;
        return true;
    }
};

// A plain walk over the layout, independent of the reader, so a file the
// reader refuses can still be looked at.
void list_records(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() < 4) return;
    Cursor c{bytes, 4};
    std::uint64_t v = 0;
    // Only this version has the three extra fields; for any other, the record count follows the
    // first four bytes directly.
    if (bytes[3] == '6') {
        std::uint64_t header_len = 0, req = 0, opt = 0;
        if (!c.get(4, header_len) || !c.get(4, req) || !c.get(4, opt)) return;
        std::printf("header_len %llu, required_bits %#llx, optional_bits %#llx\n",
                    static_cast<unsigned long long>(header_len),
                    static_cast<unsigned long long>(req), static_cast<unsigned long long>(opt));
        // header_len includes the two 4-byte fields just read, so a value of 12 leaves 4 bytes to
        // skip. Testing for less than 8 first keeps the subtraction from wrapping.
        if (header_len < 8 || header_len - 8 > bytes.size() - c.pos) return;
        c.pos += header_len - 8;
    }
    if (!c.get(4, v)) return;
    const std::uint64_t count = v;
    std::printf("%llu tensor records\n", static_cast<unsigned long long>(count));
    // The count comes from the file, so the fixed limit bounds the listing when it is absurd.
    for (std::uint64_t r = 0; r < count && r < 4096; ++r) {
        std::uint64_t len = 0, nd = 0;
        // The comma with void() turns the int from puts into a void expression, which this
        // function may return.
        if (!c.get(2, len) || len > bytes.size() - c.pos) return std::puts("  (truncated)"), void();
        const std::string name(reinterpret_cast<const char*>(bytes.data() + c.pos), len);
        c.pos += len;
        if (!c.get(1, nd)) return std::puts("  (truncated)"), void();
        std::string dims;
        // Capped at the file size + 1 so the product never overflows.
        std::uint64_t product = 1;
        const std::uint64_t cap = bytes.size() + 1;
        for (std::uint64_t d = 0; d < nd; ++d) {
            if (!c.get(4, v)) return std::puts("  (truncated)"), void();
            if (d > 0) dims.push_back('x');
            dims.append(std::to_string(v));
            // With 100 bytes the cap is 101: dimensions 20 and 30 give 20 > 101 / 30 = 3, so
            // product becomes 101. A zero dimension avoids the division and keeps the product at
            // 0. With no dimensions it stays 1, a single value.
            product = v == 0 ? 0 : (product > cap / v ? cap : product * v);
        }
        std::printf("  %-32s [%s]", name.c_str(), dims.c_str());
        // Each value takes 4 bytes. Passing this check means the reads below cannot fail, so their
        // result is ignored.
        if (product * 4 > bytes.size() - c.pos) return std::puts("  (truncated)"), void();
        if (product <= 12) {
            for (std::uint64_t i = 0; i < product; ++i) {
                std::uint64_t bits = 0;
                c.get(4, bits);
                const auto b32 = static_cast<std::uint32_t>(bits);
                float f;
                // Copying the bits reinterprets them as a float without breaking the aliasing
                // rules.
                std::memcpy(&f, &b32, 4);
                std::printf(" %g", static_cast<double>(f));
            }
        } else {
            c.pos += static_cast<std::size_t>(product * 4);
        }
        std::printf("\n");
    }
    if (c.pos < bytes.size()) std::printf("%zu trailing bytes\n", bytes.size() - c.pos);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: zkr-inspect FILE.zkr\n", stderr);
        return 2;
    }
    // Only as far as the reader looks: the rest of a huge file is never read.
    auto read = velmo_core::read_zkr_file(argv[1]);
    if (!read) {
        std::fprintf(stderr, "zkr-inspect: cannot read %s\n", read.error().c_str());
        return 1;
    }
    const std::vector<std::uint8_t>& bytes = *read;
    std::printf("%s: %zu bytes read", argv[1], bytes.size());
    // The precision stops printf after three characters, since the buffer has no terminating zero.
    if (bytes.size() >= 4) std::printf(", magic \"%.3s\" version '%c'", bytes.data(), bytes[3]);
    std::printf("\n");
    list_records(bytes);

    auto model = velmo_core::VoiceMaskModel::from_bytes(bytes);
    if (!model) {
        std::printf("model: %s\n", velmo_core::debug_string(model.error()).c_str());
        // Status 1 covers an unreadable file and a refused model; 2 is kept for wrong usage.
        return 1;
    }
    const auto& m = **model;
    velmo_core::VoiceMask processor(*model);
    std::printf("accepted: %s, hidden %zu, layers %zu, input %zu, output gain %g\n",
                processor.name(), m.hidden, m.layers, m.in_proj.cols,
                static_cast<double>(m.output_gain));
    // Optional parts are tested before being dereferenced, and absent ones print nothing.
    if (m.local) std::printf("  local encoder: C=%zu K=%zu\n", m.local->channels, m.local->kernel);
    if (m.df_out) std::printf("  deep filter: D=%zu O=%zu\n", m.df_out->bins, m.df_out->order);
    if (m.stable) std::printf("  stabilised stack\n");
    if (m.long_norm) std::printf("  long window\n");
    if (m.cues)
        std::printf("  near-talker cues: B=%zu T=%zu clamp %g floor %g\n",
                    m.cues->band_widths.size(), m.cues->level_kernel.size(),
                    static_cast<double>(m.cues->clamp), static_cast<double>(m.cues->floor));
    return 0;
}
