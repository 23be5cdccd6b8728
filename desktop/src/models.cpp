/*
 * Finds the model files and loads the voice-mask and microphone models with a label to show for
 * them. The SearchRoots overloads do the work through choose(), and the overloads taking a
 * resources folder add the executable's directory and forward to them. A missing or unreadable
 * model is expressed by empty data or a special label rather than an error. For the microphone
 * model the label may come from a text file beside it, which must be valid UTF-8 and is then
 * filtered.
 */
#include "velmo_desktop/models.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "velmo_core/voice_mask.hpp"

namespace velmo_desktop {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kMaxLabel = 40;

bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);  // follows links; errors mean "no"
}

// An empty file yields an empty vector; nullopt means that opening or reading failed.
std::optional<std::vector<std::uint8_t>> read_all(const fs::path& p) {
    std::FILE* f = std::fopen(p.c_str(), "rb");
    if (f == nullptr) return std::nullopt;
    std::vector<std::uint8_t> data;
    std::uint8_t buf[65536];
    bool failed = false;
    for (;;) {
        const std::size_t n = std::fread(buf, 1, sizeof buf, f);
        data.insert(data.end(), buf, buf + n);
        // A short read means end of file or an error, and ferror tells them apart. A file of
        // exactly 65536 bytes takes a second read, which returns 0.
        if (n < sizeof buf) {
            failed = std::ferror(f) != 0;
            break;
        }
    }
    std::fclose(f);
    if (failed) return std::nullopt;
    return data;
}

std::optional<fs::path> env_path(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return fs::path(v);
}

// The variable first, then the three folders; the first regular file wins.
std::optional<fs::path> choose(const char* env, const char* file, const SearchRoots& roots) {
    std::vector<fs::path> candidates;
    // A variable that is set but empty, or names no regular file, is no error: the loop below
    // passes over it to the folders.
    if (auto p = env_path(env)) candidates.push_back(*p);
    if (roots.resources) candidates.push_back(*roots.resources / file);
    if (roots.exe_dir) {
        candidates.push_back(*roots.exe_dir / ".." / "Resources" / file);
        candidates.push_back(*roots.exe_dir / ".." / "lib" / "velmo" / file);
    }
    for (const auto& c : candidates) {
        if (is_regular(c)) return c;
    }
    return std::nullopt;
}

// Decodes each sequence and checks its value, not just the byte pattern. E2 82 AC passes as
// 0x20AC, while C0 AF decodes to 0x2F, which fits in one byte, and is rejected as overlong.
bool valid_utf8(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            len = 1;
            cp = c;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else
            return false;
        // Must come before the loop below, which would otherwise read past the end on a truncated
        // sequence.
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        const bool overlong =
            (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
        // Surrogates and values above 0x10FFFF fit the bit pattern but are not valid code points.
        if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

}  // namespace

// Relies on the Linux /proc link. Where it cannot be read, the result is empty and choose() skips
// the two folders relative to the executable.
std::optional<fs::path> executable_dir() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return std::nullopt;
    return exe.parent_path();
}

std::string filter_label(std::string_view text) {
    // Unicode white space beyond ASCII is dropped by the filter anyway, so
    // trimming ASCII white space is enough to match a full trim.
    std::string out;
    for (char ch : text) {
        const bool keep = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                          (ch >= '0' && ch <= '9') || ch == '-' || ch == '_' || ch == '.';
        if (!keep) continue;
        out.push_back(ch);
        // The limit counts kept characters, not input ones. "Mic Model v2.1" comes out as
        // "MicModelv2.1", twelve characters long.
        if (out.size() == kMaxLabel) break;
    }
    return out;
}

namespace {

// Only as far as the model reader looks: a huge file that is no model costs
// its first bytes, which still parse to the error the whole file gives.
std::optional<std::vector<std::uint8_t>> read_model(const fs::path& p) {
    auto bytes = velmo_core::read_zkr_file(p);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

}  // namespace

// A file that is absent and one that cannot be read give the same label, so the caller cannot tell
// them apart.
ModelFile load_model(const SearchRoots& roots) {
    const auto chosen = choose("VELMO_MODEL", "model.zkr", roots);
    if (!chosen) return {std::nullopt, kLabelModelMissing};
    auto data = read_model(*chosen);
    if (!data) return {std::nullopt, kLabelModelMissing};
    return {std::move(data), kLabelVoiceMask};
}

ModelFile load_mic_model(const SearchRoots& roots) {
    const auto chosen = choose("VELMO_MIC_MODEL", "mic.zkr", roots);
    std::optional<std::vector<std::uint8_t>> data;
    if (chosen) data = read_model(*chosen);
    // Falls back to the voice-mask model's data, which may be empty too, under the missing-model
    // label. Past this line chosen is known to be set, so it can be dereferenced.
    if (!data) return {load_model(roots).data, kLabelMicModelMissing};

    std::optional<std::string> text;
    const auto env = env_path("VELMO_MIC_MODEL");
    // A model named by the variable carries no label file of its own.
    const bool from_env = env && env->compare(*chosen) == 0;
    if (!from_env) {
        if (auto bytes = read_all(chosen->parent_path() / "mic-model.txt")) {
            std::string s(bytes->begin(), bytes->end());
            if (valid_utf8(s)) text = std::move(s);
        }
    }
    std::string label = text ? filter_label(*text) : std::string();
    // Covers a missing file, invalid UTF-8 and text with no permitted character.
    if (label.empty()) label = kLabelMicModel;
    return {std::move(data), std::move(label)};
}

std::optional<fs::path> find_mic_hq(const SearchRoots& roots) {
    return choose("VELMO_MIC_HQ", "mic-hq.dfn3.tar.gz", roots);
}

ModelFile load_model(const std::optional<fs::path>& resources) {
    return load_model(SearchRoots{resources, executable_dir()});
}
ModelFile load_mic_model(const std::optional<fs::path>& resources) {
    return load_mic_model(SearchRoots{resources, executable_dir()});
}
std::optional<fs::path> find_mic_hq(const std::optional<fs::path>& resources) {
    return find_mic_hq(SearchRoots{resources, executable_dir()});
}

}  // namespace velmo_desktop
