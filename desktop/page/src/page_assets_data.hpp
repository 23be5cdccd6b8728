// The compressed files as velmo-page-embed writes them.
#pragma once

#include <cstddef>

namespace velmo_desktop::page::detail {

struct Packed {
    const char* path;
    const char* content_type;
    std::size_t size;  // decompressed
    const unsigned char* data;
    std::size_t packed_size;
};

extern const Packed kPacked[];
extern const std::size_t kPackedCount;

}  // namespace velmo_desktop::page::detail
