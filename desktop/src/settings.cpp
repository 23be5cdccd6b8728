/*
 * Reads, upgrades and writes the user's settings as a small JSON file. parse_settings is strict:
 * one bad value rejects the whole text, and read_settings then moves the file aside and starts
 * with fresh settings. migrate_settings raises older settings to the present version in memory,
 * and its result tells the caller to save. serialize_settings builds the text by hand in a fixed
 * key order, and write_file_atomic puts a text in place so that a reader finds the old file or the
 * new one, never half of one.
 */
#include "velmo_desktop/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <system_error>

#include "json_text.hpp"
#include "velmo_desktop/config.hpp"

namespace velmo_desktop {
namespace fs = std::filesystem;
namespace {

using nlohmann::json;

// The file's keys, in the order they are written.
constexpr const char* kStrength = "strength";
// Parser and writer share these names. A changed name makes existing files lose that value without
// an error, because the parser passes over keys it does not know.
constexpr const char* kWasOn = "was_on";
constexpr const char* kCheckUpdates = "check_updates";
constexpr const char* kMicStrength = "mic_strength";
constexpr const char* kMicInput = "mic_input";
constexpr const char* kMicWasOn = "mic_was_on";
constexpr const char* kMicDefaultInput = "mic_default_input";
constexpr const char* kMicQuality = "mic_quality";
constexpr const char* kVersionKey = "settings_version";
constexpr const char* kMicQualityNotice = "mic_quality_notice";

// One reader per key: false when the value has the wrong type.
bool read_bool(const json& v, bool& out) {
    // No conversion: 1 or "true" is refused. As in the other readers, out keeps its value on
    // failure.
    if (!v.is_boolean()) return false;
    out = v.get<bool>();
    return true;
}

bool read_f32(const json& v, float& out) {
    if (!v.is_number()) return false;
    const float f = json_text::to_f32(v.get<double>());
    // 1e39 is a finite double but infinite as f32: it could never be
    // written back as JSON.
    if (!std::isfinite(f)) return false;
    out = f;
    return true;
}

bool read_opt_text(const json& v, std::optional<std::string>& out) {
    // An explicit null clears the value, while a key that is absent leaves the default alone.
    if (v.is_null()) {
        out.reset();
        return true;
    }
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
}

bool read_u32(const json& v, std::uint32_t& out) {
    // Parsed text such as 3 arrives as unsigned; the second test admits a signed value that is not
    // negative. -1 and 3.0 are refused.
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
        return false;
    }
    const auto n = v.get<std::uint64_t>();
    // 4294967295 still fits; 4294967296 would wrap to 0 in the cast.
    if (n > std::numeric_limits<std::uint32_t>::max()) return false;
    out = static_cast<std::uint32_t>(n);
    return true;
}

// Strength values that are not finite cannot come from the reader or the
// commands; should one appear anyway, the file must stay valid JSON.
float finite_or_clamped(float v) {
    if (std::isnan(v)) return 1.0f;
    if (std::isinf(v)) return v > 0 ? 1.0f : 0.0f;
    // Finite values pass unchanged even outside 0 to 1: 1.7 is written as 1.7.
    return v;
}

}  // namespace

std::optional<fs::path> home_folder() {
    const char* home = std::getenv("HOME");
    // An empty HOME counts as unset, since it would otherwise lead to paths relative to the
    // working folder.
    if (home == nullptr || *home == '\0') return std::nullopt;
    return fs::path(home);
}

std::optional<SettingsPaths> settings_paths(const std::optional<fs::path>& home) {
    // Without a home there are no paths, and callers go on without stored settings.
    if (!home || home->empty()) return std::nullopt;
    const fs::path folder =
        *home / "Library" / "Application Support" / std::string(config::kIdentifier);
    return SettingsPaths{folder / std::string(kSettingsFile),
                         folder / std::string(kDefaultInputFile)};
}

std::optional<Settings> parse_settings(std::string_view bytes) {
    // A byte-order mark is not JSON.
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
    bool duplicate = false;
    std::set<std::string> seen;
    const json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
        // The library would quietly keep one of two equal keys, so they are caught while parsing.
        // Depth 1 means the keys of the outermost object; repeats inside nested values are not
        // looked at.
        if (event == json::parse_event_t::key && depth == 1) {
            if (!seen.insert(parsed.get<std::string>()).second) duplicate = true;
        }
        // True keeps the element; duplicates are judged after the parse.
        return true;
    };
    const json doc = json::parse(bytes.begin(), bytes.end(), watch, /*allow_exceptions=*/false);
    if (doc.is_discarded() || duplicate || !doc.is_object()) return std::nullopt;

    // Keys missing from the file keep the values of a default-made Settings, which is how older
    // files with fewer keys stay readable.
    Settings s;
    for (const auto& [key, value] : doc.items()) {
        bool ok = true;
        if (key == kStrength) {
            ok = read_f32(value, s.strength);
        } else if (key == kWasOn) {
            ok = read_bool(value, s.was_on);
        } else if (key == kCheckUpdates) {
            ok = read_bool(value, s.check_updates);
        } else if (key == kMicStrength) {
            ok = read_f32(value, s.mic_strength);
        } else if (key == kMicInput) {
            ok = read_opt_text(value, s.mic_input);
        } else if (key == kMicWasOn) {
            ok = read_bool(value, s.mic_was_on);
        } else if (key == kMicDefaultInput) {
            ok = read_bool(value, s.mic_default_input);
        } else if (key == kMicQuality) {
            ok = read_opt_text(value, s.mic_quality);
        } else if (key == kVersionKey) {
            ok = read_u32(value, s.settings_version);
        } else if (key == kMicQualityNotice) {
            ok = read_bool(value, s.mic_quality_notice);
        }
        // One value of the wrong type rejects everything, so that no half-read settings are used.
        if (!ok) return std::nullopt;
    }
    return s;
}

std::string serialize_settings(const Settings& s) {
    std::string out;
    out.reserve(128);
    bool first = true;
    const auto key = [&](const char* name) {
        // The first key opens the object and later ones begin with the comma, so none is left over
        // at the end: "{", then "strength", then "," before "was_on".
        out += first ? "{\n  " : ",\n  ";
        first = false;
        json_text::append_string(out, name);
        out += ": ";
    };
    const auto boolean = [&](bool v) { out += v ? "true" : "false"; };
    key(kStrength);
    json_text::append_f32(out, finite_or_clamped(s.strength));
    key(kWasOn);
    boolean(s.was_on);
    key(kCheckUpdates);
    boolean(s.check_updates);
    key(kMicStrength);
    json_text::append_f32(out, finite_or_clamped(s.mic_strength));
    key(kMicInput);
    // Written as null when unset, unlike mic_quality below, which is left out. The parser accepts
    // both forms.
    if (s.mic_input) {
        json_text::append_string(out, *s.mic_input);
    } else {
        out += "null";
    }
    key(kMicWasOn);
    boolean(s.mic_was_on);
    key(kMicDefaultInput);
    boolean(s.mic_default_input);
    if (s.mic_quality) {
        key(kMicQuality);
        json_text::append_string(out, *s.mic_quality);
    }
    key(kVersionKey);
    out += std::to_string(s.settings_version);
    key(kMicQualityNotice);
    boolean(s.mic_quality_notice);
    out += "\n}";
    return out;
}

std::optional<std::string> format_f32(float value) {
    return json_text::f32(value);
}

Settings read_settings(const std::optional<fs::path>& path) {
    if (!path) return Settings::fresh();
    std::error_code ec;
    const auto status = fs::status(*path, ec);
    // A status that cannot be read also gives fresh settings, and the file is not renamed in that
    // case.
    if (ec || status.type() == fs::file_type::not_found) return Settings::fresh();

    std::optional<Settings> parsed;
    if (status.type() == fs::file_type::regular) {
        std::ifstream f(*path, std::ios::binary);
        std::ostringstream text;
        text << f.rdbuf();
        // A file that could not be opened is neither good nor at its end, so parsed stays empty
        // and the file is moved aside like a damaged one.
        if (f.good() || f.eof()) parsed = parse_settings(text.str());
    }
    if (parsed) return *parsed;
    // Keep what the user had: the next save would otherwise overwrite it.
    // A folder in the way is left alone (renaming it could move anything).
    if (status.type() == fs::file_type::regular) {
        fs::path bad = *path;
        bad += std::string(kBadSuffix);
        // An earlier set-aside file of that name is replaced. A failed rename is ignored, and
        // fresh settings are returned either way.
        fs::rename(*path, bad, ec);
    }
    return Settings::fresh();
}

bool migrate_settings(Settings& s, bool hq_archive_found) {
    // Settings already at this version are left alone, so a second call changes nothing.
    if (s.settings_version >= kSettingsVersion) return false;
    // Both spellings of the high choice become kQualityHigh. Anything else is cleared, and the
    // notice is set only if the archive was found.
    if (s.mic_quality && (*s.mic_quality == "hq" || *s.mic_quality == kQualityHigh)) {
        s.mic_quality = std::string(kQualityHigh);
    } else {
        s.mic_quality.reset();
        s.mic_quality_notice = hq_archive_found;
    }
    s.settings_version = kSettingsVersion;
    return true;
}

velmo::Result<void, std::string> write_file_atomic(const fs::path& path, std::string_view text) {
    const auto fail = [&](const std::string& what, int err) {
        return velmo::Err(path.string() + ": " + what + ": " + std::strerror(err));
    };
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::error_code ec;
    // The error is not looked at here: if the folder is missing, creating the temporary file fails
    // and says so.
    fs::create_directories(folder, ec);

    // Unique per process so two instances never write one temporary file.
    std::string name = ".";
    // For "a.json" in process 4711 this gives ".a.json.4711.tmp". It lies in the target's folder
    // because rename cannot cross file systems.
    name += path.filename().string();
    name += '.';
    name += std::to_string(getpid());
    name += ".tmp";
    const fs::path tmp = folder / name;
    // O_TRUNC empties a leftover from an earlier process that had the same id.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail("cannot create the temporary file", errno);
    const auto abandon = [&](const std::string& what) {
        // Saved first, because close and unlink may change errno.
        const int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return fail(what, err);
    };
    std::size_t done = 0;
    while (done < text.size()) {
        // write may take less than it was given, so the loop goes on from what is done. A signal
        // before any byte was written just repeats the call.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of nothing sets no errno; without a value the message would show a stale
            // one.
            if (n == 0) errno = EIO;
            return abandon("cannot write");
        }
        done += static_cast<std::size_t>(n);
    }
    // The data must be on disk before the rename, or a power cut could leave the new name on an
    // incomplete file.
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return abandon("cannot sync");
    }
    if (::close(fd) != 0) {
        // Not through abandon, which would close the descriptor a second time.
        const int err = errno;
        ::unlink(tmp.c_str());
        return fail("cannot close", err);
    }
    // Replaces the old file in one step; until then it is untouched.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return fail("cannot replace", err);
    }
    // The rename itself must reach the disk; a failure here is not worth
    // reporting (the new file is in place either way).
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        while (::fsync(dir) != 0 && errno == EINTR) {
        }
        ::close(dir);
    }
    return {};
}

}  // namespace velmo_desktop
