// The microphone self-test's file feeder on the real monotonic clock.
//
// The feeder runs for range(0) seconds (10 by default) into a bare capture
// ring, paced by a clock that sleeps as the feeder's own does and notes when
// each block went out. Reported: the mean, p99 and largest lateness of a
// block against its due time (t0 + i * 256 / 48000 s), the mean lateness of
// the first and of the last 100 blocks (equal when nothing accumulates), how
// many blocks were later than 2 ms, and the number of blocks delivered
// against the number due. The figures depend on the machine's load: run it
// on a quiet machine (it asks for the feeder's time-constraint policy, which
// raises the thread's priority where the process may).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "velmo_system/mic_feeder.hpp"
#include "velmo_system/mic_io.hpp"

namespace {

using namespace std::chrono;
using velmo_system::macos_mic::Capture;
using velmo_system::macos_mic::FeederClock;

// The monotonic clock, as the feeder's own, noting when each block leaves:
// after the sleep for it, or at the look that found it already due.
class TimingClock final : public FeederClock {
public:
    // The feeder looks at the clock once for t0, then once per block and
    // sleeps only for a block not yet due.
    nanoseconds now() override {
        const nanoseconds t = steady_clock::now().time_since_epoch();
        std::lock_guard lock(mu_);
        if (!t0_) {
            t0_ = t;
            return t;
        }
        if (pending_) sent_.push_back(*pending_);
        pending_ = t;
        return t;
    }
    void sleep_until(nanoseconds when) override {
        std::this_thread::sleep_until(
            steady_clock::time_point(duration_cast<steady_clock::duration>(when)));
        const nanoseconds t = steady_clock::now().time_since_epoch();
        std::lock_guard lock(mu_);
        pending_.reset();
        sent_.push_back(t);
    }
    // Lateness of each block in ns against t0 + i * 256 / 48000 s.
    std::vector<double> lateness() const {
        std::lock_guard lock(mu_);
        std::vector<double> out;
        for (std::size_t i = 0; i < sent_.size(); ++i) {
            const auto due = *t0_ + nanoseconds(i * 256 * 1'000'000'000ull / 48000);
            out.push_back(static_cast<double>((sent_[i] - due).count()));
        }
        return out;
    }

private:
    mutable std::mutex mu_;
    std::optional<nanoseconds> t0_;
    std::optional<nanoseconds> pending_;
    std::vector<nanoseconds> sent_;
};

void BM_FeederPacing(benchmark::State& state) {
    const auto seconds = static_cast<double>(state.range(0));
    std::vector<double> late;
    for (auto _ : state) {
        auto ring = velmo_system::mic::SpscRing::create();
        auto shared = std::make_shared<velmo_system::mic::MicShared>(1.0f, false);
        auto clock = std::make_shared<TimingClock>();
        const auto start = steady_clock::now();
        auto feeder = velmo_system::macos_mic::spawn_feeder(
            std::make_unique<Capture>(std::nullopt, nullptr, ring, shared),
            std::vector<float>(static_cast<std::size_t>(seconds * 48000.0), 0.25f), clock);
        // The ring is not read: what does not fit is counted and dropped.
        std::this_thread::sleep_for(duration<double>(seconds));
        feeder.reset();
        state.SetIterationTime(duration<double>(steady_clock::now() - start).count());
        late = clock->lateness();
    }
    if (late.empty()) return;
    const std::size_t n = late.size();
    const std::size_t edge = std::min<std::size_t>(100, n);
    double sum = 0.0, first = 0.0, last = 0.0;
    std::size_t over_2ms = 0;
    for (std::size_t i = 0; i < n; ++i) {
        sum += late[i];
        if (i < edge) first += late[i];
        if (i >= n - edge) last += late[i];
        if (late[i] > 2e6) ++over_2ms;
    }
    std::vector<double> sorted = late;
    std::sort(sorted.begin(), sorted.end());
    state.counters["blocks"] = static_cast<double>(n);
    state.counters["blocks_due"] = seconds * 48000.0 / 256.0;
    state.counters["late_mean_us"] = sum / static_cast<double>(n) / 1e3;
    state.counters["late_p99_us"] = sorted[n * 99 / 100] / 1e3;
    state.counters["late_max_us"] = sorted.back() / 1e3;
    state.counters["first100_mean_us"] = first / static_cast<double>(edge) / 1e3;
    state.counters["last100_mean_us"] = last / static_cast<double>(edge) / 1e3;
    state.counters["over_2ms"] = static_cast<double>(over_2ms);
}
BENCHMARK(BM_FeederPacing)->Arg(10)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
