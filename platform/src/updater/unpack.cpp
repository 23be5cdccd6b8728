/*
 * Unpacks a tar archive, plain or compressed, into a folder by passing each entry from a
 * libarchive reader to a libarchive disk writer. Every entry has its type and names checked and is
 * then renamed to lie under the target folder before the writer sees it. The first problem ends
 * the work with an error text, and entries written before it stay on disk for the caller to deal
 * with.
 */
#include "updater/unpack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <memory>

namespace updater {
namespace {

struct ReadDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};

// libarchive returns null when it has recorded no message, and a std::string must not be built
// from null.
std::string text_of(archive* a) {
    const char* s = archive_error_string(a);
    return s != nullptr ? s : "unknown error";
}

// Compares whole path components, so "a..b/c" passes. "a/../b" is refused although it would end up
// inside, which spares resolving the path.
bool relative_and_inside(const std::string& path) {
    if (path.empty() || path.front() == '/') return false;
    const std::filesystem::path p(path);
    for (const auto& piece : p) {
        if (piece == "..") return false;
    }
    return true;
}

}  // namespace

velmo::Result<void, std::string> unpack(const std::filesystem::path& file,
                                        const std::filesystem::path& into) {
    std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
    std::unique_ptr<archive, WriteDeleter> out(archive_write_disk_new());
    if (!in || !out) return velmo::Err(std::string("the archive library did not start"));
    archive_read_support_filter_gzip(in.get());
    archive_read_support_filter_xz(in.get());
    archive_read_support_filter_bzip2(in.get());
    archive_read_support_format_tar(in.get());
    // Owners are not restored (a user installs); permissions are, or the
    // program would lose its executable bit. Absolute names are refused
    // below, before each name is put under `into` (itself absolute and free
    // of symbolic links, so the symlink check walks only the archive's own).
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                  ARCHIVE_EXTRACT_NO_OVERWRITE);
    if (archive_read_open_filename(in.get(), file.c_str(), 1 << 16) != ARCHIVE_OK) {
        return velmo::Err("the update archive cannot be read: " + text_of(in.get()));
    }
    archive_entry* entry = nullptr;
    int r = ARCHIVE_OK;
    // Anything but ARCHIVE_OK ends the loop, warnings included; the test after the loop accepts
    // only a regular end of the archive. The entry belongs to the reader and is reused for the
    // next header.
    while ((r = archive_read_next_header(in.get(), &entry)) == ARCHIVE_OK) {
        // A copy, because the entry's own path is replaced below while the error texts still need
        // the original name. A missing name becomes empty, which relative_and_inside refuses.
        const std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
        const mode_t type = archive_entry_filetype(entry);
        // Devices, pipes and sockets stop the unpacking here.
        if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
            return velmo::Err("the update archive holds an unsupported entry: " + name);
        }
        if (!relative_and_inside(name)) {
            return velmo::Err("the update archive holds a path outside its folder: " + name);
        }
        // Hard links name another entry of the archive: keep them inside.
        if (const char* link = archive_entry_hardlink(entry)) {
            if (!relative_and_inside(link)) {
                return velmo::Err("the update archive holds a link outside its folder: " + name);
            }
            // The writer would look up a relative link target from the working directory, so it
            // needs the same prefix as the path: with `into` at /tmp/u, "app/bin" becomes
            // "/tmp/u/app/bin".
            archive_entry_set_hardlink(entry, (into / link).c_str());
        }
        archive_entry_set_pathname(entry, (into / name).c_str());
        // No set-id bits from a download.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
        if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
            return velmo::Err("the update cannot be unpacked: " + text_of(out.get()));
        }
        if (type == AE_IFREG && archive_entry_size(entry) > 0) {
            const void* block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            int b = ARCHIVE_OK;
            while ((b = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK) {
                // Each block carries its offset, so gaps in a sparse file keep their place.
                if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
                    return velmo::Err("the update cannot be unpacked: " + text_of(out.get()));
                }
            }
            // The data of an entry has to finish with ARCHIVE_EOF; an archive cut off in the
            // middle of a file ends up here.
            if (b != ARCHIVE_EOF) {
                return velmo::Err("the update archive is damaged: " + text_of(in.get()));
            }
        }
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
            return velmo::Err("the update cannot be unpacked: " + text_of(out.get()));
        }
    }
    if (r != ARCHIVE_EOF) return velmo::Err("the update archive is damaged: " + text_of(in.get()));
    // The writer puts off some directory permissions and times until it is closed. Closing
    // explicitly lets a failure there be reported, whereas the deleter would drop it.
    if (archive_write_close(out.get()) != ARCHIVE_OK) {
        return velmo::Err("the update cannot be unpacked: " + text_of(out.get()));
    }
    return {};
}

}  // namespace updater
