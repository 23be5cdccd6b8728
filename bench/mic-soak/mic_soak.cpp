// The clean-microphone route under clock drift: a 44.1 kHz stand-in
// microphone through the Standard engine (a pass-through model) into the
// driver's 48 kHz loopback, with the two clocks off their nominal rates by
// +-100 ppm, for 60 simulated seconds each.
//
//   build/release/bench/mic-soak/mic-soak [SECONDS]
//
// The simulated clock is stepped one microphone cycle at a time and the
// processing thread is let to catch up before the next, so a run is
// deterministic and takes a few seconds of wall time. Per simulated second
// it prints the render side's slack (its jitter target), the lowest and
// highest fill of the render ring seen just before a capture block
// arrives (what the jitter steers: n + target = 512 at its set point), and
// the counters. Passes when nothing underran or was dropped after the
// first second; exit status 1 otherwise.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hal/sim.hpp"
#include "velmo_core/zkr.hpp"
#include "velmo_system/mic_session.hpp"

namespace {

using namespace velmo_system;
using hal::sim::World;

struct Case {
    double mic_ppm;
    double loopback_ppm;
};

struct Totals {
    std::uint64_t underruns = 0;
    std::uint64_t overflow = 0;
    std::uint64_t render_lost = 0;  // processed samples the render ring could not take
};

using velmo_core::zkr::pass_through_model;

// Waits (bounded) until the processing thread has taken everything captured
// and handed it on to the render ring. `lost`: samples the render ring has
// refused so far (the sink drops them uncounted); grows when a wait runs
// out because some never arrive.
void settle(const macos_mic::MicSession& s, std::uint64_t& lost) {
    for (int i = 0; i < 200000; ++i) {
        const std::uint64_t taken = s.input_ring().consumed();
        if (taken == s.input_ring().written() && s.render_ring().written() + lost == taken) return;
        std::this_thread::sleep_for(std::chrono::microseconds(10));
    }
    lost = s.input_ring().consumed() - s.render_ring().written();
}

bool run_case(const Case& c, double seconds, const std::vector<std::uint8_t>& model) {
    auto& w = World::get();
    w.reset({.mode = hal::sim::ClockMode::Manual, .world_id = {}});
    w.driver_install("1.0.0");
    w.driver_load();
    const hal::ObjectId loopback = *w.find_device(hal::sim::kDriverLoopbackUid);
    w.set_clock_ppm(loopback, c.loopback_ppm);
    hal::sim::DeviceSpec spec;
    spec.uid = "soak-mic";
    spec.name = "Soak Mic";
    spec.rate_hz = 44100.0;
    spec.input_channels = 2;
    spec.output_channels = 0;
    spec.transport = hal::kTransportUsb;
    spec.clock_ppm = c.mic_ppm;
    spec.input.kind = hal::sim::SourceKind::Sine;
    spec.input.frequency_hz = 1000.0;
    const hal::ObjectId mic = w.add_device(spec);
    w.set_default_input(mic);

    macos_mic::MicConfig config;
    config.model = model;
    auto shared = std::make_shared<mic::MicShared>(1.0f, false);
    auto built = macos_mic::MicSession::build(config, shared, std::nullopt);
    if (!built) {
        std::fprintf(stderr, "mic-soak: %s\n", built.error().to_string().c_str());
        return false;
    }
    macos_mic::MicSession& s = **built;
    std::printf("\nmicrophone %+.0f ppm, loopback %+.0f ppm (%s; reported latency %.2f ms)\n",
                c.mic_ppm, c.loopback_ppm, s.info().detail.c_str(),
                static_cast<double>(s.info().latency_ms));
    std::printf("%6s %6s %9s %9s %9s %9s\n", "t (s)", "slack", "fill min", "fill max", "underrun",
                "dropped");

    Totals at_one_second;
    std::uint64_t render_lost = 0;
    const std::uint64_t start_ns = w.now_ns();
    std::uint64_t next_report = 1;
    std::size_t lo = SIZE_MAX, hi = 0;
    while (true) {
        const double t = static_cast<double>(w.now_ns() - start_ns) / 1e9;
        if (t >= seconds) break;
        // The lowest point of the cycle: the loopback has pulled, the next
        // capture block has not arrived yet.
        const std::size_t fill = s.render_ring().len();
        lo = std::min(lo, fill);
        hi = std::max(hi, fill);
        w.step_device(mic, 1);
        settle(s, render_lost);
        if (t >= static_cast<double>(next_report)) {
            std::printf("%6llu %6llu %9zu %9zu %9llu %9llu\n",
                        static_cast<unsigned long long>(next_report),
                        static_cast<unsigned long long>(shared->slack.load()), lo, hi,
                        static_cast<unsigned long long>(shared->underruns.load()),
                        static_cast<unsigned long long>(shared->overflow.load() + render_lost));
            if (next_report == 1) {
                at_one_second = {shared->underruns.load(), shared->overflow.load(), render_lost};
            }
            ++next_report;
            lo = SIZE_MAX;
            hi = 0;
        }
    }
    const std::uint64_t underruns = shared->underruns.load() - at_one_second.underruns;
    const std::uint64_t dropped =
        shared->overflow.load() + render_lost - at_one_second.overflow - at_one_second.render_lost;
    const bool ok = underruns == 0 && dropped == 0;
    std::printf("after the first second: %llu underruns, %llu dropped: %s\n",
                static_cast<unsigned long long>(underruns),
                static_cast<unsigned long long>(dropped), ok ? "PASS" : "FAIL");
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    if (!(seconds > 1.0)) {
        std::fprintf(stderr, "usage: mic-soak [SECONDS > 1]\n");
        return 2;
    }
    const auto model = pass_through_model();
    const Case cases[] = {{+100, 0}, {-100, 0}, {0, +100}, {0, -100}, {+100, -100}, {-100, +100}};
    bool ok = true;
    for (const Case& c : cases) ok = run_case(c, seconds, model) && ok;
    World::get().reset({.mode = hal::sim::ClockMode::Manual, .world_id = {}});
    return ok ? 0 : 1;
}
