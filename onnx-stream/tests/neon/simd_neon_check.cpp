// The arm64 forms of the engine's hot loops against the portable ones,
// cross-built for arm64 and run under an emulator.
//
// rows, rows4 and packed take k in the same order as the portable loops,
// each step a fused multiply-add (arm64 compilers contract the portable
// loops too; this program is built with -ffp-contract=fast to say so), so
// they must agree bit for bit, over sizes around every panel and tail.
//
// sigmoid and tanh are a polynomial exp against the C library's expf and
// tanhf, so they agree only within a tolerance: |neon - libm| <= 2e-7 +
// 1e-6 * |libm|, the bound the x86 form is held to. The polynomial's own
// error after range reduction is about one unit in the last place, the
// division and the 1 - 2/(e + 1) step add a few more where the result is
// near 1 (a relative 1e-6 is about eight units); the absolute term covers
// results near zero, where the series' and the library's last bits differ
// by less than any audible amount. The largest difference seen is printed.
//
// "--bench" times the neon and portable forms; under an emulator only the
// ratio means anything.
#include <chrono>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include "simd.hpp"
#include "testsupport/cross_check.hpp"

namespace {

using namespace onnx_stream::detail;
using velmo::cross::same_bits;

struct Lcg {
    std::uint32_t s;
    float next() {
        s = s * 1664525u + 1013904223u;
        return static_cast<float>(s >> 8) / 8388608.0f - 1.0f;
    }
};

std::vector<float> values(std::size_t n, Lcg& g) {
    std::vector<float> v(n);
    for (float& x : v) x = g.next();
    return v;
}

bool same(const std::vector<float>& a, const std::vector<float>& b, const char* what, std::size_t k,
          std::size_t n) {
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_bits(a[i], b[i])) {
            std::fprintf(stderr, "  %s k=%zu n=%zu [%zu]: neon %.9g portable %.9g\n", what, k, n, i,
                         static_cast<double>(a[i]), static_cast<double>(b[i]));
            return false;
        }
    }
    return true;
}

void dispatch_picks_neon() {
    CROSS_CHECK(std::string_view(simd().name) == "neon");
}

void products_match_portable_bit_for_bit() {
    Lcg g{1};
    const Simd& fast = simd();
    const Simd& slow = simd_portable();
    for (std::size_t k : {1u, 3u, 64u}) {
        for (std::size_t n :
             {1u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 40u, 45u, 96u}) {
            const std::size_t ldb = n + 3;
            const auto a = values(4 * k, g);
            const auto b = values(k * ldb, g);
            const auto y0 = values(4 * n, g);

            auto y1 = y0, y2 = y0;
            fast.rows(k, n, a.data(), b.data(), ldb, y1.data());
            slow.rows(k, n, a.data(), b.data(), ldb, y2.data());
            CROSS_CHECK(same(y1, y2, "rows", k, n));

            y1 = y0;
            y2 = y0;
            fast.rows4(k, n, a.data(), k, b.data(), ldb, y1.data(), n);
            slow.rows4(k, n, a.data(), k, b.data(), ldb, y2.data(), n);
            CROSS_CHECK(same(y1, y2, "rows4", k, n));

            const Packed p = pack_matrix(k, n, b.data(), ldb);
            y1 = y0;
            y2 = y0;
            fast.packed(p, a.data(), y1.data());
            slow.packed(p, a.data(), y2.data());
            CROSS_CHECK(same(y1, y2, "packed", k, n));
            y1 = y0;
            slow.rows(k, n, a.data(), b.data(), ldb, y1.data());
            CROSS_CHECK(same(y1, y2, "packed against rows", k, n));
        }
    }
}

bool within(float got, float want) {
    const double d = std::fabs(static_cast<double>(got) - static_cast<double>(want));
    return d <= 2e-7 + 1e-6 * std::fabs(static_cast<double>(want));
}

void gates_match_the_library() {
    // Dense over the range that matters, saturation, tiny values, both sides
    // of the series cut-over, and a length that leaves a tail for the library.
    std::vector<float> xs;
    for (int i = -2000; i <= 2000; ++i) xs.push_back(static_cast<float>(i) * 0.01f);
    for (float v : {-100.0f, -88.0f, -87.5f, -30.0f, 30.0f, 88.0f, 89.0f, 100.0f, 1e-6f, -1e-6f,
                    0.0f, -0.0f, 0.0624f, 0.0626f, -0.0624f, -0.0626f, 1e-30f})
        xs.push_back(v);
    auto s = xs, t = xs, s_ref = xs, t_ref = xs;
    simd().sigmoid(s.size(), s.data());
    simd().tanh(t.size(), t.data());
    simd_portable().sigmoid(s_ref.size(), s_ref.data());
    simd_portable().tanh(t_ref.size(), t_ref.data());
    std::int64_t worst_s = 0, worst_t = 0;
    for (std::size_t i = 0; i < xs.size(); ++i) {
        if (!CROSS_CHECK(within(s[i], s_ref[i])) || !CROSS_CHECK(within(t[i], t_ref[i]))) {
            std::fprintf(stderr, "  x=%.9g sigmoid %.9g/%.9g tanh %.9g/%.9g\n",
                         static_cast<double>(xs[i]), static_cast<double>(s[i]),
                         static_cast<double>(s_ref[i]), static_cast<double>(t[i]),
                         static_cast<double>(t_ref[i]));
            return;
        }
        // In units in the last place only where a unit is not absurdly
        // small: sigmoid(-100) is subnormal, and there only the absolute
        // bound means anything.
        if (std::fabs(s_ref[i]) >= 1e-6f)
            worst_s = std::max(worst_s, velmo::cross::ulps(s[i], s_ref[i]));
        if (std::fabs(t_ref[i]) >= 1e-6f)
            worst_t = std::max(worst_t, velmo::cross::ulps(t[i], t_ref[i]));
    }
    // tanh keeps its sign and saturates exactly.
    CROSS_CHECK(same_bits(t[xs.size() - 6], -0.0f));
    CROSS_CHECK(t[0] == -1.0f && t[4000] == 1.0f);
    std::printf(
        "largest difference from the library (results >= 1e-6): sigmoid %lld ulp, "
        "tanh %lld ulp\n",
        static_cast<long long>(worst_s), static_cast<long long>(worst_t));
}

void not_a_number_stays_not_a_number() {
    std::vector<float> s(8, std::numeric_limits<float>::quiet_NaN()), t = s;
    simd().sigmoid(s.size(), s.data());
    simd().tanh(t.size(), t.data());
    for (std::size_t i = 0; i < s.size(); ++i) CROSS_CHECK(std::isnan(s[i]) && std::isnan(t[i]));
}

template <typename F>
double seconds_per_call(F&& f) {
    using clock = std::chrono::steady_clock;
    std::size_t n = 0;
    const auto start = clock::now();
    auto now = start;
    while (now - start < std::chrono::seconds(1)) {
        for (int i = 0; i < 8; ++i, ++n) f();
        now = clock::now();
    }
    return std::chrono::duration<double>(now - start).count() / static_cast<double>(n);
}

void bench() {
    std::printf("engine loops under emulation; only the ratio between forms is meaningful\n");
    Lcg g{5};
    const std::size_t k = 256, n = 256;
    const auto a = values(4 * k, g);
    const auto b = values(k * n, g);
    auto y = values(4 * n, g);
    const Packed p = pack_matrix(k, n, b.data(), n);
    for (const Simd* s : {&simd(), &simd_portable()}) {
        const double rows =
            seconds_per_call([&] { s->rows(k, n, a.data(), b.data(), n, y.data()); });
        const double rows4 =
            seconds_per_call([&] { s->rows4(k, n, a.data(), k, b.data(), n, y.data(), n); });
        const double packed = seconds_per_call([&] { s->packed(p, a.data(), y.data()); });
        auto x = values(1024, g);
        const double gates = seconds_per_call([&] {
            s->sigmoid(512, x.data());
            s->tanh(512, x.data() + 512);
        });
        std::printf(
            "  %-8s rows %6.0f us, rows4 %6.0f us, packed %6.0f us, gates %5.1f us (256x256, 1024 "
            "gates)\n",
            s->name, rows * 1e6, rows4 * 1e6, packed * 1e6, gates * 1e6);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--bench") == 0) {
        bench();
        return 0;
    }
    dispatch_picks_neon();
    products_match_portable_bit_for_bit();
    gates_match_the_library();
    not_a_number_stays_not_a_number();
    return velmo::cross::finish("engine loops neon");
}
