// The system-audio self-test ("velmo --selftest [DIR] [SECONDS]").
//
// Runs the real system-audio filter service for SECONDS seconds, prints one
// meter line per second, records what the realtime callback saw and made,
// and writes "input.f32", "output.f32" (raw little-endian f32, interleaved
// stereo at the device rate) and "report.txt" into DIR. Blocks the calling
// thread for the whole run.
#pragma once

#include <filesystem>
#include <iosfwd>

namespace velmo_desktop {

struct SelftestOptions {
    std::filesystem::path dir = "velmo-selftest";
    float seconds = 10.0f;
};

// Returns the exit code: 0 after success, 1 after "selftest failed: ..." on
// err.
int run_selftest(const SelftestOptions& options, std::ostream& out, std::ostream& err);

}  // namespace velmo_desktop
