// The answer of a privacy permission preflight.
#pragma once

#include <cstdint>
#include <string_view>

namespace velmo_system {

enum class Permission : std::uint8_t { Granted, Denied, Unknown };

// "Granted", "Denied" or "Unknown": the form the command-line self-tests print.
constexpr std::string_view debug_text(Permission p) noexcept {
    switch (p) {
        case Permission::Granted:
            return "Granted";
        case Permission::Denied:
            return "Denied";
        case Permission::Unknown:
            return "Unknown";
    }
    return "Unknown";
}

}  // namespace velmo_system
