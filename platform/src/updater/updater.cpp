/*
 * Finds a newer release in a JSON feed and puts it in place of the running application bundle.
 * Updater::build() checks the settings once and keeps the filled-in feed address and the parsed
 * key, which check() and install() then rely on. check() turns the feed into an Update when its
 * version is higher than the running one; install() repeats the address and version tests on that
 * Update, then downloads, verifies, unpacks and swaps, in that order. Its files live in a Staging
 * folder that is removed on return, whether it succeeded or not. relaunch() replaces the process
 * with another program image.
 */
#include "updater/updater.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>

#include "updater/http.hpp"
#include "updater/minisign.hpp"
#include "updater/unpack.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A feed is a few hundred bytes; anything this large is not one.
constexpr std::size_t kMaxFeedBytes = 1 << 20;

// Used where the server has nothing usable for this system: a 404 or 410, or a feed that
// parse_feed() rejects. Failures of settings, transport and installation go through other(), so
// callers can tell the two apart by kind.
Error not_found(std::string text) {
    return Error{Error::Kind::ReleaseNotFound, std::move(text)};
}
Error other(std::string text) {
    return Error{Error::Kind::Other, std::move(text)};
}

// Replaces each occurrence. The search resumes behind the inserted value, so a value that itself
// contains the placeholder is not expanded again and the loop ends.
std::string fill(std::string text, std::string_view placeholder, std::string_view value) {
    for (auto at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
        text.replace(at, placeholder.size(), value);
    }
    return text;
}

bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Refuses leading zeros: "0" and "10" pass, "01" does not. With at most 18 digits the largest
// value is 999999999999999999, which fits 64 bits, so stoull cannot throw.
std::optional<std::uint64_t> number(std::string_view s) {
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 18) return std::nullopt;
    return std::stoull(std::string(s));
}

// Keeps empty pieces: "1..2" gives "1", "" and "2", and an empty text gives one empty piece.
// Version::parse() depends on this to refuse stray dots. The pieces are views into the caller's
// text and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char by) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto at = s.find(by);
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return out;
        s.remove_prefix(at + 1);
    }
}

// The version the signer wrote into the trusted comment ("version:1.2.3",
// among fields separated by tabs or spaces).
std::optional<std::string> signed_version(std::string_view comment) {
    std::optional<std::string> found;
    std::size_t i = 0;
    while (i < comment.size()) {
        const auto end = comment.find_first_of(" \t", i);
        // For the last field `end` is npos; the length is then larger than what remains, and
        // substr cuts it to the end of the comment.
        const std::string_view field = comment.substr(i, end - i);
        if (field.rfind("version:", 0) == 0) {
            if (found) return std::nullopt;  // two versions: which one was meant?
            found = std::string(field.substr(8));
        }
        if (end == std::string_view::npos) break;
        i = end + 1;
    }
    return found;
}

// A valid feed's offer for this system; errors are all "no valid release
// description".
velmo::Result<Update, Error> parse_feed(const std::string& body, const Settings& settings) {
    // With exceptions turned off, malformed text comes back as a discarded value, which the next
    // test catches.
    const json doc = json::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        return velmo::Err(not_found("the release description is not JSON"));
    }
    const auto version = doc.find("version");
    // The version must parse here, because check() dereferences the result of parsing it again
    // without a test.
    if (version == doc.end() || !version->is_string() ||
        !Version::parse(version->get<std::string>())) {
        return velmo::Err(not_found("the release description has no valid version"));
    }
    const auto platforms = doc.find("platforms");
    if (platforms == doc.end() || !platforms->is_object()) {
        return velmo::Err(not_found("the release description has no platforms"));
    }
    // The key joins both settings with a dash, for example "linux-x86_64".
    const auto entry = platforms->find(settings.target + "-" + settings.arch);
    if (entry == platforms->end() || !entry->is_object()) {
        return velmo::Err(not_found("nothing is published for " + settings.target + "-" +
                                    settings.arch));
    }
    const auto url = entry->find("url");
    const auto signature = entry->find("signature");
    if (url == entry->end() || !url->is_string() || signature == entry->end() ||
        !signature->is_string()) {
        return velmo::Err(not_found("the release description lacks an address or a signature"));
    }
    // The feed carries the signature text wrapped in base64. Update holds the decoded text, which
    // is what install() passes to minisign::verify_file().
    const auto sig_text = minisign::base64_decode(signature->get<std::string>());
    if (!sig_text) return velmo::Err(not_found("the release description's signature is not base64"));
    return Update{version->get<std::string>(), url->get<std::string>(),
                  std::string(sig_text->begin(), sig_text->end())};
}

// The staging folder beside the bundle: same file system, so the swap is a
// rename. Removed with whatever it holds when it goes out of scope.
class Staging {
public:
    static velmo::Result<Staging, std::string> create(const fs::path& bundle) {
        std::error_code ec;
        // Symbolic links are resolved here because unpack() wants an absolute path free of them.
        const fs::path parent = fs::canonical(bundle.parent_path(), ec);
        if (ec) return velmo::Err("cannot find the application's folder: " + ec.message());
        std::string name = (parent / ".velmo-update-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's in place, so it needs a writable buffer, and
        // it creates the folder for the current user alone.
        if (::mkdtemp(name.data()) == nullptr) {
            return velmo::Err("cannot write beside the application: " +
                              std::string(std::strerror(errno)));
        }
        return Staging(fs::path(name));
    }
    // A moved-from path has no guaranteed value. Clearing it keeps the source's destructor from
    // deleting the folder that the new owner still uses.
    Staging(Staging&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    Staging& operator=(Staging&&) = delete;
    Staging(const Staging&) = delete;
    // The error code overload keeps a failed removal from throwing out of the destructor.
    ~Staging() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    explicit Staging(fs::path p) : path_(std::move(p)) {}
    fs::path path_;
};

// The one folder the archive must hold, with the program where the running
// one is.
velmo::Result<fs::path, std::string> new_bundle(const fs::path& unpacked,
                                                const fs::path& executable) {
    std::error_code ec;
    std::vector<fs::path> entries;
    for (const auto& e : fs::directory_iterator(unpacked, ec)) entries.push_back(e.path());
    // symlink_status does not follow links, so a symbolic link named like a bundle is refused even
    // if it points to a folder.
    if (ec || entries.size() != 1 || entries[0].extension() != ".app" ||
        !fs::is_directory(fs::symlink_status(entries[0], ec))) {
        return velmo::Err(std::string("the update archive does not hold one application bundle"));
    }
    // `executable` has to be relative to the bundle; joining an absolute path would drop the
    // bundle's part.
    const fs::path program = entries[0] / executable;
    struct stat st {};
    // lstat looks at the entry itself: a symbolic link in the program's place fails S_ISREG, and a
    // file its owner may not execute is refused too.
    if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
        return velmo::Err("the update archive lacks the program " + executable.string());
    }
    return entries[0];
}

// Puts `incoming` where `bundle` is and `bundle` where `incoming` was, at
// once where the system can; otherwise by two renames, the first undone
// when the second fails.
velmo::Result<void, std::string> swap(const fs::path& incoming, const fs::path& bundle) {
#if defined(__linux__)
    // After the exchange the old bundle sits at `incoming`, inside the staging folder, and is
    // deleted along with it. The bundle's path names a complete application throughout. If the
    // call fails, the two renames below are tried.
    if (::renameat2(AT_FDCWD, incoming.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) == 0) {
        return {};
    }
#elif defined(__APPLE__)
    if (::renamex_np(incoming.c_str(), bundle.c_str(), RENAME_SWAP) == 0) return {};
#endif
    // The old bundle is moved next to `incoming`, so it too ends up in the staging folder. Between
    // the two renames nothing exists at the bundle's path.
    const fs::path aside = incoming.parent_path() / "previous.app";
    if (::rename(bundle.c_str(), aside.c_str()) != 0) {
        return velmo::Err("cannot move the application aside: " + std::string(std::strerror(errno)));
    }
    if (::rename(incoming.c_str(), bundle.c_str()) != 0) {
        // The text is taken before the rename that undoes the first step, since that call may
        // overwrite errno.
        const std::string why = std::strerror(errno);
        (void)::rename(aside.c_str(), bundle.c_str());
        return velmo::Err("cannot put the new version in place: " + why);
    }
    return {};
}

}  // namespace

std::string_view running_target() {
#if defined(__APPLE__)
    return "darwin";
#elif defined(__linux__)
    return "linux";
#else
    return "unknown";
#endif
}

// Decided when the program is compiled: an x86_64 build answers x86_64 even where the system
// translates it for another processor.
std::string_view running_arch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#else
    return "unknown";
#endif
}

// ---- Versions ----------------------------------------------------------------

std::optional<Version> Version::parse(std::string_view text) {
    // The build part is cut off first because it may contain a dash: in "1.2.3+a-b" the dash does
    // not start a pre-release. It is not stored, so "1.2.3+a" and "1.2.3+b" compare equal.
    const auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        const std::string_view build = text.substr(plus + 1);
        if (build.empty()) return std::nullopt;
        text = text.substr(0, plus);
    }
    std::string_view pre;
    // Only the first dash separates, so "1.0.0-rc-1" has the single pre-release identifier "rc-1".
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        pre = text.substr(dash + 1);
        if (pre.empty()) return std::nullopt;
        text = text.substr(0, dash);
    }
    const auto core = split(text, '.');
    if (core.size() != 3) return std::nullopt;
    Version v;
    const auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    if (!pre.empty()) {
        for (const auto id : split(pre, '.')) {
            if (id.empty() || id.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJ"
                                                   "KLMNOPQRSTUVWXYZ-") != std::string_view::npos) {
                return std::nullopt;
            }
            // compare() orders numeric identifiers by their length, which works only without
            // leading zeros: "rc.0" passes, "rc.01" does not.
            if (all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
            v.pre.emplace_back(id);
        }
    }
    return v;
}

// Returns -1, 0 or 1. For example 1.0.0-rc.2 < 1.0.0-rc.10 < 1.0.0.
int compare(const Version& a, const Version& b) {
    if (a.major != b.major) return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
    // A pre-release comes before its release.
    if (a.pre.empty() || b.pre.empty()) {
        return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
    }
    for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
        const bool an = all_digits(a.pre[i]), bn = all_digits(b.pre[i]);
        if (an && bn) {
            // Without leading zeros the longer number is the larger: "9" has one digit and "10"
            // two, so 9 comes first. Numbers of equal length fall through to the text comparison,
            // which orders digits correctly. Nothing is converted, so long numbers cannot
            // overflow.
            if (a.pre[i].size() != b.pre[i].size()) return a.pre[i].size() < b.pre[i].size() ? -1 : 1;
        } else if (an != bn) {
            return an ? -1 : 1;  // numbers before words
        }
        if (const int c = a.pre[i].compare(b.pre[i]); c != 0) return c < 0 ? -1 : 1;
    }
    // The identifiers both sides have are equal, so the shorter list comes first: "rc" before
    // "rc.1".
    if (a.pre.size() == b.pre.size()) return 0;
    return a.pre.size() < b.pre.size() ? -1 : 1;
}

// ---- The updater -------------------------------------------------------------

velmo::Result<Updater, Error> Updater::build(Settings settings) {
    if (settings.endpoint.empty() || settings.public_key.empty()) {
        return velmo::Err(other(kNotConfigured));
    }
    auto key = minisign::parse_public_key_file(settings.public_key);
    if (!key) return velmo::Err(other(key.error()));
    // The placeholders are filled before the address is tested, so the address that is tested is
    // also the one stored and fetched.
    const std::string feed = fill(fill(settings.endpoint, "{{target}}", settings.target),
                                  "{{arch}}", settings.arch);
    if (auto refused = http::refuse_address(feed, settings.loopback_http)) {
        return velmo::Err(other("the update server " + *refused));
    }
    // check() and install() dereference the parsed running version without a test; this line is
    // what allows it.
    if (!Version::parse(settings.current_version)) {
        return velmo::Err(other("the running version \"" + settings.current_version +
                                "\" is not a version"));
    }
    settings.endpoint = feed;
    return Updater(std::move(settings), std::move(*key));
}

// Has three outcomes: an error, an empty optional when the offer is not newer, or the Update to
// pass to install().
velmo::Result<std::optional<Update>, Error> Updater::check() const {
    auto fetched = http::fetch(settings_.endpoint, settings_, kMaxFeedBytes);
    if (!fetched) return velmo::Err(other("cannot reach the update server: " + fetched.error()));
    const long status = fetched->status;
    if (status == 404 || status == 410) {
        return velmo::Err(not_found("no release is published for this system"));
    }
    if (status < 200 || status >= 300) {
        return velmo::Err(other("the update server answered HTTP " + std::to_string(status)));
    }
    auto update = parse_feed(fetched->body, settings_);
    if (!update) return velmo::Err(update.error());
    // Both parses succeed: parse_feed() has tested the offered version and build() the running
    // one.
    const auto offered = Version::parse(update->version);
    const auto running = Version::parse(settings_.current_version);
    if (compare(*offered, *running) <= 0) return std::optional<Update>();
    return std::optional<Update>(std::move(*update));
}

// Up to the swap only the staging folder is written to, so a failure in an earlier step leaves the
// installed bundle as it was.
velmo::Result<void, Error> Updater::install(const Update& update, const InstallTarget& target,
                                            const Progress& progress) const {
    // This address comes from the feed, not from the settings, so the test in build() does not
    // cover it.
    if (auto refused = http::refuse_address(update.url, settings_.loopback_http)) {
        return velmo::Err(other("the update's address " + *refused));
    }
    // The Update arrives from the caller and need not come from check(), so its version may not
    // parse and is compared again. An equal version is refused as well.
    const auto offered = Version::parse(update.version);
    const auto running = Version::parse(settings_.current_version);
    if (!offered || compare(*offered, *running) <= 0) {
        return velmo::Err(other("version " + update.version + " is not newer than " +
                                settings_.current_version));
    }
    auto staging = Staging::create(target.bundle);
    if (!staging) return velmo::Err(other(staging.error()));
    const fs::path archive = staging->path() / "download";
    if (auto got = http::download(update.url, settings_, archive, progress); !got) {
        return velmo::Err(other("the update could not be downloaded: " + got.error()));
    }
    // The callback is optional. It reports the end of the transfer, before the signature has been
    // checked.
    if (progress.downloaded) progress.downloaded();

    // Verification comes before unpacking, so the archive reader is not given bytes the key has
    // not signed. Success yields the trusted comment.
    auto comment = minisign::verify_file(archive, update.signature, key_);
    if (!comment) return velmo::Err(other(comment.error()));
    // The signature covers the version too, so a feed cannot pass off an
    // older signed build as this one.
    const auto version = signed_version(*comment);
    // The texts must match exactly; compare() would be looser, as it treats "1.2.3" and "1.2.3+a"
    // as equal.
    if (!version || *version != update.version) {
        return velmo::Err(other("the update's signature is for version " +
                                (version ? *version : std::string("(none)")) + ", not " +
                                update.version));
    }

    // A folder of its own, since new_bundle() demands exactly one entry and would otherwise count
    // the download too.
    const fs::path unpacked = staging->path() / "unpacked";
    std::error_code ec;
    fs::create_directory(unpacked, ec);
    if (ec) return velmo::Err(other("cannot write beside the application: " + ec.message()));
    if (auto done = unpack(archive, unpacked); !done) return velmo::Err(other(done.error()));
    auto incoming = new_bundle(unpacked, target.executable);
    if (!incoming) return velmo::Err(other(incoming.error()));
    if (auto swapped = swap(*incoming, target.bundle); !swapped) {
        return velmo::Err(other(swapped.error()));
    }
    return {};  // the staging folder goes, and the old bundle with it
}

// ---- The process -------------------------------------------------------------

std::optional<fs::path> current_executable() {
#if defined(__APPLE__)
    std::uint32_t size = 0;
    // Called without a buffer, this only stores the size needed, terminator included; the second
    // call fills the buffer.
    _NSGetExecutablePath(nullptr, &size);
    std::string buf(size, '\0');
    if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
    std::error_code ec;
    // Passing c_str() ends the path at the terminator instead of taking the whole buffer. The
    // system may report a path with symbolic links, which canonical resolves.
    auto p = fs::canonical(buf.c_str(), ec);
    if (ec) return std::nullopt;
    return p;
#else
    std::error_code ec;
    // The link follows the running file itself. Once install() has moved the old bundle away it no
    // longer gives the installed path, so a caller that wants to relaunch must ask before
    // installing.
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return p;
#endif
}

// Returns only on failure, with the reason. On success the process image is replaced and no
// destructors run. `args` includes the program's own name as its first element.
std::string relaunch(const fs::path& executable, const std::vector<std::string>& args) {
    // Descriptors we hold (the settings lock, the display, the session bus)
    // must not outlive us into the new version; marking them rather than
    // closing keeps them usable should the exec fail.
    const long max_fd = std::min(::sysconf(_SC_OPEN_MAX), 65536L);
    // Starts at 3 so that the new process keeps standard input, output and error. Numbers not in
    // use make F_GETFD fail and are skipped.
    for (int fd = 3; fd < max_fd; ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
    std::vector<char*> argv;
    // execv wants writable pointers, hence the copy. It must be complete before the pointers are
    // taken, because adding a string later could move the others.
    std::vector<std::string> copy = args;
    if (copy.empty()) copy.push_back(executable.string());
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(executable.c_str(), argv.data());
    return "cannot start " + executable.string() + ": " + std::strerror(errno);
}

}  // namespace updater
