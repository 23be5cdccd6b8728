/*
 * Prints the message by its length, since a string_view need not end in NUL, then aborts.
 */
#include "velmo/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace velmo {

void fatal(std::string_view message) noexcept {
    std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::abort();
}

}  // namespace velmo
