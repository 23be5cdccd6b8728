// OutputFile: writing a file the user named without destroying what is there.
//
// Every program that writes to a path the user gave (a tool's OUT argument,
// the self-test's files) opens it through here. What happens depends on what
// the path names:
// - nothing yet: the data goes to a temporary file in the same folder, which
//   commit() renames to the path; a failed or abandoned run leaves nothing.
// - a regular file the user may write: the same, so the old file stays whole
//   until the new one is complete. The new file gets the old one's permission
//   bits (and, where allowed, its owner).
// - a regular file the user may not write: refused with the system's text
//   ("Permission denied", "Read-only file system"). The folder's permissions
//   alone would let the rename replace it.
// - a folder: refused ("is a folder").
// - anything else (a device such as /dev/null, a pipe, a terminal): opened
//   and written in place; a rename would put a regular file in its stead.
// - a symbolic link: the file it leads to is judged and written by the rules
//   above; the link itself stays. A link that leads nowhere is refused.
//
// Errors are one line naming the user's path ("out.wav: Permission denied").
// Blocking file I/O: never on an audio thread. One object per output, used by
// one thread.
#pragma once

#include <cstddef>
#include <string>

#include "velmo/result.hpp"

namespace velmo {

class OutputFile {
public:
    // Decides how `path` is written and opens the descriptor to write to.
    static Result<OutputFile, std::string> open(const std::string& path);

    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&& other) noexcept;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    // Closes the descriptor; an uncommitted temporary file is removed.
    ~OutputFile();

    // The descriptor to write to (a temporary file or the target itself).
    // It stays owned here: a library handed it must not close it.
    int fd() const { return fd_; }
    // True when the data goes to a temporary file that commit() renames.
    bool replaces() const { return !temp_.empty(); }

    // Writes all `bytes`, going on after short writes and interrupts.
    Result<void, std::string> write(const void* data, std::size_t bytes);
    // Makes the data durable and puts it in place: flushes and closes the
    // descriptor and renames a temporary file to the target. Call once.
    Result<void, std::string> commit();

private:
    OutputFile() = default;
    void discard() noexcept;
    std::string error(int err) const;

    std::string path_;    // as the user gave it, for messages
    std::string target_;  // the file written (the path, or where its link leads)
    std::string temp_;    // the temporary file, or empty when writing in place
    int fd_ = -1;
};

}  // namespace velmo
