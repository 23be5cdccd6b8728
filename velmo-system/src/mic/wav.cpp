#include <sndfile.h>

#include <memory>

#include "velmo_system/mic_selftest.hpp"

namespace velmo_system::mic {
namespace {

using velmo::Err;

constexpr sf_count_t kChunkFrames = 4096;

struct CloseFile {
    void operator()(SNDFILE* f) const noexcept { sf_close(f); }
};

bool is_wav(int format) noexcept {
    const int container = format & SF_FORMAT_TYPEMASK;
    return container == SF_FORMAT_WAV || container == SF_FORMAT_WAVEX;
}

// Integer PCM and IEEE float, as WAV readers commonly take them; the
// compressed codecs a WAV may carry are not samples to compare bit for bit.
bool is_plain_samples(int format) noexcept {
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_PCM_16:
        case SF_FORMAT_PCM_24:
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_FLOAT:
        case SF_FORMAT_DOUBLE:
            return true;
        default:
            return false;
    }
}

}  // namespace

velmo::Result<WavMono, std::string> read_wav_mono(const std::filesystem::path& path) {
    const std::string name = path.string();
    const auto fail = [&](const std::string& why) { return Err(name + ": " + why); };
    SF_INFO info{};
    std::unique_ptr<SNDFILE, CloseFile> file(sf_open(name.c_str(), SFM_READ, &info));
    if (!file) return fail(sf_strerror(nullptr));
    if (!is_wav(info.format)) return fail("not a WAV file");
    if (!is_plain_samples(info.format)) return fail("unsupported WAV sample format");
    if (info.channels < 1 || info.samplerate < 1) return fail("malformed WAV header");
    // The library scales integers by 2^-(bits - 1), a power of two, so the
    // floats are exact; float files are read as stored (no clipping).
    sf_command(file.get(), SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
    sf_command(file.get(), SFC_SET_CLIPPING, nullptr, SF_FALSE);

    const auto channels = static_cast<std::size_t>(info.channels);
    WavMono out;
    out.rate_hz = static_cast<std::uint32_t>(info.samplerate);
    if (info.frames > 0 && info.frames < (sf_count_t{1} << 31))
        out.samples.reserve(static_cast<std::size_t>(info.frames));
    std::vector<float> chunk(static_cast<std::size_t>(kChunkFrames) * channels);
    for (;;) {
        const sf_count_t got = sf_readf_float(file.get(), chunk.data(), kChunkFrames);
        if (got <= 0) break;
        for (sf_count_t f = 0; f < got; ++f)
            out.samples.push_back(chunk[static_cast<std::size_t>(f) * channels]);
    }
    if (sf_error(file.get()) != SF_ERR_NO_ERROR) return fail(sf_strerror(file.get()));
    return out;
}

}  // namespace velmo_system::mic
