#include "velmo/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <utility>

namespace velmo {
namespace {

std::string describe(int err) {
    return std::error_code(err, std::generic_category()).message();
}

std::string folder_of(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A fresh file next to `target`, made with O_EXCL so that nothing already
// there (a planted link included) is ever opened. The name is cut so that a
// target with a name near the system's limit still gets one.
int create_temp(const std::string& target, std::string& temp) {
    static std::atomic<unsigned> counter{0};
    const std::string folder = folder_of(target);
    const std::string name = name_of(target).substr(0, 120);
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp = folder + "/." + name + "." + std::to_string(getpid()) + "-" +
               std::to_string(counter.fetch_add(1, std::memory_order_relaxed)) + ".tmp";
        const int fd =
            ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

Result<OutputFile, std::string> OutputFile::open(const std::string& path) {
    OutputFile out;
    out.path_ = path;
    out.target_ = path;
    const auto fail = [&](int err) { return Err(path + ": " + describe(err)); };

    struct stat st {};
    bool exists = true;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return fail(errno);
        exists = false;
    } else if (S_ISLNK(st.st_mode)) {
        char resolved[PATH_MAX];
        if (::realpath(path.c_str(), resolved) == nullptr) {
            if (errno == ENOENT) return Err(path + ": a link to a missing file");
            return fail(errno);
        }
        out.target_ = resolved;
        if (::stat(out.target_.c_str(), &st) != 0) return fail(errno);
    }

    if (exists && S_ISDIR(st.st_mode)) return Err(path + ": is a folder");
    if (exists && !S_ISREG(st.st_mode)) {
        // Devices, pipes and terminals are written where they are.
        out.fd_ = ::open(out.target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (out.fd_ < 0) return fail(errno);
        return out;
    }
    if (exists) {
        // Only a file the user could open for writing may be replaced; the
        // probe changes nothing (no O_TRUNC).
        const int probe = ::open(out.target_.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (probe < 0) return fail(errno);
        ::close(probe);
    }
    out.fd_ = create_temp(out.target_, out.temp_);
    if (out.fd_ < 0) {
        const int err = errno;
        out.temp_.clear();
        return fail(err);
    }
    if (exists) {
        // The new file takes the old one's place, so it keeps its access
        // rights: a private file must not become readable by others.
        if (::fchmod(out.fd_, st.st_mode & 07777) != 0) return fail(errno);
        // Only a privileged user can give a file away; for anyone else the
        // owner is already theirs or the call fails harmlessly.
        struct stat made {};
        if (::fstat(out.fd_, &made) == 0 && (made.st_uid != st.st_uid || made.st_gid != st.st_gid))
            (void)!::fchown(out.fd_, st.st_uid, st.st_gid);
    }
    return out;
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(std::move(other.path_)),
      target_(std::move(other.target_)),
      temp_(std::exchange(other.temp_, {})),
      fd_(std::exchange(other.fd_, -1)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    if (this != &other) {
        discard();
        path_ = std::move(other.path_);
        target_ = std::move(other.target_);
        temp_ = std::exchange(other.temp_, {});
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

OutputFile::~OutputFile() {
    discard();
}

void OutputFile::discard() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
}

std::string OutputFile::error(int err) const {
    return path_ + ": " + describe(err);
}

Result<void, std::string> OutputFile::write(const void* data, std::size_t bytes) {
    if (fd_ < 0) return Err(error(EBADF));
    const auto* p = static_cast<const char*>(data);
    while (bytes > 0) {
        const ssize_t n = ::write(fd_, p, bytes);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Err(error(errno));
        }
        p += n;
        bytes -= static_cast<std::size_t>(n);
    }
    return {};
}

Result<void, std::string> OutputFile::commit() {
    if (fd_ < 0) return Err(error(EBADF));
    // A rename before the data reaches the disk could leave an empty file
    // in the old one's place after a crash.
    if (!temp_.empty() && ::fsync(fd_) != 0) return Err(error(errno));
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return Err(error(errno));
    if (temp_.empty()) return {};
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return Err(error(errno));
    temp_.clear();
    return {};
}

}  // namespace velmo
