// A few lines of test harness for programs cross-built for another CPU and
// run under an emulator, where GoogleTest (built for this machine only) is
// not available. A check that fails prints where and why and the program
// ends with exit code 1 once all checks have run.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace velmo::cross {

inline int& failures() {
    static int n = 0;
    return n;
}

inline bool check(bool ok, const char* what, const char* file, int line) {
    if (!ok) {
        ++failures();
        std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    }
    return ok;
}

// Equal as bit patterns: tells -0 from +0, and NaN equals the same NaN.
inline bool same_bits(float a, float b) {
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

// Distance in units in the last place between two finite floats of any sign.
inline std::int64_t ulps(float a, float b) {
    auto key = [](float f) {
        const auto i = static_cast<std::int64_t>(std::bit_cast<std::int32_t>(f));
        return i < 0 ? std::int64_t{INT32_MIN} - i : i;
    };
    const std::int64_t d = key(a) - key(b);
    return d < 0 ? -d : d;
}

inline int finish(const char* name) {
    if (failures() == 0) {
        std::printf("%s: all checks passed\n", name);
        return 0;
    }
    std::printf("%s: %d checks failed\n", name, failures());
    return 1;
}

}  // namespace velmo::cross

#define CROSS_CHECK(cond) ::velmo::cross::check((cond), #cond, __FILE__, __LINE__)
