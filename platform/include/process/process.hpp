// Processes: questions about other processes (whether a process id that a
// file recorded still belongs to a running copy of this program), and child
// processes started in the background.
//
// The questions are plain calls without state; any thread; each reads the
// process table once (no allocation beyond a path, never blocks on another
// process).
//
// `Child` owns one started child: whoever holds it probes and reaps it.
// Dropping a `Child` leaves the process running (it is then reaped by
// nobody until this process ends). Only `wait` blocks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "velmo/result.hpp"

namespace process {

// This process's id.
std::uint32_t self_id();

// This process's parent's id (changes when the parent ends).
std::uint32_t parent_id();

// A process with this id exists (a zero signal reaches it or is refused
// for want of rights). 0 and ids beyond the system's range are never alive.
bool is_alive(std::uint32_t pid);

// The process runs the same executable file as this one. False when it does
// not exist or its executable cannot be examined: a recycled id then never
// passes for a copy of this program.
bool runs_this_program(std::uint32_t pid);

// The path of this program's executable; none when it cannot be read.
std::optional<std::filesystem::path> own_executable();

class Child {
public:
    enum class State : std::uint8_t { Running, Exited, Failed };

    // Starts `program` with `args` (element 0 of the child's argument list
    // is the program path) and its standard input, output and error
    // connected to nothing. The child gets default signal handling, an
    // empty signal mask and a process group of its own, so signals meant
    // for this program's group (a terminal's hang-up or interrupt) do not
    // end it. The error is the system's text.
    static velmo::Result<Child, std::string> spawn(const std::filesystem::path& program,
                                                   const std::vector<std::string>& args);

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() = default;

    std::uint32_t id() const { return pid_; }
    // Non-blocking: collects the exit when it happened. Once collected,
    // answers Exited without asking the system again.
    State try_wait();
    // Blocks until the child has ended; false when the wait failed.
    bool wait();
    // Sends SIGKILL unless the exit was already collected.
    void kill();
    bool exited() const { return collected_; }
    // The exit code, or 128 + the signal that ended it; none before the
    // exit was collected.
    std::optional<int> exit_code() const;

private:
    explicit Child(std::uint32_t pid) : pid_(pid) {}
    void collect(int status);
    std::uint32_t pid_ = 0;
    bool collected_ = false;
    int status_ = 0;
};

}  // namespace process
