// Questions about other processes, for telling whether a process id that a
// file recorded still belongs to a running copy of this program.
//
// Plain calls without state; any thread; each reads the process table once
// (no allocation beyond a path, never blocks on another process).
#pragma once

#include <cstdint>

namespace process {

// This process's id.
std::uint32_t self_id();

// A process with this id exists (a zero signal reaches it or is refused
// for want of rights). 0 and ids beyond the system's range are never alive.
bool is_alive(std::uint32_t pid);

// The process runs the same executable file as this one. False when it does
// not exist or its executable cannot be examined: a recycled id then never
// passes for a copy of this program.
bool runs_this_program(std::uint32_t pid);

}  // namespace process
