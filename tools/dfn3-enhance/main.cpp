// dfn3-enhance ARCHIVE IN.wav OUT.wav
//
// Runs a 48 kHz WAV file through the DFN3 engine as the microphone's
// High-quality slot runs it (Dfn3Processor behind a FrameAdapter with a
// latency budget of 1440 samples), writes the result as a mono 32-bit float
// WAV of the same length, aligned with the input (the adapter's delay is
// taken out), and prints the mean voice value of the frames. Channels are
// mixed to mono. OUT is written through velmo::OutputFile (a regular file
// is replaced only when complete and only if the user may write it; a device
// or pipe is written in place). A read error in the input is an error, not
// its end. Exit 0 on success, 1 after an error, 2 after the usage line.
#include <sndfile.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "velmo/output_file.hpp"
#include "velmo_core/adapter.hpp"
#include "velmo_dfn3/dfn3.hpp"
#include "velmo_dfn3/dfn3_processor.hpp"

namespace {

constexpr std::size_t kBudget = 1440;
constexpr std::size_t kMaxBlock = 4096;
// Bigger than any DFN3 archive; keeps a wrong path from filling the memory.
constexpr std::streamoff kMaxArchiveFile = 512ll << 20;

int fail(const std::string& message) {
    std::fprintf(stderr, "dfn3-enhance: %s\n", message.c_str());
    return 1;
}

bool read_file(const char* path, std::vector<std::uint8_t>& out, std::string& error) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        error = std::string(path) + ": cannot open";
        return false;
    }
    const std::streamoff size = in.tellg();
    if (size < 0 || size > kMaxArchiveFile) {
        error = std::string(path) + ": not a readable file of at most 512 MiB";
        return false;
    }
    out.resize(static_cast<std::size_t>(size));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(out.data()), size)) {
        error = std::string(path) + ": read failed";
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: dfn3-enhance ARCHIVE IN.wav OUT.wav\n");
        return 2;
    }
    std::vector<std::uint8_t> archive;
    std::string error;
    if (!read_file(argv[1], archive, error)) return fail(error);
    auto weights = velmo_dfn3::Dfn3Weights::from_targz(archive);
    if (!weights) return fail(weights.error().to_string());
    auto engine = velmo_dfn3::Dfn3::create(*weights);
    if (!engine) return fail(engine.error().to_string());

    SF_INFO info{};
    SNDFILE* in = sf_open(argv[2], SFM_READ, &info);
    if (in == nullptr) return fail(std::string(argv[2]) + ": " + sf_strerror(nullptr));
    if (info.samplerate != 48000 || info.channels < 1) {
        sf_close(in);
        return fail(std::string(argv[2]) + ": sample rate " + std::to_string(info.samplerate) +
                    " Hz, expected 48000");
    }
    const auto channels = static_cast<std::size_t>(info.channels);
    std::vector<float> mono;
    std::vector<float> block(4096 * channels);
    for (;;) {
        const sf_count_t got = sf_readf_float(in, block.data(), 4096);
        for (sf_count_t f = 0; f < got; ++f) {
            float sum = 0.0f;
            for (std::size_t c = 0; c < channels; ++c) sum += block[std::size_t(f) * channels + c];
            mono.push_back(sum / static_cast<float>(channels));
        }
        if (got == 4096) continue;
        // A short read is the end of the file only when the reader says
        // nothing went wrong.
        if (got < 0 || sf_error(in) != SF_ERR_NO_ERROR) {
            const std::string text = sf_strerror(in);
            sf_close(in);
            return fail(std::string(argv[2]) + ": " + text);
        }
        break;
    }
    sf_close(in);

    auto health = velmo_dfn3::make_health_byte();
    velmo_core::FrameAdapter adapter(
        std::make_unique<velmo_dfn3::Dfn3Processor>(std::move(*engine), health), kMaxBlock,
        kBudget);
    const std::size_t delay = adapter.delay_samples();
    // Zeros after the input push its last samples out through the delay.
    std::vector<float> padded = mono;
    padded.resize(mono.size() + delay, 0.0f);
    std::vector<float> out(padded.size());
    double voice_sum = 0.0;
    std::size_t frames = 0;
    for (std::size_t pos = 0; pos < padded.size(); pos += velmo_core::FRAME) {
        const std::size_t len = std::min(velmo_core::FRAME, padded.size() - pos);
        adapter.process_inner(std::span<const float>(padded.data() + pos, len),
                              std::span<float>(out.data() + pos, len));
        // Each full block completes one frame; only frames of the input count.
        if (len == velmo_core::FRAME && pos + len <= mono.size()) {
            voice_sum += double(adapter.voice);
            ++frames;
        }
    }
    if (health->load() != 0)
        std::fprintf(stderr, "dfn3-enhance: the engine failed; output is the dry input\n");

    SF_INFO out_info{};
    out_info.samplerate = 48000;
    out_info.channels = 1;
    out_info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    auto target = velmo::OutputFile::open(argv[3]);
    if (!target) return fail(target.error());
    // SF_FALSE: the descriptor stays the OutputFile's.
    SNDFILE* o = sf_open_fd(target->fd(), SFM_WRITE, &out_info, SF_FALSE);
    if (o == nullptr) return fail(std::string(argv[3]) + ": " + sf_strerror(nullptr));
    const auto n = static_cast<sf_count_t>(mono.size());
    const sf_count_t written = sf_writef_float(o, out.data() + delay, n);
    const bool closed = sf_close(o) == 0;
    if (written != n || !closed) return fail(std::string(argv[3]) + ": write failed");
    if (auto r = target->commit(); !r) return fail(r.error());

    std::printf("mean voice: %.4f\n", frames > 0 ? voice_sum / double(frames) : 0.0);
    return health->load() != 0 ? 1 : 0;
}
