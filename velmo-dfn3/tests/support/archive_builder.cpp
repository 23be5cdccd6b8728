/*
 * Builds the archives and byte buffers the tests feed to the loader, in memory. Well-formed
 * archives go through libarchive, whose output a callback collects in a byte vector. Single tar
 * headers are written by hand, so their fields can hold values that match no real data. Errors
 * here abort the program instead of returning.
 */
#include "archive_builder.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace velmo_dfn3::test {
namespace {

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "archive_builder: %s\n", what.c_str());
    std::abort();
}

// libarchive's write callback: `user` is the Writer's buffer, and returning the full length says
// that everything was taken.
la_ssize_t append(archive*, void* user, const void* buffer, size_t length) {
    auto* out = static_cast<Bytes*>(user);
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    out->insert(out->end(), p, p + length);
    return static_cast<la_ssize_t>(length);
}

// Owns the libarchive handle. Format and filter are set first, then open(), add() and finish()
// follow in that order. open() hands out the address of `out`, so a Writer must not be copied or
// moved.
struct Writer {
    archive* a = archive_write_new();
    Bytes out;
    ~Writer() { archive_write_free(a); }
    void open() {
        if (archive_write_open(a, &out, nullptr, append, nullptr) != ARCHIVE_OK)
            die(archive_error_string(a));
    }
    void add(const std::string& path, const Bytes& data) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, path.c_str());
        // The tar header comes before the data and holds its size, so the size must be known here.
        archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        if (archive_write_header(a, e) != ARCHIVE_OK) die(archive_error_string(a));
        if (!data.empty() &&
            archive_write_data(a, data.data(), data.size()) != static_cast<la_ssize_t>(data.size()))
            die(archive_error_string(a));
        archive_entry_free(e);
    }
    Bytes finish() {
        // Closing flushes the gzip stream and the end of the archive; `out` is incomplete before
        // that.
        if (archive_write_close(a) != ARCHIVE_OK) die(archive_error_string(a));
        return out;
    }
};

}  // namespace

Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

Bytes fixture(const std::string& name) {
    return file(std::string(VELMO_DFN3_DATA_DIR) + "/" + name);
}

Bytes file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) die("missing fixture " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes targz(const std::vector<Entry>& entries) {
    Writer w;
    archive_write_set_format_ustar(w.a);
    archive_write_add_filter_gzip(w.a);
    // Turns off the padding of the last output block, so nothing follows the gzip stream.
    archive_write_set_bytes_in_last_block(w.a, 1);
    w.open();
    for (const auto& e : entries) w.add(e.path, e.data);
    return w.finish();
}

// Compresses the bytes without a tar layer, so a hand-made tar keeps its exact content. The raw
// format takes one entry and does not store its name.
Bytes gzip_raw(const Bytes& content) {
    Writer w;
    archive_write_set_format_raw(w.a);
    archive_write_add_filter_gzip(w.a);
    archive_write_set_bytes_in_last_block(w.a, 1);
    w.open();
    w.add("raw", content);
    return w.finish();
}

Bytes tar_header(const std::string& path, std::uint64_t size, char type, const std::string& link) {
    Bytes h(512, 0);
    // At most 99 of the 100 bytes are used, so a zero always ends the name.
    std::memcpy(h.data(), path.data(), std::min<std::size_t>(path.size(), 99));
    std::snprintf(reinterpret_cast<char*>(&h[100]), 8, "%07o", 0644);
    std::snprintf(reinterpret_cast<char*>(&h[108]), 8, "%07o", 0);
    std::snprintf(reinterpret_cast<char*>(&h[116]), 8, "%07o", 0);
    // Eleven octal digits and a zero byte: 480 becomes 00000000740. Sizes must stay below 8 GiB to
    // fit.
    std::snprintf(reinterpret_cast<char*>(&h[124]), 12, "%011llo",
                  static_cast<unsigned long long>(size));
    std::snprintf(reinterpret_cast<char*>(&h[136]), 12, "%011o", 0);
    h[156] = static_cast<std::uint8_t>(type);
    std::memcpy(&h[157], link.data(), std::min<std::size_t>(link.size(), 99));
    std::memcpy(&h[257], "ustar", 6);
    h[263] = '0';
    h[264] = '0';
    // The checksum counts its own field as eight spaces, so this step comes after the other fields
    // are set.
    std::memset(&h[148], ' ', 8);
    unsigned sum = 0;
    for (auto b : h) sum += b;
    // Writes six digits and a zero byte and leaves the eighth byte a space. The largest possible
    // sum, 512 * 255 = 130560, fits in six octal digits.
    std::snprintf(reinterpret_cast<char*>(&h[148]), 8, "%06o", sum);
    return h;
}

// The same lookahead goes into conv_lookahead and df_lookahead.
std::string good_config(unsigned lookahead) {
    const std::string l = std::to_string(lookahead);
    return "[deepfilternet]\nconv_lookahead = " + l +
           "\nconv_ch = 64\n\n[df]\nsr = 48000\nfft_size = 960\nhop_size = 480\nnb_erb = 32\n"
           "nb_df = 96\ndf_order = 5\ndf_lookahead = " +
           l + "\nnorm_tau = 1\n\n[train]\nmodel = deepfilternet3\n";
}

}  // namespace velmo_dfn3::test
