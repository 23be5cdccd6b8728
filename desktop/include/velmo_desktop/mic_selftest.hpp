// The microphone self-test ("velmo --mic-selftest DIR IN.wav [SECONDS]").
//
// Plays a 48 kHz WAV file through a live microphone session in place of
// the microphone, records "velmo Microphone", runs the same file through an
// offline copy of the pipeline and compares the two: alignment lag,
// residual, share of bit-identical samples and the latency measured end to
// end, with a PARITY line against a -70 dB residual gate. Writes
// "recorded.f32" (raw little-endian f32, mono, 48 kHz) and "report.txt" into
// DIR and prints the report on `out`.
//
// The quality comes from VELMO_MIC_QUALITY ("hq" or "high-quality": High
// quality, else Standard); the models are found as the application finds
// them, with no resource folder. Blocks the calling thread for the offline
// run and then up to SECONDS + 3 s of real time (SECONDS absent: the file's
// length + 0.5 s).
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

#include <vector>

#include "velmo/result.hpp"
#include "velmo_system/mic_selftest.hpp"
#include "velmo_system/permission.hpp"

namespace velmo_desktop {

inline constexpr const char* kMicReferenceName = "offline twin (MicPipeline, 256-sample blocks)";

// Fails with one line and prints nothing when the test could not run; a
// PARITY FAIL is a result, not a failure. A folder that cannot be written
// is found before the live recording starts.
velmo::Result<void, std::string> mic_selftest(const std::filesystem::path& dir,
                                              const std::filesystem::path& wav,
                                              std::optional<float> seconds, std::ostream& out);

// The report's lines in order, from the permission's answer, the model's
// label, the quality, the live recording and the reference (the offline
// twin's output): the first line, the session's three, the lags by second,
// the comparison and, when it aligned, the PARITY line.
std::vector<std::string> mic_report_lines(velmo_system::Permission permission,
                                          const std::string& model_label, bool high_quality,
                                          const velmo_system::macos_mic::Selftest& live,
                                          const std::vector<float>& reference);

}  // namespace velmo_desktop
