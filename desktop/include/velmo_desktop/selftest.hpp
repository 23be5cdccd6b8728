// The system-audio self-test ("velmo --selftest [DIR] [SECONDS]").
//
// Runs the real system-audio filter service for SECONDS seconds, prints one
// meter line per second, records what the realtime callback saw and made,
// and writes "input.f32", "output.f32" (raw little-endian f32, interleaved
// stereo at the device rate) and "report.txt" into DIR. Blocks the calling
// thread for the whole run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>

namespace velmo_desktop {

struct SelftestOptions {
    std::filesystem::path dir = "velmo-selftest";
    float seconds = 10.0f;
};

// Returns the exit code: 0 after success, 1 after "selftest failed: ..." on
// err. The folder is checked before the run: one that cannot be made or
// written fails at once. An output device lost during the run is reported
// as it is seen ("output device lost: ..."), a session rebuilt afterwards
// with a new session line; still lost at the end, the run fails.
int run_selftest(const SelftestOptions& options, std::ostream& out, std::ostream& err);

// One second's meters as the service left them.
struct MeterReading {
    float voice = 0.0f;
    float in_peak = 0.0f;
    float out_peak = 0.0f;
    float load = 0.0f;
    std::uint64_t callbacks = 0;
};

// The per-second report line at `seconds` into the run. A level is
// 20 log10 of the peak, -120 at or below 0.000001 and for a peak that is
// not a finite number; a voice or load that is not finite shows as 0.
std::string meter_line(double seconds, const MeterReading& meters);

}  // namespace velmo_desktop
