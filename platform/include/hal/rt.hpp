// Realtime helpers around the audio layer for tests and benchmarks.
//
// IO threads of the layer run every IO procedure inside a
// velmo::rt::RealtimeScope, so a test binary linked with the alloc counter
// counts any heap use an IO procedure makes (velmo::rt::counts()). Code that
// must lock on a path that may run on an IO thread uses hal::rt::Mutex,
// whose blocking `lock` reports itself through velmo::rt::note_blocking_lock
// when it is taken on a marked thread; `try_lock` never reports.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

#include "velmo/realtime.hpp"

namespace hal::rt {

class Mutex {
public:
    void lock() {
        if (velmo::rt::on_realtime_thread()) velmo::rt::note_blocking_lock();
        m_.lock();
    }
    bool try_lock() noexcept { return m_.try_lock(); }
    void unlock() noexcept { m_.unlock(); }

private:
    std::mutex m_;
};

// Call durations of one IO procedure. Bucket i counts calls that took less
// than 2^i microseconds (bucket 0: under 1 us); the last bucket takes the rest.
struct DurationHistogram {
    static constexpr std::size_t kBuckets = 20;
    std::array<std::uint64_t, kBuckets> buckets{};
    std::uint64_t calls = 0;
    std::uint64_t total_ns = 0;
    std::uint64_t max_ns = 0;

    void add(std::uint64_t ns) noexcept {
        std::uint64_t us = ns / 1000;
        std::size_t i = 0;
        while (i + 1 < kBuckets && (std::uint64_t{1} << i) <= us) ++i;
        ++buckets[i];
        ++calls;
        total_ns += ns;
        if (ns > max_ns) max_ns = ns;
    }
    // Upper bound in microseconds of the bucket that holds quantile q (0..1).
    std::uint64_t quantile_us(double q) const noexcept {
        if (calls == 0) return 0;
        auto want = static_cast<std::uint64_t>(q * double(calls));
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i < kBuckets; ++i) {
            seen += buckets[i];
            if (seen > want || seen == calls) return std::uint64_t{1} << i;
        }
        return std::uint64_t{1} << (kBuckets - 1);
    }
};

}  // namespace hal::rt
