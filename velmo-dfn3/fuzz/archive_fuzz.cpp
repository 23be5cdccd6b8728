// Feeds arbitrary bytes to the archive reader: damaged gzip and tar data,
// odd entries and hostile configurations must give errors, never crashes,
// hangs or unbounded memory.
//
// An input that starts like gzip (0x1f) goes in as it is. One that starts
// like an ONNX model (0x08, the tag of its first field) is a graph an archive
// could carry: it goes through the preparation of each of the three graphs,
// with their facts and names, so graph mutations (and the ONNX reader's
// corpus, replayed here too) reach the code the archive path runs on them.
// Any other input is a tar stream after its first byte and is
// gzip-compressed here first, so that mutations reach the tar reader and the
// configuration checks instead of dying on the gzip checksum.
#include <archive.h>
#include <archive_entry.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "velmo_dfn3/weights.hpp"

namespace {

la_ssize_t append(archive*, void* user, const void* buffer, size_t length) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(user);
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    out->insert(out->end(), p, p + length);
    return static_cast<la_ssize_t>(length);
}

std::vector<std::uint8_t> gzip(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> out;
    archive* a = archive_write_new();
    archive_write_set_format_raw(a);
    archive_write_add_filter_gzip(a);
    archive_write_set_bytes_in_last_block(a, 1);
    if (archive_write_open(a, &out, nullptr, append, nullptr) == ARCHIVE_OK) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, "tar");
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_size(e, static_cast<la_int64_t>(size));
        if (archive_write_header(a, e) == ARCHIVE_OK && size > 0) archive_write_data(a, data, size);
        archive_entry_free(e);
        archive_write_close(a);
    }
    archive_write_free(a);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Smaller caps than in use keep each run short; the code paths are the same.
    velmo_dfn3::ArchiveLimits limits;
    limits.graph_bytes = 1u << 20;
    limits.config_bytes = 64u << 10;
    limits.archive_bytes = 8u << 20;
    if (size > 0 && data[0] == 0x08) {
        const std::span<const std::uint8_t> graph(data, size);
        (void)velmo_dfn3::init_encoder(graph);
        (void)velmo_dfn3::init_erb_decoder(graph);
        (void)velmo_dfn3::init_df_decoder(graph);
        return 0;
    }
    if (size > 0 && data[0] != 0x1f) {
        const auto wrapped = gzip(data + 1, size - 1);
        (void)velmo_dfn3::Dfn3Weights::from_targz(wrapped, limits);
        return 0;
    }
    (void)velmo_dfn3::Dfn3Weights::from_targz(std::span<const std::uint8_t>(data, size), limits);
    return 0;
}
