// The SHA-256 of the one High-quality archive the program accepts, as 64
// lower-case hexadecimal digits; empty when the build names none.
//
// Defined in its own small library so that a build picks the value at link
// time: the program takes the digest of the archive that ships (a CMake
// setting), the tests that of their generated archive.
#pragma once

#include <string_view>

namespace velmo_system::mic_engine::detail {

std::string_view shipped_hq_digest() noexcept;

}  // namespace velmo_system::mic_engine::detail
