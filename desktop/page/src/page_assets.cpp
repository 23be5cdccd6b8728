#include "velmo_desktop/page_assets.hpp"

#include <zlib.h>

#include "page_assets_data.hpp"

namespace velmo_desktop::page {

std::optional<File> find(std::string_view path) {
    if (path == "/") path = "/index.html";
    for (std::size_t i = 0; i < detail::kPackedCount; ++i) {
        const detail::Packed& p = detail::kPacked[i];
        if (path != p.path) continue;
        File file{p.content_type, std::string(p.size, '\0')};
        uLongf size = static_cast<uLongf>(p.size);
        // The data was made by the build from our own files: a failure here
        // is a broken build, served as "not found" rather than as garbage.
        if (uncompress(reinterpret_cast<Bytef*>(file.bytes.data()), &size, p.data,
                       static_cast<uLong>(p.packed_size)) != Z_OK ||
            size != p.size) {
            return std::nullopt;
        }
        return file;
    }
    return std::nullopt;
}

std::vector<std::string_view> paths() {
    std::vector<std::string_view> out;
    for (std::size_t i = 0; i < detail::kPackedCount; ++i) out.emplace_back(detail::kPacked[i].path);
    return out;
}

}  // namespace velmo_desktop::page
