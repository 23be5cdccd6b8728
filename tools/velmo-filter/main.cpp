// velmo-filter: runs a sound file through the processing engine offline.
//
//   velmo-filter [--mode N] [--strength S] [--model FILE.zkr] IN.wav OUT.wav
//
// Reads any file libsndfile reads (WAV, FLAC, ...) at 48 kHz with any number
// of channels and writes a 32-bit float WAV with the same length and
// channels. The engine delays everything by Interleaved::DELAY_SAMPLES; the
// tool feeds that many frames of silence after the input and drops that many
// from the start of the output, so output frame t lines up with input frame
// t. OUT is written through velmo::OutputFile: a regular file is replaced
// only when the new one is complete (a failed run never leaves a truncated
// OUT), and only if the user may write it; a device or pipe is written in
// place.
//
// Exit codes: 0 done, 1 error (one line on standard error), 2 usage.
#include <sndfile.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmo/output_file.hpp"
#include "velmo_core/interleaved.hpp"
#include "velmo_core/voice_mask.hpp"

namespace {

constexpr const char* kUsage =
    "usage: velmo-filter [--mode N] [--strength S] [--model FILE.zkr] IN.wav OUT.wav";
constexpr int kRateHz = 48000;
// Block lengths cycled through, like a device that does not keep to one
// buffer size; the engine's output does not depend on them.
constexpr std::size_t kBlocks[] = {512, 480, 1, 4096, 333, 1024, 6000, 128};

struct Options {
    velmo_core::Mode mode{velmo_core::Mode::RNNOISE};
    float strength = 1.0f;
    std::optional<std::string> model;
    bool mode_given = false;
    std::string in;
    std::string out;
};

int usage(const char* problem) {
    std::fprintf(stderr, "velmo-filter: %s\n%s\n", problem, kUsage);
    return 2;
}

int fail(const std::string& message) {
    std::fprintf(stderr, "velmo-filter: %s\n", message.c_str());
    return 1;
}

std::optional<std::uint32_t> parse_mode(std::string_view s) {
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<float> parse_strength(const std::string& s) {
    if (s.empty()) return std::nullopt;
    char* end = nullptr;
    const float v = std::strtof(s.c_str(), &end);
    if (end != s.c_str() + s.size() || !(v >= 0.0f && v <= 1.0f)) return std::nullopt;
    return v;
}

// Returns 0 with opts filled, or the exit code of a usage error.
int parse(int argc, char** argv, Options& opts) {
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--mode" || arg == "--strength" || arg == "--model") {
            if (!has_value) return usage(("missing value for " + arg).c_str());
            const std::string value = argv[++i];
            if (arg == "--mode") {
                const auto mode = parse_mode(value);
                if (!mode) return usage("--mode takes a whole number, 0 or more");
                opts.mode = *mode;
                opts.mode_given = true;
            } else if (arg == "--strength") {
                const auto strength = parse_strength(value);
                if (!strength) return usage("--strength takes a number from 0 to 1");
                opts.strength = *strength;
            } else {
                opts.model = value;
            }
        } else if (arg == "--") {
            for (++i; i < argc; ++i) positional.emplace_back(argv[i]);
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usage(("unknown option " + arg).c_str());
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 2) return usage("expected an input and an output file");
    opts.in = positional[0];
    opts.out = positional[1];
    return 0;
}

struct SndCloser {
    void operator()(SNDFILE* f) const noexcept { sf_close(f); }
};
using SndFile = std::unique_ptr<SNDFILE, SndCloser>;

int run(const Options& opts) {
    // A model file runs the voice-mask network (mode 2 unless --mode says
    // otherwise); one that does not parse stops the run with its error.
    std::shared_ptr<const velmo_core::VoiceMaskModel> model;
    if (opts.model) {
        auto bytes = velmo_core::read_zkr_file(*opts.model);
        if (!bytes) return fail("cannot read " + bytes.error());
        auto parsed = velmo_core::VoiceMaskModel::from_bytes(*bytes);
        if (!parsed) {
            std::fprintf(stderr, "model: %s\n", velmo_core::debug_string(parsed.error()).c_str());
            return 1;
        }
        model = *parsed;
    }
    SF_INFO in_info{};
    SndFile in(sf_open(opts.in.c_str(), SFM_READ, &in_info));
    if (!in) return fail("cannot read " + opts.in + ": " + sf_strerror(nullptr));
    if (in_info.samplerate != kRateHz) {
        return fail(opts.in + " has a sample rate of " + std::to_string(in_info.samplerate) +
                    " Hz; only 48000 Hz is supported");
    }
    if (in_info.channels < 1) return fail(opts.in + " has no channels");
    const auto channels = static_cast<std::size_t>(in_info.channels);

    auto target = velmo::OutputFile::open(opts.out);
    if (!target) return fail("cannot write " + target.error());
    SF_INFO out_info{};
    out_info.samplerate = kRateHz;
    out_info.channels = in_info.channels;
    out_info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    // The descriptor stays the OutputFile's (SF_FALSE: libsndfile leaves it open).
    SndFile out(sf_open_fd(target->fd(), SFM_WRITE, &out_info, SF_FALSE));
    if (!out) return fail("cannot write " + opts.out + ": " + sf_strerror(nullptr));

    velmo_core::Interleaved runner(channels);
    if (model) runner.set_model(model);
    runner.set_mode(model && !opts.mode_given ? velmo_core::Mode{velmo_core::Mode::VOICE_MASK} : opts.mode);
    runner.set_strength(opts.strength);

    constexpr std::size_t kMaxBlock = *std::max_element(std::begin(kBlocks), std::end(kBlocks));
    std::vector<float> input(kMaxBlock * channels), output(kMaxBlock * channels);
    std::size_t to_skip = velmo_core::Interleaved::DELAY_SAMPLES;  // output frames to drop
    std::size_t tail = velmo_core::Interleaved::DELAY_SAMPLES;     // zero frames to feed
    bool input_done = false;
    std::uint64_t frames_read = 0;
    double voice_sum = 0.0;
    std::uint64_t voice_frames = 0;

    for (std::size_t b = 0;; ++b) {
        const std::size_t want = kBlocks[b % std::size(kBlocks)];
        std::size_t got = 0;
        if (!input_done) {
            const sf_count_t n =
                sf_readf_float(in.get(), input.data(), static_cast<sf_count_t>(want));
            if (n < 0) return fail("cannot read " + opts.in + ": " + sf_strerror(in.get()));
            got = static_cast<std::size_t>(n);
            frames_read += got;
            if (got < want) {
                if (sf_error(in.get()) != SF_ERR_NO_ERROR) {
                    return fail("cannot read " + opts.in + ": " + sf_strerror(in.get()));
                }
                input_done = true;
            }
        }
        // After the input, silence flushes the engine's delay.
        const std::size_t pad = std::min(want - got, input_done ? tail : 0);
        std::fill_n(input.begin() + static_cast<std::ptrdiff_t>(got * channels), pad * channels,
                    0.0f);
        tail -= pad;
        const std::size_t frames = got + pad;
        if (frames == 0) {
            if (input_done) break;
            continue;
        }
        if (!runner.process(input, output, frames)) return fail("internal error: block refused");
        if (got > 0) {
            voice_sum += static_cast<double>(runner.voice()) * static_cast<double>(got);
            voice_frames += got;
        }
        const std::size_t skip = std::min(to_skip, frames);
        to_skip -= skip;
        const std::size_t keep = frames - skip;
        const sf_count_t written = sf_writef_float(out.get(), output.data() + skip * channels,
                                                   static_cast<sf_count_t>(keep));
        if (written != static_cast<sf_count_t>(keep)) {
            return fail("cannot write " + opts.out + ": " + sf_strerror(out.get()));
        }
        if (input_done && tail == 0) break;
    }

    // Closing flushes the header; a failure there is a failed write too.
    if (sf_close(out.release()) != 0) return fail("cannot write " + opts.out);
    if (auto r = target->commit(); !r) return fail("cannot write " + r.error());

    const double mean_voice =
        voice_frames > 0 ? voice_sum / static_cast<double>(voice_frames) : 0.0;
    std::printf("processed %llu frames, mean voice %.3f\n",
                static_cast<unsigned long long>(frames_read), mean_voice);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options opts;
    if (const int code = parse(argc, argv, opts); code != 0) return code;
    return run(opts);
}
