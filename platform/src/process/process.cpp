/*
 * Answers questions about processes by id and starts child programs whose end is collected once. A
 * Child begins as running; try_wait() or wait() reaps it with waitpid and stores the raw status,
 * and from then on the id is left alone and exit_code() can decode the status. SpawnSetup carries
 * the launch settings from prepare() to spawn() and frees them afterwards.
 */
#include "process/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

extern char** environ;

namespace process {

std::uint32_t self_id() {
    return static_cast<std::uint32_t>(::getpid());
}

std::uint32_t parent_id() {
    return static_cast<std::uint32_t>(::getppid());
}

bool is_alive(std::uint32_t pid) {
    // kill() reads 0 and negative ids as process groups.
    if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
        return false;
    }
    // Signal 0 delivers nothing and just checks the target. EPERM still means the process exists,
    // under another user. A zombie counts as alive until it is reaped.
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    return errno == EPERM;
}

bool runs_this_program(std::uint32_t pid) {
    if (!is_alive(pid)) return false;
    // Compared as files, not as paths: a path may be spelled two ways, and a
    // replaced executable shows as "(deleted)" in the link text.
    struct stat theirs {};
    struct stat ours {};
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    // A failed lookup counts as no, for instance when the process ends in between or its link may
    // not be read.
    if (::stat(link.c_str(), &theirs) != 0) return false;
    if (::stat("/proc/self/exe", &ours) != 0) return false;
    return theirs.st_dev == ours.st_dev && theirs.st_ino == ours.st_ino;
}

std::optional<std::filesystem::path> own_executable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty()) return std::nullopt;
    return path;
}

// ---- Child ---------------------------------------------------------------------

namespace {

// Frees the spawn attributes and file actions on every path out.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};
    bool actions_ready = false;
    bool attr_ready = false;
    ~SpawnSetup() {
        if (actions_ready) posix_spawn_file_actions_destroy(&actions);
        if (attr_ready) posix_spawnattr_destroy(&attr);
    }
};

// Returns 0 or an error number. Each ready flag is set right after its init succeeds, so an early
// return destroys exactly what was initialised.
int prepare(SpawnSetup& s) {
    if (int e = posix_spawn_file_actions_init(&s.actions)) return e;
    s.actions_ready = true;
    // The child gets /dev/null as its standard streams and does not share the parent's terminal or
    // pipes there.
    for (int fd : {0, 1, 2}) {
        const int flags = fd == 0 ? O_RDONLY : O_WRONLY;
        if (int e = posix_spawn_file_actions_addopen(&s.actions, fd, "/dev/null", flags, 0)) {
            return e;
        }
    }
    if (int e = posix_spawnattr_init(&s.attr)) return e;
    s.attr_ready = true;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    // Blocked and ignored signals survive exec, so both are put back to defaults. Group 0 gives
    // the child a process group of its own, which keeps a terminal's Ctrl-C for the parent's group
    // from reaching it.
    if (int e = posix_spawnattr_setsigmask(&s.attr, &none)) return e;
    if (int e = posix_spawnattr_setsigdefault(&s.attr, &all)) return e;
    if (int e = posix_spawnattr_setpgroup(&s.attr, 0)) return e;
    const short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP;
    return posix_spawnattr_setflags(&s.attr, flags);
}

}  // namespace

// args[0] becomes the child's argv[0]; the program path is not added. The path is used as given,
// with no search through PATH.
velmo::Result<Child, std::string> Child::spawn(const std::filesystem::path& program,
                                               const std::vector<std::string>& args) {
    SpawnSetup setup;
    if (int e = prepare(setup)) return velmo::Err(std::string(std::strerror(e)));
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int e = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(),
                              environ);
    if (e != 0) return velmo::Err(program.string() + ": " + std::strerror(e));
    return Child(static_cast<std::uint32_t>(pid));
}

// The source ends up collected with id 0: its waits return at once, kill() does nothing and
// exit_code() is empty.
Child::Child(Child&& other) noexcept
    : pid_(other.pid_), collected_(other.collected_), status_(other.status_) {
    other.pid_ = 0;
    other.collected_ = true;
}

Child& Child::operator=(Child&& other) noexcept {
    pid_ = other.pid_;
    collected_ = other.collected_;
    status_ = other.status_;
    other.pid_ = 0;
    other.collected_ = true;
    return *this;
}

void Child::collect(int status) {
    collected_ = true;
    status_ = status;
}

// Does not block. Failed leaves the child uncollected, so a later call asks the kernel again.
Child::State Child::try_wait() {
    if (collected_) return State::Exited;
    int status = 0;
    const pid_t r = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
    if (r == 0) return State::Running;
    if (r < 0) return State::Failed;
    collect(status);
    return State::Exited;
}

// A signal handler may interrupt the blocking wait, which is then simply repeated; other errors
// give false.
bool Child::wait() {
    if (collected_) return true;
    int status = 0;
    pid_t r = -1;
    do {
        r = ::waitpid(static_cast<pid_t>(pid_), &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return false;
    collect(status);
    return true;
}

void Child::kill() {
    // A collected id may already belong to another process.
    if (!collected_ && pid_ != 0) ::kill(static_cast<pid_t>(pid_), SIGKILL);
}

// A normal exit with 3 gives 3; death by SIGKILL, signal 9, gives 128 + 9 = 137, as shells report
// it.
std::optional<int> Child::exit_code() const {
    if (!collected_ || pid_ == 0) return std::nullopt;
    if (WIFEXITED(status_)) return WEXITSTATUS(status_);
    if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
    return std::nullopt;
}

}  // namespace process
