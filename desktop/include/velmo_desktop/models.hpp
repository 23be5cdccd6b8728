// Finding the model files that ship with the application.
//
// Each lookup tries an environment variable first (VELMO_MODEL,
// VELMO_MIC_MODEL, VELMO_MIC_HQ: the whole path, used only when it names a
// regular file), then the resource folder, then "../Resources" and
// "../lib/velmo" next to the executable. The first regular file wins; later
// candidates are never looked at, even when reading the chosen one fails.
// Contents are not validated here: the services parse them when they build.
// A model file is read only as far as its parser looks (a file that is no
// model costs its first bytes; one claiming more than any model is unread).
//
// Blocking file access on the calling thread; never fails (absence is part of
// the result). Not for audio threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmo_desktop {

inline constexpr const char* kLabelVoiceMask = "voice mask";
inline constexpr const char* kLabelModelMissing = "rnnoise (model missing)";
inline constexpr const char* kLabelMicModel = "mic model";
inline constexpr const char* kLabelMicModelMissing = "voice mask (mic model missing)";

struct ModelFile {
    std::optional<std::vector<std::uint8_t>> data;
    std::string label;
};

// Where the search looks besides the environment. The public functions fill
// exe_dir from the running executable; tests pass their own.
struct SearchRoots {
    std::optional<std::filesystem::path> resources;
    std::optional<std::filesystem::path> exe_dir;
};

ModelFile load_model(const std::optional<std::filesystem::path>& resources);
ModelFile load_mic_model(const std::optional<std::filesystem::path>& resources);
std::optional<std::filesystem::path> find_mic_hq(
    const std::optional<std::filesystem::path>& resources);

ModelFile load_model(const SearchRoots& roots);
ModelFile load_mic_model(const SearchRoots& roots);
std::optional<std::filesystem::path> find_mic_hq(const SearchRoots& roots);

// The folder of the running executable; none when it cannot be found.
std::optional<std::filesystem::path> executable_dir();

// Keeps ASCII letters, digits, '-', '_' and '.' of the trimmed text, at most
// 40 of them.
std::string filter_label(std::string_view text);

}  // namespace velmo_desktop
