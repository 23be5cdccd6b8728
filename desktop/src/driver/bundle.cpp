/*
 * Locates the bundled driver archive, reads the installed driver's version and words the driver's
 * status for the user. find_bundled gathers candidate folders, and find_bundled_in takes the first
 * that holds the archive and pairs it with the built-in digest. installed_version asks the plist
 * tool, and freshness compares its answer with the archive's version, using parse_version to vet
 * the text and version_parts to make it numeric. status_view is separate from these steps: it maps
 * numeric codes to texts and offers.
 */
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <unistd.h>

#include "driver/text.hpp"
#include "shell_tools/shell_tools.hpp"
#include "velmo_desktop/driver.hpp"
#include "velmo_driver_embedded.hpp"

namespace velmo_desktop::driver {
namespace fs = std::filesystem;

namespace {

// The plist reader runs on the main thread under the device-cache lock, so
// it may never hang the status view.
constexpr std::chrono::milliseconds kPlistTimeLimit{2000};

// error may be null when the caller does not need the reason. An empty file gives an empty string,
// not nullopt, because only the state of in is tested after the copy.
std::optional<std::string> read_file(const fs::path& path, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error) *error = std::strerror(errno);
        return std::nullopt;
    }
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) {
        if (error) *error = std::strerror(errno);
        return std::nullopt;
    }
    return s.str();
}

bool regular_file_at(const fs::path& p) {
    // With an error code passed in, a path that cannot be examined counts as no file instead of
    // throwing.
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

std::optional<fs::path> executable_folder() {
    std::error_code ec;
    // The link names the running program. If it cannot be read, find_bundled just has one
    // candidate fewer.
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe.parent_path();
}

}  // namespace

std::string_view built_in_digest() { return kBuiltInDigest; }

velmo::Result<BundledDriver, DriverError> find_bundled_in(const std::vector<fs::path>& candidates,
                                                          std::string_view digest) {
    for (const fs::path& folder : candidates) {
        const fs::path tar = folder / kTarName;
        if (!regular_file_at(tar)) continue;
        // The first folder holding the archive decides.
        const std::optional<std::string> sha = parse_digest(digest);
        // The digest is the same for every folder, so trying the next candidate could not help.
        if (!sha) {
            return velmo::Err(DriverError::missing_bundle(
                std::string("this build of velmo has no digest for ") + kTarName));
        }
        std::error_code ec;
        fs::path canonical = fs::canonical(tar, ec);
        // Prefers the absolute path with links resolved, and keeps the path as found if that
        // fails.
        BundledDriver out{ec ? tar : canonical, *sha, std::nullopt};
        // The version file is optional. If it is absent or parse_version refuses its text, version
        // stays empty, and freshness answers Current for an archive without a version.
        if (auto v = read_file(folder / kVersionName, nullptr)) out.version = parse_version(*v);
        return out;
    }
    return velmo::Err(DriverError::missing_bundle(std::string("no ") + kTarName));
}

velmo::Result<BundledDriver, DriverError> find_bundled(const std::optional<fs::path>& resources) {
    std::vector<fs::path> candidates;
    // Order matters: the folder passed in wins over the one derived from the program's own place.
    if (resources) candidates.push_back(*resources);
    if (auto exe = executable_folder()) candidates.push_back(*exe / ".." / "Resources");
    return find_bundled_in(candidates, built_in_digest());
}

std::optional<std::string> parse_version(std::string_view s) {
    s = text::trim(s);
    if (s.empty()) return std::nullopt;
    std::size_t parts = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = s.find('.', start);
        const std::string_view part =
            s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Allows one to four parts of one to six digits: "1.2.3" passes, while "1..2", "1.2.",
        // "1.2.3.4.5" and "1.2b" are refused.
        if (++parts > 4 || part.empty() || part.size() > 6) return std::nullopt;
        for (char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
        }
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return std::string(s);
}

std::array<std::uint64_t, 4> version_parts(std::string_view version) {
    std::array<std::uint64_t, 4> out{};
    std::size_t i = 0;
    std::size_t start = 0;
    while (i < out.size()) {
        const std::size_t dot = version.find('.', start);
        const std::string_view part = version.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        std::uint64_t n = 0;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
        out[i++] = (ec == std::errc() && end == part.data() + part.size()) ? n : 0;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

DriverFreshness freshness(const std::optional<std::string>& installed,
                          const std::optional<std::string>& archive) {
    const auto want = archive ? parse_version(*archive) : std::nullopt;
    // Without a usable archive version or an installed driver there is nothing to compare, so no
    // update is suggested.
    if (!want || !installed) return DriverFreshness::Current;
    const auto have = parse_version(*installed);
    // An unreadable installed driver is offered the update.
    if (!have) return DriverFreshness::Stale;
    // An installed version newer than the archive's is Current as well, so an older driver is not
    // offered over it.
    return version_parts(*have) < version_parts(*want) ? DriverFreshness::Stale
                                                       : DriverFreshness::Current;
}

// Keeps three cases apart: nullopt when there is no plist file, "?" when the tool fails or its
// answer is not a version, and otherwise the version. freshness cannot parse "?" and so reports
// Stale for any archive with a valid version.
std::optional<std::string> installed_version(Exec& exec, const fs::path& info_plist) {
    if (!regular_file_at(info_plist)) return std::nullopt;
    auto out = exec.run(shell_tools::tool_path(shell_tools::Tool::Plutil),
                        {"-extract", "CFBundleVersion", "raw", "-o", "-", info_plist.string()});
    if (!out || !out->success) return std::string("?");
    if (auto v = parse_version(out->stdout_text)) return v;
    return std::string("?");
}

std::optional<std::string> installed_version() {
    // Running past the limit comes back as an error from run, and so as "?".
    RealExec exec(kPlistTimeLimit);
    return installed_version(exec, installed_folder() / "Contents" / "Info.plist");
}

fs::path installed_folder() { return fs::path(shell_tools::hal_plugin_folder()) / kBundleName; }

bool driver_folder_present() {
    std::error_code ec;
    return fs::is_directory(installed_folder(), ec);
}

// Code 2 means installed, codes 0, 1 and 3 mean present but not loaded, and any other code means
// missing. The meaning of reason depends on code: a DriverFreshness value for 2, a choice of
// wording for the not-loaded codes.
DriverStatusView status_view(std::uint8_t code, std::uint8_t reason, bool bundled) {
    DriverStatusView v;
    if (code == 2) {
        v.driver = "installed";
        v.stale = reason == static_cast<std::uint8_t>(DriverFreshness::Stale);
        v.offer_update = v.stale && bundled;
        return v;
    }
    if (code == 0 || code == 1 || code == 3) {
        v.driver = "not-loaded";
        const bool odd = code % 2 == 1;
        // Codes 1 and 3 mark an older driver. The update is offered only if an archive is bundled;
        // without one, the restart texts below are used and stale is still set.
        if (bundled && odd) {
            v.route = "An older driver is installed but not loaded. Press “Update driver”.";
            v.notice = std::string(
                           "An older velmo Microphone driver is installed but macOS has not "
                           "loaded it. Press “Update driver”: ") +
                       PASSWORD_LINE + " " + HELP_TAIL;
            v.stale = true;
            v.offer_update = true;
            return v;
        }
        switch (reason) {
            case 1:
                v.route = "Driver installed, waiting for macOS to load it.";
                v.notice = std::string(
                               "Driver installed, waiting for macOS to load it. Press “Restart "
                               "audio” to try again (") +
                           PASSWORD_LINE + ") " + HELP_TAIL;
                break;
            case 2:
                v.route = "Driver installed but not loaded: macOS audio did not restart.";
                v.notice = std::string(
                               "Driver installed but not loaded, because macOS did not restart "
                               "its audio. Press “Restart audio” to try again. ") +
                           HELP_TAIL;
                break;
            default:
                v.route = "Driver installed but not loaded. Press “Restart audio” to load it.";
                v.notice = std::string(
                               "Driver installed but not loaded: macOS has not loaded velmo "
                               "Microphone yet. Press “Restart audio”: ") +
                           PASSWORD_LINE + " " + HELP_TAIL;
                break;
        }
        v.stale = odd;
        v.offer_restart = true;
        return v;
    }
    v.driver = "missing";
    v.route = "Driver not installed. Turning Microphone on installs it.";
    v.notice =
        "The velmo Microphone driver is not installed. Turn Microphone on (or press \"Install "
        "driver\"): macOS asks for your password once, and sound pauses for about 2 seconds while "
        "macOS reloads audio. Then choose \"velmo Microphone\" in your call app.";
    return v;
}

}  // namespace velmo_desktop::driver
