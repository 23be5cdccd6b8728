// ZKR writer: builds model files for tests, benchmarks and the zkr tools.
//
// A file is a list of named tensors behind a small header. model_tensors()
// makes the full, valid tensor list of a network shape with seeded random
// weights; callers may then change, drop or add tensors (to make a preset or
// a broken file) before write() lays out the bytes. Nothing here runs on an
// audio thread; everything allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmo_core::zkr {

struct Tensor {
    std::string name;
    std::vector<std::uint32_t> dims;  // outermost first; empty = one value
    std::vector<float> values;        // row-major
};

struct Header {
    int version = 1;  // written as one ASCII digit; 0..9 allowed for broken files
    // Version 6 only.
    std::uint32_t header_len = 8;
    std::uint32_t required_bits = 0;
    std::uint32_t optional_bits = 0;
};

// The whole file: magic, version, (v6 header, header_len - 8 zero bytes),
// tensor count and records.
std::vector<std::uint8_t> write(const Header& header, const std::vector<Tensor>& tensors);

// Shape of a network to generate.
struct ModelSpec {
    int version = 1;
    std::size_t hidden = 16;
    std::size_t layers = 1;
    std::size_t local_channels = 0;  // C; 0 = no local encoder
    std::size_t local_kernel = 3;    // K
    std::size_t df_bins = 0;         // D; 0 = no deep filter
    std::size_t df_order = 1;        // O
    bool stable = false;
    bool long_window = false;
    bool cues = false;                      // version 6 only (required bit 0)
    std::vector<std::uint32_t> cue_widths;  // empty: 16 bands of about 30 bins
    std::size_t cue_taps = 4;               // T
    float cue_clamp = 8.0f;
    float cue_floor = 1e-6f;
    std::optional<float> output_gain;
};

// Header for a spec (version, and bit 0 required when cues are on).
Header header_for(const ModelSpec& spec);

// Every tensor the network needs, "meta" first, with weights drawn
// from a fixed generator seeded by seed (same seed, same file everywhere).
// Projections are scaled by 1/sqrt(fan-in) so the network stays in range.
std::vector<Tensor> model_tensors(const ModelSpec& spec, std::uint64_t seed);

// Helpers for presets and broken files.
Tensor* find(std::vector<Tensor>& tensors, const std::string& name);
void fill(std::vector<Tensor>& tensors, const std::string& name, float value);
void remove(std::vector<Tensor>& tensors, const std::string& name);

// Convenience: header_for + model_tensors + write.
std::vector<std::uint8_t> make_model(const ModelSpec& spec, std::uint64_t seed);

// A version-1 model whose mask is 1 everywhere (the output layer's bias
// saturates it): the processor hands its input on, only delayed.
std::vector<std::uint8_t> pass_through_model();

}  // namespace velmo_core::zkr
