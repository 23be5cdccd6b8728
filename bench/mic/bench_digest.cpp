// The bench accepts its generated full-size archive: the digest the library
// checks against is that of the file named at build time, read once.
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "velmo_system/mic_engine.hpp"

namespace velmo_system::mic_engine::detail {

std::string_view shipped_hq_digest() noexcept;

std::string_view shipped_hq_digest() noexcept {
    static const std::string digest = [] {
        std::ifstream in(VELMO_MIC_BENCH_ARCHIVE, std::ios::binary);
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                              std::istreambuf_iterator<char>());
        return bytes.empty() ? std::string() : sha256_hex(bytes);
    }();
    return digest;
}

}  // namespace velmo_system::mic_engine::detail
