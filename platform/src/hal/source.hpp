// Sample generators behind players and simulated microphones.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hal/sim.hpp"

namespace hal::sim {

// Decoded mono audio of a file, shared by every source that plays it.
struct Clip {
    std::vector<float> samples;
    double rate_hz = 48000;
};

// Loads and mixes a sound file down to mono; error text on failure.
velmo::Result<std::shared_ptr<const Clip>, std::string> load_clip(const std::string& path);

class SourceState {
public:
    SourceState() = default;
    // A Wav source must come with its clip.
    SourceState(Source spec, std::shared_ptr<const Clip> clip);
    // Writes `frames` mono samples at `rate_hz`. No allocation.
    void render(float* out, std::uint32_t frames, double rate_hz) noexcept;
    const Source& spec() const noexcept { return spec_; }

private:
    Source spec_;
    std::shared_ptr<const Clip> clip_;
    double phase_ = 0;         // sine phase in cycles
    double position_ = 0;      // clip position in clip samples
    std::uint64_t frame_ = 0;  // frames rendered
    std::uint64_t rng_ = 1;
};

}  // namespace hal::sim
