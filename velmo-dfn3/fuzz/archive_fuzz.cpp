// Feeds arbitrary bytes to the archive reader: damaged gzip and tar data,
// odd entries and hostile configurations must give errors, never crashes,
// hangs or unbounded memory.
#include <cstddef>
#include <cstdint>
#include <span>

#include "velmo_dfn3/weights.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Smaller caps than in use keep each run short; the code paths are the same.
    velmo_dfn3::ArchiveLimits limits;
    limits.graph_bytes = 1u << 20;
    limits.config_bytes = 64u << 10;
    limits.archive_bytes = 8u << 20;
    auto r = velmo_dfn3::Dfn3Weights::from_targz(std::span<const std::uint8_t>(data, size), limits);
    (void)r;
    return 0;
}
