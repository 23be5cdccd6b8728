#include "process/process.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <limits>
#include <string>

namespace process {

std::uint32_t self_id() {
    return static_cast<std::uint32_t>(::getpid());
}

bool is_alive(std::uint32_t pid) {
    // kill() reads 0 and negative ids as process groups.
    if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
        return false;
    }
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
    if (::stat(link.c_str(), &theirs) != 0) return false;
    if (::stat("/proc/self/exe", &ours) != 0) return false;
    return theirs.st_dev == ours.st_dev && theirs.st_ino == ours.st_ino;
}

}  // namespace process
