// Broken internal invariants stop the program with a message on standard
// error. Nothing a user does, and no file that arrives, may lead here.
#pragma once

#include <string_view>

namespace velmo {

[[noreturn]] void fatal(std::string_view message) noexcept;

}  // namespace velmo
