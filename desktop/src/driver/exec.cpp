/*
 * Runs an external program and captures its output, within a time limit if one is set.
 * RealExec::run starts the child with its output streams on two pipes, drains them with poll until
 * both close or time runs out, then reaps the child. The captured bytes go through valid_utf8
 * before they are returned. valid_utf8 and is_utf8 both step through text with sequence_at, the
 * first replacing bad bytes and the second stopping at them.
 */
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "driver/text.hpp"
#include "velmo_desktop/driver.hpp"

extern char** environ;

namespace velmo_desktop::driver {

namespace text {

namespace {
// Length of the valid UTF-8 sequence at the start of s, or 0.
std::size_t sequence_at(std::string_view s) {
    // s must not be empty; both callers test for that first.
    const auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) return 1;
    std::size_t n = 0;
    std::uint32_t cp = 0;
    // Bytes 0x80 to 0xc1 cannot start a sequence: they are continuation bytes or could only begin
    // an overlong form. That is why the overlong test below covers just three and four bytes.
    if (b >= 0xc2 && b <= 0xdf) {
        n = 2;
        cp = b & 0x1fu;
    } else if (b >= 0xe0 && b <= 0xef) {
        n = 3;
        cp = b & 0x0fu;
    } else if (b >= 0xf0 && b <= 0xf4) {
        n = 4;
        cp = b & 0x07u;
    } else {
        return 0;
    }
    if (s.size() < n) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if ((c & 0xc0u) != 0x80u) return 0;
        // Each further byte adds six bits: E2 82 AC builds up 0x2, 0x82, then 0x20AC.
        cp = (cp << 6) | (c & 0x3fu);
    }
    const bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
    const bool surrogate = cp >= 0xd800 && cp <= 0xdfff;
    if (overlong || surrogate || cp > 0x10ffff) return 0;
    return n;
}
}  // namespace

std::string valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        if (std::size_t n = sequence_at(bytes)) {
            out.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
        } else {
            // U+FFFD stands in for a single bad byte and the scan resumes at the next one, so a
            // sequence cut short after E2 82 gives two marks.
            out.append("\xEF\xBF\xBD");
            bytes.remove_prefix(1);
        }
    }
    return out;
}

bool is_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t n = sequence_at(bytes);
        if (n == 0) return false;
        bytes.remove_prefix(n);
    }
    return true;
}

}  // namespace text

namespace {

// Closes its descriptor when it goes out of scope, so the early returns in run leak none. Each
// descriptor needs a single owner, as a copy would close the same number again.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    void reset() {
        if (fd >= 0) ::close(fd);
        // -1 keeps the destructor from closing twice, and poll ignores a negative descriptor.
        fd = -1;
    }
};

std::string errno_text(const char* what, int err) {
    return std::string(what) + ": " + std::strerror(err);
}

}  // namespace

velmo::Result<ExecOutput, std::string> RealExec::run(const std::string& program,
                                                     const std::vector<std::string>& args) {
    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec keeps the original pipe ends out of the child; the duplicates made at 1 and 2
    // do not carry the flag and stay open.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return velmo::Err(errno_text("pipe", errno));
    Fd out_r{out_pipe[0]}, out_w{out_pipe[1]};
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return velmo::Err(errno_text("pipe", errno));
    Fd err_r{err_pipe[0]}, err_w{err_pipe[1]};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Reading standard input gives the child end of file at once, so it cannot wait for typing.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
    // A child of its own process group, so a time-out kills what it started too.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (rc != 0) return velmo::Err(errno_text(program.c_str(), rc));
    // While the parent held these write ends, the pipes would never report end of file and the
    // loop below could not finish.
    out_w.reset();
    err_w.reset();

    using Clock = std::chrono::steady_clock;
    const auto deadline = time_limit_ ? Clock::now() + *time_limit_ : Clock::time_point::max();
    std::string out, err;
    bool timed_out = false;
    char buf[65536];
    // Both pipes are drained together until both close: a child blocked on a
    // full pipe we are not reading would never exit.
    while (out_r.fd >= 0 || err_r.fd >= 0) {
        pollfd fds[2] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}};
        int wait_ms = -1;
        if (time_limit_) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                timed_out = true;
                break;
            }
            wait_ms = static_cast<int>(left.count());
        }
        const int n = ::poll(fds, 2, wait_ms);
        if (n < 0) {
            // A signal only interrupted the wait; the next pass works out the remaining time
            // afresh.
            if (errno == EINTR) continue;
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return velmo::Err(errno_text("poll", errno));
        }
        Fd* fdsrc[2] = {&out_r, &err_r};
        std::string* dst[2] = {&out, &err};
        for (int i = 0; i < 2; ++i) {
            // revents also reports a hang-up, so a closed pipe is still read until read returns 0,
            // and only then dropped.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                dst[i]->append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                fdsrc[i]->reset();
            }
        }
    }
    // Must come before the wait below, which would otherwise block on a child that is still
    // running.
    if (timed_out) ::kill(-pid, SIGKILL);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return velmo::Err(errno_text("waitpid", errno));
    }
    if (timed_out) {
        return velmo::Err(program + ": did not finish within " +
                          std::to_string(time_limit_->count()) + " ms and was stopped");
    }
    // Success means a normal exit with status 0; a child ended by a signal counts as failed.
    return ExecOutput{text::valid_utf8(out), text::valid_utf8(err),
                      WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

}  // namespace velmo_desktop::driver
