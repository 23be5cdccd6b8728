// The virtual-microphone driver: installing and loading it, its two
// devices on one clock, the plug-in folder the audio server loads it from
// when it restarts, and the folder through which other processes restart
// the audio server.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "hal/world/world_impl.hpp"

namespace hal::sim {

namespace {

namespace fs = std::filesystem;

constexpr const char* kBundleName = "velmo.driver";
// The audio server's files in its folder: the process id that the tools
// see, and the request another process leaves to restart it.
constexpr const char* kServerPid = "coreaudiod.pid";
constexpr const char* kServerRestart = "restart";
constexpr int kFirstServerPid = 170;
// A plug-in larger than this is not one of ours; the limit keeps a stray
// file from being read whole.
constexpr std::uintmax_t kMaxPlistBytes = 1 << 20;

// Works in one pass from left to right and never looks again at text it has produced, so
// "&amp;lt;" becomes "&lt;" and not "<". An ampersand that starts none of the five entities is
// copied as it stands.
std::string xml_unescape(std::string_view text) {
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        bool replaced = false;
        for (const auto& [entity, c] : kEntities) {
            // Near the end of the text substr returns a shorter piece, which simply fails to
            // match, so no bounds check is needed.
            if (text.substr(i, entity.size()) == entity) {
                out += c;
                i += entity.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) out += text[i++];
    }
    return out;
}

// Quotes may stay as they are because the result goes between tags, not into an attribute. Each
// source character is handled once, so the ampersands added here are not escaped again, and
// xml_unescape restores the original text.
std::string xml_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

// The <string> value that follows <key>`key`</key> in a property list.
std::optional<std::string> plist_string(const std::string& plist, std::string_view key) {
    const std::string tag = "<key>" + std::string(key) + "</key>";
    std::size_t at = plist.find(tag);
    if (at == std::string::npos) return std::nullopt;
    // Skips the line break and indent that write_bundle puts between a key and its value.
    at = plist.find_first_not_of(" \t\r\n", at + tag.size());
    constexpr std::string_view kOpen = "<string>";
    constexpr std::string_view kClose = "</string>";
    // The npos test has to come first, since compare throws when its start is past the end. A
    // value of another type, such as <true/>, counts as no string.
    if (at == std::string::npos || plist.compare(at, kOpen.size(), kOpen) != 0) return std::nullopt;
    at += kOpen.size();
    const std::size_t end = plist.find(kClose, at);
    if (end == std::string::npos) return std::nullopt;
    return xml_unescape(std::string_view(plist).substr(at, end - at));
}

// The driver in `folder`: installed and loadable when the bundle is there
// with our identifier.
DriverState bundle_state(const std::string& folder) {
    const fs::path plist = fs::path(folder) / kBundleName / "Contents" / "Info.plist";
    std::error_code ec;
    // file_size returns the largest possible value on failure, so a file that vanishes after the
    // first test is turned away as well.
    if (!fs::is_regular_file(plist, ec) || fs::file_size(plist, ec) > kMaxPlistBytes || ec)
        return {};
    std::ifstream in(plist, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // A missing identifier gives an empty optional, which is unequal to the expected id and so is
    // refused like a foreign one. An unreadable or empty file ends here too.
    if (!in || plist_string(text.str(), "CFBundleIdentifier") != kDriverBundleId) return {};
    return {true, true, plist_string(text.str(), "CFBundleVersion").value_or(std::string())};
}

// The path and the two keys must stay in step with what bundle_state reads back. An older
// Info.plist is overwritten, and file errors are neither thrown nor returned.
void write_bundle(const std::string& folder, const std::string& version) {
    const fs::path contents = fs::path(folder) / kBundleName / "Contents";
    std::error_code ec;
    fs::create_directories(contents, ec);
    std::ofstream out(contents / "Info.plist", std::ios::binary | std::ios::trunc);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
        << "  <key>CFBundleIdentifier</key>\n  <string>" << kDriverBundleId << "</string>\n"
        << "  <key>CFBundleVersion</key>\n  <string>" << xml_escape(version) << "</string>\n"
        << "</dict>\n</plist>\n";
}

// A bundle that is not there is no error, so uninstalling twice is harmless.
void remove_bundle(const std::string& folder) {
    std::error_code ec;
    fs::remove_all(fs::path(folder) / kBundleName, ec);
}

}  // namespace

// Adds or removes the pair of devices; the caller holds the world lock. Removal copes with either
// one being absent, and adding can be repeated without making duplicates.
void World::Impl::driver_devices(bool present) {
    Device* mic = device_by_uid(kDriverMicUid);
    Device* loop = device_by_uid(kDriverLoopbackUid);
    if (!present) {
        if (mic) remove_device(mic->id);
        if (loop) remove_device(loop->id);
        return;
    }
    // The uids have to stay unique, so nothing is added while either device still exists.
    if (mic || loop) return;
    DeviceSpec l;
    l.uid = kDriverLoopbackUid;
    l.name = kDriverLoopbackName;
    l.output_channels = 2;
    l.buffer_frames = 512;
    l.min_buffer_frames = 64;
    l.max_buffer_frames = 4096;
    l.transport = kTransportVirtual;
    l.clock = "velmo-driver";
    // The microphone starts as a copy of the loopback, so both share the buffer limits, the
    // transport and the clock name that ties them together. Only the uid, name and channel
    // directions differ.
    DeviceSpec m = l;
    m.uid = kDriverMicUid;
    m.name = kDriverMicName;
    m.output_channels = 0;
    m.input_channels = 2;
    add_device(l);
    add_device(m);
}

// Installing does not make the devices appear; that takes driver_load or a server restart. The
// bundle is written as well because a restart with a plug-in folder goes by the disk and not by
// the flags set here.
void World::driver_install(const std::string& version) {
    Lock lk(impl_->mu);
    if (!impl_->plugin_folder.empty()) write_bundle(impl_->plugin_folder, version);
    impl_->driver.installed = true;
    impl_->driver.version = version;
    impl_->share_driver();
}

// The bundle goes first, so a later restart cannot find it and bring the driver back.
void World::driver_uninstall() {
    Lock lk(impl_->mu);
    if (!impl_->plugin_folder.empty()) remove_bundle(impl_->plugin_folder);
    impl_->driver_devices(false);
    impl_->driver = {};
    impl_->share_driver();
    impl_->join_retired(lk);
}

void World::driver_load() {
    Lock lk(impl_->mu);
    if (!impl_->driver.installed) return;
    impl_->driver.loaded = true;
    impl_->driver_devices(true);
    impl_->share_driver();
}

// The driver stays installed, with its version and bundle, so driver_load or a restart can bring
// the devices back.
void World::driver_unload() {
    Lock lk(impl_->mu);
    impl_->driver.loaded = false;
    impl_->driver_devices(false);
    impl_->share_driver();
    impl_->join_retired(lk);
}

// With a plug-in folder the disk decides: a bundle put there by another process is picked up, and
// a deleted one takes its devices away. Without a folder, whatever is installed becomes loaded.
// The caller holds the lock and is the one to call join_retired afterwards.
void World::Impl::restart_server() {
    DriverState next = driver;
    if (!plugin_folder.empty())
        next = bundle_state(plugin_folder);
    else
        next.loaded = next.installed;
    driver = next;
    driver_devices(next.loaded);
    share_driver();
}

void World::Impl::open_server(const std::string& folder) {
    server_folder = folder;
    server_watched = !folder.empty();
    if (folder.empty()) return;
    std::error_code ec;
    fs::create_directories(folder, ec);
    // A request left by an earlier world is not this world's.
    fs::remove(fs::path(folder) / kServerRestart, ec);
    // An existing process id is kept, so opening the same folder again does not change what the
    // tools see.
    if (!fs::exists(fs::path(folder) / kServerPid, ec)) {
        std::ofstream(fs::path(folder) / kServerPid) << kFirstServerPid << '\n';
    }
}

void World::Impl::poll_server() {
    if (server_folder.empty()) return;
    const fs::path request = fs::path(server_folder) / kServerRestart;
    std::error_code ec;
    if (!fs::exists(request, ec)) return;
    // The request is removed before the restart, so one left while the restart runs is not deleted
    // with it and waits for the next poll. Only the file's presence counts, and several requests
    // between two polls become one restart.
    fs::remove(request, ec);
    restart_server();
}

void World::restart_audio_server() {
    Lock lk(impl_->mu);
    impl_->restart_server();
    impl_->join_retired(lk);
}

void World::set_audio_server_folder(const std::string& folder) {
    Lock lk(impl_->mu);
    impl_->open_server(folder);
}

std::string World::audio_server_folder() const {
    Lock lk(impl_->mu);
    return impl_->server_folder;
}

// Just records the folder. The driver state does not follow its contents until the next server
// restart.
void World::set_plugin_folder(const std::string& folder) {
    Lock lk(impl_->mu);
    impl_->plugin_folder = folder;
}

std::string World::plugin_folder() const {
    Lock lk(impl_->mu);
    return impl_->plugin_folder;
}

DriverState World::driver() const {
    Lock lk(impl_->mu);
    return impl_->driver;
}

}  // namespace hal::sim
