// The state file "default-input.state": the atomic writer and the strict
// reader.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <system_error>

#include "velmo_system/default_input.hpp"
#include "velmo_system/mic_devices.hpp"

namespace velmo_system::default_input {

namespace fs = std::filesystem;

namespace {

// Starts with '#' so that parse skips it, and ends with a newline so that the version line stays
// separate.
constexpr std::string_view kHeader =
    "# velmo: the default input to put back if velmo exits without restoring it.\n";
// Counted in bytes, not characters, and applied both when saving and when reading.
constexpr std::size_t kMaxPreviousBytes = 512;
constexpr std::string_view kNoDirectoryText = "state path has no directory";
constexpr std::string_view kUnsafePreviousText =
    "the input's UID cannot be stored (too long or holds control characters)";

std::string errno_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// Decodes one UTF-8 sequence at `i`; none when it is malformed, overlong,
// a surrogate or beyond U+10FFFF.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& i) {
    // The conversion to unsigned matters where char is signed: a byte such as 0xC3 would otherwise
    // be negative and sign-extend.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    // The smallest value that needs this length; anything below it is an overlong form.
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return std::nullopt;
    }
    if (i + len > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
        // Each continuation byte adds six bits: C3 A9 starts with 0x03 and becomes (0x03 << 6) |
        // 0x29 = 0xE9.
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // C0 80 decodes to 0, below the two-byte minimum of 0x80, and is refused. On any refusal `i`
    // stays where it was.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    i += len;
    return cp;
}

bool valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();)
        if (!next_code_point(text, i)) return false;
    return true;
}

// Unicode White_Space.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// Both only ever see valid UTF-8.
bool blank(std::string_view line) {
    for (std::size_t i = 0; i < line.size();)
        if (!is_space(*next_code_point(line, i))) return false;
    return true;
}

// Control characters are refused because a newline inside a UID would split its line in the file.
// An empty UID passes; parse reads it as no previous input.
bool storable_previous(std::string_view uid) {
    if (uid.size() > kMaxPreviousBytes || !valid_utf8(uid)) return false;
    for (std::size_t i = 0; i < uid.size();)
        if (is_control(*next_code_point(uid, i))) return false;
    return true;
}

// An optional "+", then decimal digits only, within u32.
std::optional<std::uint32_t> parse_pid(std::string_view text) {
    // from_chars accepts no plus sign, so it is removed here: "+42" gives 42, while "++42" fails
    // the digit check below.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Catches values beyond 32 bits: 4294967295 is accepted, 4294967296 is out of range.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

Loaded invalid() {
    return Loaded{Loaded::Kind::Invalid, {}};
}

// Accepts comments, blank lines and unknown keys, but a line without '=' or a missing or bad value
// for one of the three keys makes the whole file invalid. The map holds views into `text`, so the
// UID is copied before it is returned.
Loaded parse(std::string_view text) {
    // Checked for the whole text first, because blank dereferences each decoded code point without
    // testing it.
    if (!valid_utf8(text)) return invalid();
    std::map<std::string_view, std::string_view> values;  // last line wins
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        // The blank test must come first: it is true for an empty line, on which front() would be
        // undefined.
        if (blank(line) || line.front() == '#') continue;
        // Splits at the first '=', so a UID may contain more of them: "previous=A=B" yields "A=B".
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) return invalid();
        const std::string_view key = line.substr(0, eq);
        if (key == "version" || key == "pid" || key == "previous") values[key] = line.substr(eq + 1);
    }
    const auto version = values.find("version");
    const auto previous = values.find("previous");
    const auto pid_text = values.find("pid");
    if (version == values.end() || version->second != "1") return invalid();
    if (previous == values.end() || !storable_previous(previous->second)) return invalid();
    if (pid_text == values.end()) return invalid();
    const auto pid = parse_pid(pid_text->second);
    if (!pid) return invalid();
    Saved saved;
    saved.pid = *pid;
    // Our own microphone is never returned as the input to go back to; it reads as no previous
    // input, just like an empty value.
    if (!previous->second.empty() && previous->second != macos_mic::kMicUid)
        saved.previous = std::string(previous->second);
    return Loaded{Loaded::Kind::Saved, std::move(saved)};
}

// The writing half of the format parse reads. Without a previous input the last line is
// "previous=", which reads back as none.
std::string file_text(const Saved& saved) {
    std::string text(kHeader);
    text += "version=1\npid=";
    text += std::to_string(saved.pid);
    text += "\nprevious=";
    text += saved.previous.value_or(std::string());
    text += '\n';
    return text;
}

// "." + name + ".", the part of a temporary name before the pid.
std::string temporary_prefix(const fs::path& path) {
    std::string name = path.filename().string();
    // A name that is empty or not valid UTF-8 is replaced by a fixed one. remove_stale_temporaries
    // uses this same function, so it finds the files whichever name was used.
    if (name.empty() || !valid_utf8(name)) name = "state";
    return "." + name + ".";
}

// For "default-input.state" and pid 42 this is ".default-input.state.42.tmp". It sits in the
// target's directory because rename cannot cross file systems, and the pid keeps two processes
// from writing the same temporary.
fs::path temporary_path(const fs::path& path) {
    return path.parent_path() / (temporary_prefix(path) + std::to_string(getpid()) + ".tmp");
}

// Repeats a call that a signal interrupted; any other failure is returned with errno still set for
// the caller.
template <class Call>
int retry_eintr(const Call& call) {
    int r;
    do {
        r = call();
    } while (r < 0 && errno == EINTR);
    return r;
}

velmo::Result<void, std::string> write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return velmo::Err(errno_text(errno));
        if (n == 0) return velmo::Err(std::string("failed to write whole buffer"));
        // write may take only part of the data, so the loop goes on with the rest.
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// The full flush to the disk: on this system fsync reaches the device.
velmo::Result<void, std::string> full_sync(int fd) {
    if (retry_eintr([fd] { return fsync(fd); }) != 0) return velmo::Err(errno_text(errno));
    return {};
}

// The order matters: the contents are written and synced before the rename, so the final name does
// not come to stand for a half-written file. Until the rename, a previous state file remains
// intact.
velmo::Result<void, std::string> write_temporary(int fd, const fs::path& temporary,
                                                 const fs::path& path, const Saved& saved) {
    if (auto r = write_all(fd, file_text(saved)); !r) return r;
    if (auto r = full_sync(fd); !r) return r;
    if (std::rename(temporary.c_str(), path.c_str()) != 0) return velmo::Err(errno_text(errno));
    return {};
}

// Syncs the directory entry that the rename changed. Failures are ignored because the new file is
// already in place under its name.
void sync_directory(const fs::path& dir) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)full_sync(fd);
    close(fd);
}

}  // namespace

// Replaces the file as a whole through a temporary. On an error return the target still has its
// earlier contents, or is still absent.
velmo::Result<void, std::string> save(const fs::path& path, const Saved& saved) {
    const fs::path dir = path.parent_path();
    if (dir.empty() || !path.has_filename()) return velmo::Err(std::string(kNoDirectoryText));
    // Refused before anything touches the disk; parse applies the same test and would reject the
    // file.
    if (saved.previous && !storable_previous(*saved.previous))
        return velmo::Err(std::string(kUnsafePreviousText));
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return velmo::Err(ec.message());
    const fs::path temporary = temporary_path(path);
    const int fd = retry_eintr([&] {
        return open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    });
    if (fd < 0) return velmo::Err(errno_text(errno));
    auto written = write_temporary(fd, temporary, path, saved);
    close(fd);
    if (!written) {
        // Reached only when the rename did not happen, so the temporary still exists under its own
        // name.
        unlink(temporary.c_str());
        return written;
    }
    sync_directory(dir);
    return {};
}

Loaded load(const fs::path& path) {
    const int fd = retry_eintr([&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC); });
    // Only a file that does not exist is Missing. Any other failure, such as denied permission, is
    // Invalid, so release does not take it for "nothing to undo".
    if (fd < 0) return errno == ENOENT ? Loaded{Loaded::Kind::Missing, {}} : invalid();
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return invalid();
        }
        if (n == 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    close(fd);
    return parse(text);
}

// Deletes temporaries left by writers that ended before their rename. It is best effort: a
// directory that cannot be read ends the loop without an error.
void remove_stale_temporaries(const fs::path& path) {
    const fs::path dir = path.parent_path();
    if (dir.empty()) return;
    const std::string prefix = temporary_prefix(path);
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
        // The 4 is the length of ".tmp". For a name like ".x.tmp" with prefix ".x." the two dots
        // overlap and the count wraps around; substr then yields "tmp", which parse_pid rejects.
        const std::string_view digits =
            std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - 4);
        // temporary_path writes plain digits, so a name with a plus sign, which parse_pid would
        // accept, is not one of ours.
        if (digits.empty() || digits.front() == '+') continue;
        const auto pid = parse_pid(digits);
        if (!pid) continue;
        // A live writer other than us may still rename its file into place.
        const bool writer_alive = *pid != static_cast<std::uint32_t>(getpid()) && *pid != 0 &&
                                  *pid <= static_cast<std::uint32_t>(INT32_MAX) &&
                                  (kill(static_cast<pid_t>(*pid), 0) == 0 || errno == EPERM);
        // Signal 0 only probes, and EPERM still proves that the process exists. Pid 0 and values
        // above INT32_MAX are not probed, since kill takes zero and negative numbers as process
        // groups. A file with our own pid counts as a leftover from an earlier process.
        if (!writer_alive) unlink(it->path().c_str());
    }
}

}  // namespace velmo_system::default_input
