// Any bytes given to the settings reader are refused or give settings that
// the writer turns into a file the reader gives back unchanged.
#include <cstdint>
#include <string_view>

#include "velmo_desktop/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto settings = velmo_desktop::parse_settings(text);
    if (!settings) return 0;
    const auto back = velmo_desktop::parse_settings(velmo_desktop::serialize_settings(*settings));
    if (!back || !(*back == *settings)) __builtin_trap();
    return 0;
}
