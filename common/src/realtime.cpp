/*
 * Keeps one mark per thread and three process-wide counters. The scopes set or lift the mark and
 * put back the value they found, so they nest in either order but must end in reverse order, on
 * the thread that began them. The note functions count only while the calling thread is marked.
 */
#include "velmo/realtime.hpp"

#include <atomic>

namespace velmo::rt {
namespace {

thread_local bool t_realtime = false;

// Relaxed is enough: the counters are totals read after the threads that
// write them have been joined or stopped (which orders the writes).
std::atomic<std::uint64_t> g_allocations{0};
std::atomic<std::uint64_t> g_frees{0};
std::atomic<std::uint64_t> g_blocking_locks{0};

}  // namespace

bool on_realtime_thread() noexcept { return t_realtime; }

RealtimeScope::RealtimeScope() noexcept : previous_(t_realtime) { t_realtime = true; }
RealtimeScope::~RealtimeScope() { t_realtime = previous_; }

AllowAllocScope::AllowAllocScope() noexcept : previous_(t_realtime) { t_realtime = false; }
AllowAllocScope::~AllowAllocScope() { t_realtime = previous_; }

Counts counts() noexcept {
    // Three separate loads, not one snapshot: an event counted between them can show in one field
    // and not in another.
    return Counts{g_allocations.load(std::memory_order_relaxed),
                  g_frees.load(std::memory_order_relaxed),
                  g_blocking_locks.load(std::memory_order_relaxed)};
}

void reset_counts() noexcept {
    g_allocations.store(0, std::memory_order_relaxed);
    g_frees.store(0, std::memory_order_relaxed);
    g_blocking_locks.store(0, std::memory_order_relaxed);
}

void note_allocation() noexcept {
    if (t_realtime) g_allocations.fetch_add(1, std::memory_order_relaxed);
}
void note_free() noexcept {
    if (t_realtime) g_frees.fetch_add(1, std::memory_order_relaxed);
}
void note_blocking_lock() noexcept {
    if (t_realtime) g_blocking_locks.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace velmo::rt
