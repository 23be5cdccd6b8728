// The user's saved choices and their file "settings.json".
//
// Reading is strict: a key given twice, a value of the wrong JSON type (null
// for a boolean or a number, a negative or fractional version, a number that
// is not finite as f32) or anything after the closing brace makes the whole
// file unreadable, and the program starts from the defaults. An unreadable
// file is kept beside as "settings.json.bad" so nothing the user had is
// destroyed by the next save. Unknown keys are accepted and dropped at the
// next save.
//
// Writing replaces the file atomically (temporary file, fsync, rename,
// fsync of the folder): a crash or a full disk leaves the old or the new
// file, never a partial one.
//
// Plain functions without state; blocking file I/O, never on audio threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velmo/result.hpp"

namespace velmo_desktop {

inline constexpr std::uint32_t kSettingsVersion = 2;
inline constexpr std::string_view kSettingsFile = "settings.json";
inline constexpr std::string_view kDefaultInputFile = "default-input.state";
inline constexpr std::string_view kBadSuffix = ".bad";
inline constexpr std::string_view kQualityHigh = "high-quality";
inline constexpr std::string_view kQualityStandard = "standard";

struct Settings {
    float strength = 1.0f;
    bool was_on = false;
    bool check_updates = true;
    float mic_strength = 1.0f;
    std::optional<std::string> mic_input;  // none: the system default input
    bool mic_was_on = false;
    bool mic_default_input = false;
    std::optional<std::string> mic_quality;  // none: High quality when available
    std::uint32_t settings_version = 0;
    bool mic_quality_notice = false;

    // What a fresh installation starts with: current, never migrated.
    static Settings fresh() {
        Settings s;
        s.settings_version = kSettingsVersion;
        return s;
    }
    bool operator==(const Settings&) const = default;
};

// The settings folder and the two files in it; none without a home folder.
struct SettingsPaths {
    std::filesystem::path settings;       // .../settings.json
    std::filesystem::path default_input;  // .../default-input.state
};
// home/"Library/Application Support"/identifier; none when `home` is none
// or empty.
std::optional<SettingsPaths> settings_paths(const std::optional<std::filesystem::path>& home);
// $HOME, none when unset or empty.
std::optional<std::filesystem::path> home_folder();

// Parses a whole file; none when it is unreadable by the rules above.
std::optional<Settings> parse_settings(std::string_view bytes);

// The indented form: keys in file order, two-space indent, no final newline,
// "mic_quality" left out while none, "mic_input" null while none. A strength
// that is not finite is written clamped (NaN as the default) so the file
// always stays valid JSON.
std::string serialize_settings(const Settings& settings);

// f32 in the shortest text that reads back to the same value, with ".0" on
// whole values; none for a value that is not finite.
std::optional<std::string> format_f32(float value);

// Reads the file at `path` (none: fresh settings). A missing file gives
// fresh settings; a file that exists but cannot be read or parsed is renamed
// to "<path>.bad" (replacing an older one) and fresh settings are used.
Settings read_settings(const std::optional<std::filesystem::path>& path);

// Migration of files older than version 2; true when it ran (the caller
// saves once App exists).
bool migrate_settings(Settings& settings, bool hq_archive_found);

// Writes `text` to `path` atomically, creating missing folders. The error
// names the step and the file.
velmo::Result<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view text);

}  // namespace velmo_desktop
