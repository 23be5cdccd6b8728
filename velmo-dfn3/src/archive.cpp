// Reading a DFN3 archive: a gzip-compressed tar in memory.

#include <archive.h>
#include <archive_entry.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmo_dfn3/weights.hpp"

namespace velmo_dfn3 {
namespace {

struct ArchiveDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveDeleter>;

Error reader_error(archive* a) {
    const char* text = archive_error_string(a);
    return Error(text != nullptr ? text : "damaged archive");
}

// The last component of a tar path: "model/enc.onnx" and "./enc.onnx" give
// "enc.onnx"; empty and "." components do not count.
std::string_view last_component(std::string_view path) {
    std::string_view last;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(start, end - start);
        if (!part.empty() && part != ".") last = part;
        start = end + 1;
    }
    return last;
}

enum class Slot { Enc, ErbDec, DfDec, Config, Other };

Slot slot_of(std::string_view name) {
    if (name == "enc.onnx") return Slot::Enc;
    if (name == "erb_dec.onnx") return Slot::ErbDec;
    if (name == "df_dec.onnx") return Slot::DfDec;
    if (name == "config.ini") return Slot::Config;
    return Slot::Other;
}

Error too_large(std::string_view path, std::size_t cap) {
    return Error("archive entry " + std::string(path) + " is larger than " + std::to_string(cap) +
                 " bytes");
}

// What a recognised entry is when it is not a regular file with data of its
// own, or nothing when it is one. Links and folders carry no bytes, and
// reading them as empty would only hide what went wrong.
const char* not_a_file(archive_entry* entry) {
    if (archive_entry_hardlink(entry) != nullptr) return "a hard link";
    switch (archive_entry_filetype(entry)) {
        case AE_IFREG: return nullptr;
        case AE_IFLNK: return "a symbolic link";
        case AE_IFDIR: return "a folder";
        default: return "a special file";
    }
}

Error not_a_file_error(std::string_view path, const char* kind) {
    return Error("archive entry " + std::string(path) + " is " + kind + ", not a file");
}

Error archive_too_large(std::size_t cap) {
    return Error("archive expands to more than " + std::to_string(cap) + " bytes");
}

// Filter 0 is the decompressed tar stream as the tar reader consumes it.
bool past_cap(archive* a, std::size_t cap) {
    return archive_filter_bytes(a, 0) > static_cast<la_int64_t>(cap);
}

// Reads the current entry's data into `out` (appending when out is given,
// discarding otherwise), never letting `out` grow past `cap` nor the whole
// stream past the archive cap. `delivered` counts the bytes handed out over
// all entries: the holes of a sparse entry cost no stream bytes, so the
// stream position alone would not stop a terabyte of them.
Result<void> read_entry(archive* a, std::string_view path, std::vector<std::uint8_t>* out,
                        std::size_t cap, std::size_t archive_cap, std::size_t& delivered) {
    std::array<std::uint8_t, 64 * 1024> chunk{};
    for (;;) {
        const la_ssize_t n = archive_read_data(a, chunk.data(), chunk.size());
        if (n == 0) return {};
        if (n < 0) return velmo::Err(reader_error(a));
        delivered += static_cast<std::size_t>(n);
        if (delivered > archive_cap || past_cap(a, archive_cap))
            return velmo::Err(archive_too_large(archive_cap));
        if (out == nullptr) continue;
        const auto count = static_cast<std::size_t>(n);
        if (out->size() + count > cap) return velmo::Err(too_large(path, cap));
        out->insert(out->end(), chunk.begin(), chunk.begin() + n);
    }
}

}  // namespace

Result<std::shared_ptr<const Dfn3Weights>> Dfn3Weights::from_targz(
    std::span<const std::uint8_t> bytes, const ArchiveLimits& limits) {
    // Only a gzip stream is an archive; libarchive would also take a plain
    // tar or other formats.
    if (bytes.size() < 2 || bytes[0] != 0x1f || bytes[1] != 0x8b)
        return velmo::Err(Error("invalid gzip header"));

    ArchivePtr a(archive_read_new());
    if (!a) return velmo::Err(Error("out of memory"));
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
        return velmo::Err(reader_error(a.get()));

    std::vector<std::uint8_t> graphs[3];
    std::size_t delivered = 0;
    std::optional<Config> config;
    for (;;) {
        archive_entry* entry = nullptr;
        const int rc = archive_read_next_header(a.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc < ARCHIVE_WARN) return velmo::Err(reader_error(a.get()));
        if (past_cap(a.get(), limits.archive_bytes))
            return velmo::Err(archive_too_large(limits.archive_bytes));
        const char* raw_path = archive_entry_pathname(entry);
        const std::string path = raw_path != nullptr ? raw_path : "";
        const Slot slot = slot_of(last_component(path));
        if (const char* kind = slot == Slot::Other ? nullptr : not_a_file(entry)) {
            Error e = not_a_file_error(path, kind);
            if (slot == Slot::Config) return velmo::Err(std::move(e).context("config.ini"));
            return velmo::Err(std::move(e));
        }
        const bool sized = archive_entry_size_is_set(entry) != 0;
        const auto declared = sized ? archive_entry_size(entry) : 0;
        switch (slot) {
            case Slot::Enc:
            case Slot::ErbDec:
            case Slot::DfDec: {
                auto& buffer = graphs[static_cast<int>(slot)];
                if (declared > 0 &&
                    static_cast<std::uint64_t>(declared) + buffer.size() > limits.graph_bytes)
                    return velmo::Err(too_large(path, limits.graph_bytes));
                if (auto r = read_entry(a.get(), path, &buffer, limits.graph_bytes,
                                        limits.archive_bytes, delivered);
                    !r)
                    return velmo::Err(std::move(r).error());
                break;
            }
            case Slot::Config: {
                if (declared > 0 && static_cast<std::uint64_t>(declared) > limits.config_bytes)
                    return velmo::Err(too_large(path, limits.config_bytes).context("config.ini"));
                std::vector<std::uint8_t> text;
                if (auto r = read_entry(a.get(), path, &text, limits.config_bytes,
                                        limits.archive_bytes, delivered);
                    !r)
                    return velmo::Err(std::move(r).error().context("config.ini"));
                auto parsed = parse_ini(
                    std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
                if (!parsed) return velmo::Err(std::move(parsed).error().context("config.ini"));
                config = std::move(*parsed);
                break;
            }
            case Slot::Other:
                if (auto r = read_entry(a.get(), path, nullptr, 0, limits.archive_bytes, delivered);
                    !r)
                    return velmo::Err(std::move(r).error());
                break;
        }
    }
    if (!config) return velmo::Err(Error("config.ini missing"));
    return from_parts(graphs[0], graphs[1], graphs[2], *config);
}

}  // namespace velmo_dfn3
