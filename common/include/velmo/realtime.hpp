// Realtime marks and counters.
//
// Code that runs on an audio thread (IO procedures, processing threads, the
// frame processors they call) is tagged VELMO_REALTIME. Such code must not:
// allocate or free heap memory, take a lock other than by try-lock, do I/O,
// sleep, log, throw, or loop without bound.
//
// Threads that run realtime code mark themselves with RealtimeScope. In test
// binaries linked with the alloc counter (velmo-alloc-counter), every heap
// allocation or free made on a marked thread is counted, and code that takes
// a blocking lock reports it with note_blocking_lock(); tests read the
// counters and fail on any. In production builds marking costs one
// thread-local store and the counters stay at zero.
#pragma once

#include <cstdint>

// Empty tag: the function runs on a realtime audio thread.
#define VELMO_REALTIME

namespace velmo::rt {

// True on a thread inside a RealtimeScope.
bool on_realtime_thread() noexcept;

// Marks the current thread as realtime for the scope's lifetime; nests.
class RealtimeScope {
public:
    RealtimeScope() noexcept;
    ~RealtimeScope();
    RealtimeScope(const RealtimeScope&) = delete;
    RealtimeScope& operator=(const RealtimeScope&) = delete;

private:
    bool previous_;
};

// Lifts the mark for a stretch the rules allow to allocate (for example a
// processing switch that must build new processors on the audio thread).
class AllowAllocScope {
public:
    AllowAllocScope() noexcept;
    ~AllowAllocScope();
    AllowAllocScope(const AllowAllocScope&) = delete;
    AllowAllocScope& operator=(const AllowAllocScope&) = delete;

private:
    bool previous_;
};

struct Counts {
    std::uint64_t allocations = 0;   // operator new / malloc on marked threads
    std::uint64_t frees = 0;         // operator delete / free on marked threads
    std::uint64_t blocking_locks = 0;
};

// Process-wide totals since start or the last reset_counts().
Counts counts() noexcept;
void reset_counts() noexcept;

// Called by the alloc counter and by lock wrappers; cheap, lock-free.
void note_allocation() noexcept;
void note_free() noexcept;
void note_blocking_lock() noexcept;

}  // namespace velmo::rt
