// The update component: asks the update server whether a newer version of
// the program has been published, downloads it, verifies its minisign
// signature and puts it in place of the application bundle, and finally
// replaces the running process with the new version.
//
// The release description ("feed") is a small JSON document of our own
// (README.md, "Self-update"): the version, and per system and processor a
// download address and the minisign signature of the archive. The archive
// is a tar (gzip, xz or bzip2 compressed or not) holding one folder
// "<name>.app" that replaces the bundle.
//
// Trust: nothing is installed unless its signature checks out against the
// configured public key (key id, signature, and the global signature over
// the signature and its trusted comment), the trusted comment names the
// version the feed offers, and that version is strictly newer than the
// running one. Addresses must be https; plain http is accepted only to
// 127.0.0.1 and only when `Settings::loopback_http` is set, which only test
// programs do.
//
// Threads: `Updater` is immutable after `build`; `check` and `install` may
// run on any thread, block on the network (bounded by the time-outs in
// `Settings`) and allocate. `install`'s callbacks run on the calling
// thread. `relaunch` returns only when it failed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmo/result.hpp"

namespace updater {

// What fills "{{target}}" and "{{arch}}" on this system.
std::string_view running_target();
std::string_view running_arch();

struct Settings {
    // The feed's address; "{{target}}" and "{{arch}}" are filled in.
    std::string endpoint;
    // Base64 of a minisign public-key file (comment line and key line).
    std::string public_key;
    // The running version (semantic version).
    std::string current_version;
    std::string target = std::string(running_target());
    std::string arch = std::string(running_arch());
    // The whole feed request.
    std::chrono::seconds feed_timeout{20};
    // The download is not bounded as a whole (slow links must get there):
    // it needs a connection within `connect_timeout` and ends when fewer
    // than `low_speed_bytes` per second arrive for `low_speed_window`.
    std::chrono::seconds connect_timeout{20};
    long low_speed_bytes = 1024;
    std::chrono::seconds low_speed_window{30};
    std::uint64_t max_download_bytes = std::uint64_t{2} << 30;
    // Test programs only: plain http to 127.0.0.1.
    bool loopback_http = false;
};

// `Updater::build` without an endpoint or a key (development builds).
inline constexpr const char* kNotConfigured = "updates are not configured in this build";

struct Error {
    enum class Kind : std::uint8_t {
        // No usable release description: nothing published for this
        // system (404), or a document that is not a valid feed.
        ReleaseNotFound,
        Other,
    };
    Kind kind = Kind::Other;
    std::string text;  // for the user
};

// A newer version offered by the feed.
struct Update {
    std::string version;
    std::string url;
    std::string signature;  // the minisign signature file's text
};

// Where the update goes: the bundle folder ("…/velmo.app") and the
// program's path inside it ("Contents/MacOS/velmo"), which the new bundle
// must hold too.
struct InstallTarget {
    std::filesystem::path bundle;
    std::filesystem::path executable;
};

struct Progress {
    // One received chunk: its length, and the length the server announced
    // (none when it did not).
    std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)> chunk;
    // The download is complete; verification and installation follow.
    std::function<void()> downloaded;
};

class Updater {
public:
    // Fails when no endpoint or no key is configured, the key does not
    // parse, the endpoint is not an accepted address or the running
    // version is not a semantic version.
    static velmo::Result<Updater, Error> build(Settings settings);

    // None when the running version is current.
    velmo::Result<std::optional<Update>, Error> check() const;

    // Download, verify, unpack into a sibling folder of the bundle and
    // swap it in by renaming. On any failure the bundle is left as it was.
    velmo::Result<void, Error> install(const Update& update, const InstallTarget& target,
                                       const Progress& progress) const;

    const Settings& settings() const { return settings_; }

private:
    Updater(Settings settings, std::vector<unsigned char> key) noexcept
        : settings_(std::move(settings)), key_(std::move(key)) {}
    Settings settings_;
    std::vector<unsigned char> key_;  // "Ed", key id (8), public key (32)
};

// Semantic versions: a parsed "1.2.3[-pre][+build]"; none when invalid.
struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;  // empty: a release
    static std::optional<Version> parse(std::string_view text);
};
// <0, 0, >0 as a is older than, as new as, newer than b (build data ignored).
int compare(const Version& a, const Version& b);

// The running program's path; none when it cannot be had.
std::optional<std::filesystem::path> current_executable();

// Replaces this process with `executable` (arguments `args`, the program
// name first), closing every inherited descriptor but the standard three.
// Returns the error text only when that failed.
std::string relaunch(const std::filesystem::path& executable, const std::vector<std::string>& args);

}  // namespace updater
