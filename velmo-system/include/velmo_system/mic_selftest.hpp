// The microphone self-test's pieces in the audio services: proof that the
// live microphone route gives exactly what an offline run of the same
// pipeline gives.
//
//   auto wav = mic::read_wav_mono(path);                        // mono f32 + rate
//   auto twin = mic::offline_twin(wav->samples, config);        // offline pipeline
//   auto live = macos_mic::run_selftest(config, wav->samples, seconds);
//   auto c = mic::compare(*twin, live->recorded, 48000, 24000); // none: cannot align
//
// offline_twin runs a MicPipeline over the file in 256-sample blocks and
// drops the engine's latency, so its output lines up with its input.
// run_selftest plays the samples through a live MicSession in file mode (the
// feeder stands in for the microphone, mic_feeder.hpp), records "velmo
// Microphone" with record_proc and says how long the first recorded sample
// took from the feeder's start. compare finds the recording's lag behind
// the reference from the loudest 512-sample window after `start` and
// measures the residual and the share of bit-identical samples from
// `start` on (sums in f64).
//
// Threads and cost: every function runs on the calling thread and may
// allocate. read_wav_mono reads the whole file; offline_twin runs as fast as
// it can; run_selftest blocks in real time for up to SECONDS + 3 s while
// the session's threads and the IO threads run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velmo/result.hpp"
#include "velmo_system/error.hpp"
#include "velmo_system/mic_pipeline.hpp"
#include "velmo_system/session.hpp"

namespace velmo_system::mic {

struct WavMono {
    std::vector<float> samples;  // channel 0 of every frame
    std::uint32_t rate_hz = 0;
};

// A WAV file (PCM integer, IEEE float, or their extensible form) as its
// first channel: integers scaled by 2^-(bits - 1), floats as stored. Fails
// with "PATH: reason".
velmo::Result<WavMono, std::string> read_wav_mono(const std::filesystem::path& path);

struct Comparison {
    std::size_t lag = 0;       // samples the recording trails the reference by
    double residual_db = 0.0;  // -infinity for an exact match
    double exact_share = 0.0;  // 0..1, bit-identical samples
    std::size_t compared = 0;
};

// Aligns `recorded` with `reference` (lags 0..max_lag) on the loudest
// 512-sample window among those starting at start + 256 j below
// min(reference length - 512, start + 48000), and compares from `start` on.
// None when there is no such window, it is silent, the recording cannot
// hold it at any lag, or nothing is left to compare.
std::optional<Comparison> compare(std::span<const float> reference, std::span<const float> recorded,
                                  std::size_t start, std::size_t max_lag);

// The pipeline's output for `input`, as many samples, engine latency
// dropped. Fails with the pipeline's error as Error::message.
velmo::Result<std::vector<float>, Error> offline_twin(std::span<const float> input,
                                                      const MicConfig& config);

}  // namespace velmo_system::mic

namespace velmo_system::macos_mic {

inline constexpr const char* kRecordingStep = "recording velmo Microphone";

// The live recording.
struct Selftest {
    SessionInfo info;
    std::vector<float> recorded;   // mono f32, 48 kHz
    double fed_to_readable = 0.0;  // s from the feeder's start to the first recorded buffer
    std::uint64_t underruns = 0;   // the session's, at the end
    std::uint64_t slack = 0;       // the render side's jitter target at the end, samples
};

// Plays `samples` (mono, 48 kHz) through a file-mode MicSession and records
// SECONDS * 48000 samples from "velmo Microphone" (none for a negative or
// not-a-number SECONDS), waiting at most SECONDS + 3 s. Fails with the
// driver-missing error, the recorder's Core Audio errors, the session's
// error, or a message when SECONDS is too long to record on this machine.
velmo::Result<Selftest, Error> run_selftest(const mic::MicConfig& config,
                                            std::span<const float> samples, float seconds);

}  // namespace velmo_system::macos_mic
