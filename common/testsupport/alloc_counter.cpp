// Replaces the global operator new/delete in test binaries so that heap use
// on threads marked realtime is counted (velmo/realtime.hpp). malloc stays
// the allocator; sanitizers still see every block.
#include <cstdlib>
#include <new>

#include "velmo/realtime.hpp"

namespace {

void* counted_alloc(std::size_t size) {
    // Noted before malloc runs, so a request that then fails is counted too.
    velmo::rt::note_allocation();
    // malloc(0) may return null, which operator new would report as out of memory.
    if (size == 0) size = 1;
    return std::malloc(size);
}

void* counted_alloc_aligned(std::size_t size, std::align_val_t align) {
    velmo::rt::note_allocation();
    const auto a = static_cast<std::size_t>(align);
    // Rounds up to a multiple of the alignment, as aligned_alloc expects: 20 bytes at alignment 16
    // become (20 + 15) / 16 * 16 = 32. Zero stays 0 and is replaced by one full alignment unit
    // below.
    size = (size + a - 1) / a * a;
    return std::aligned_alloc(a, size == 0 ? a : size);
}

void counted_free(void* p) noexcept {
    // Deleting null is legal and releases nothing, so it must not raise the free count.
    if (p == nullptr) return;
    velmo::rt::note_free();
    // free accepts blocks from both malloc and aligned_alloc, so every delete form can share this
    // function.
    std::free(p);
}

}  // namespace

void* operator new(std::size_t size) {
    if (void* p = counted_alloc(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* p = counted_alloc(size)) return p;
    throw std::bad_alloc();
}
// The nothrow forms hand a null result to the caller instead of throwing.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void* operator new(std::size_t size, std::align_val_t a) {
    if (void* p = counted_alloc_aligned(size, a)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t a) {
    if (void* p = counted_alloc_aligned(size, a)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
// The size goes unused because free needs only the pointer.
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
