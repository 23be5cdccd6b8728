/*
 * Formats report text and handles the output side of command-line runs. check_folder climbs to the
 * nearest existing ancestor and tests access there, while write_file goes through OutputFile's
 * open, write and commit, stopping at the first error.
 */
#include "cli_files.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "velmo/output_file.hpp"

namespace velmo_desktop::cli_files {
namespace fs = std::filesystem;

std::string format(const char* fmt, ...) {
    char buf[1024];
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    if (n < 0) return {};
    // vsnprintf returns the length the whole text would have had, so a 2000-byte result is cut to
    // the 1023 bytes that buf holds.
    return std::string(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1));
}

std::string check_folder(const fs::path& dir) {
    fs::path at = dir.empty() ? fs::path(".") : dir;
    std::error_code ec;
    while (!fs::exists(at, ec)) {
        if (ec) return dir.string() + ": " + ec.message();
        // A bare name has no parent, so the walk ends at ".": "a/b" goes to "a", then to ".".
        const fs::path up =
            at.has_parent_path() && at.parent_path() != at ? at.parent_path() : fs::path(".");
        if (up == at) break;
        at = up;
    }
    if (!fs::is_directory(at, ec))
        return dir.string() + ": " + std::make_error_code(std::errc::not_a_directory).message();
    // Making an entry in a folder takes both write and search permission on it.
    if (access(at.c_str(), W_OK | X_OK) != 0) return dir.string() + ": " + std::strerror(errno);
    return {};
}

std::string write_file(const fs::path& path, const void* data, std::size_t bytes) {
    auto out = velmo::OutputFile::open(path.string());
    if (!out) return out.error();
    if (auto r = out->write(data, bytes); !r) return r.error();
    if (auto r = out->commit(); !r) return r.error();
    return {};
}

}  // namespace velmo_desktop::cli_files
