/*
 * Keeps a small block of state in POSIX shared memory, so that processes opening the same world id
 * see one pair of default devices, one driver state and one list of absent devices. open() creates
 * or joins the block; the first process in sets up the mutex, and the others wait until it is
 * ready. Reads and writes copy data under that mutex. Each write_ call also bumps a generation
 * counter, which a process can poll without the mutex to learn whether it has to read() again. A
 * new block is all zero, so publish_if_new() lets the first process fill it and later ones take
 * over what is there.
 */
#include "hal/shared_world.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

namespace hal::sim {

namespace {
// Change this together with Block: a process whose marker differs never sees the value it waits
// for, so open() returns null instead of reading fields at the wrong offsets.
constexpr std::uint32_t kReady = 0x564C4D32;  // layout version marker
constexpr std::size_t kUidRoom = 256;
constexpr std::size_t kAbsentRoom = 32;  // more gone devices than this: the oldest are forgotten

// An id of "a/b" gives "/velmo-sim-a_b", so ids that differ only in replaced characters share one
// block.
std::string shm_name(const std::string& id) {
    std::string name = "/velmo-sim-";
    // Keep the name a single path component whatever the id holds.
    for (char c : id) name += (std::isalnum(static_cast<unsigned char>(c)) || c == '-') ? c : '_';
    return name;
}

// Cuts at 255 bytes so that the terminator fits. Bytes after it keep their old contents, which is
// why read() stops at the first null.
void copy_uid(char (&dst)[kUidRoom], const std::string& src) {
    std::size_t n = std::min(src.size(), kUidRoom - 1);
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}
}  // namespace

struct SharedWorld::Block {
    std::atomic<std::uint32_t> state;  // 0 new, 1 being set up, kReady
    pthread_mutex_t mutex;
    std::atomic<std::uint64_t> generation;
    std::uint32_t initialized;
    char default_input[kUidRoom];
    char default_output[kUidRoom];
    std::uint32_t driver_installed;
    std::uint32_t driver_loaded;
    char driver_version[kUidRoom];
    std::uint32_t absent_count;
    char absent[kAbsentRoom][kUidRoom];
};

std::unique_ptr<SharedWorld> SharedWorld::open(const std::string& id) {
    const std::string name = shm_name(id);
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0) return nullptr;
    struct stat st {};
    // Grow only a block that is too small: a new one has size 0, while one in use by another
    // process keeps its contents.
    if (fstat(fd, &st) != 0 || (static_cast<std::size_t>(st.st_size) < sizeof(Block) &&
                                ftruncate(fd, sizeof(Block)) != 0)) {
        close(fd);
        return nullptr;
    }
    void* mem = mmap(nullptr, sizeof(Block), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mem == MAP_FAILED) {
        close(fd);
        return nullptr;
    }
    // A fresh mapping is zero-filled, so `state` starts at 0; the first
    // process to move it to 1 sets the mutex up, the others wait for kReady.
    auto* block = static_cast<Block*>(mem);
    std::uint32_t expected = 0;
    if (block->state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
        pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
        pthread_mutex_init(&block->mutex, &attr);
        pthread_mutexattr_destroy(&attr);
        // Release pairs with the acquire load below, so whoever sees kReady also sees a finished
        // mutex.
        block->state.store(kReady, std::memory_order_release);
    } else {
        for (int i = 0; block->state.load(std::memory_order_acquire) != kReady; ++i) {
            if (i > 2000) {  // a creator that died half-way: give up on sharing
                munmap(mem, sizeof(Block));
                close(fd);
                return nullptr;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return std::unique_ptr<SharedWorld>(new SharedWorld(block, fd));
}

// Drops this process's view only. The mutex and the name stay, since other processes may still use
// them.
SharedWorld::~SharedWorld() {
    munmap(block_, sizeof(Block));
    close(fd_);
}

void SharedWorld::unlink(const std::string& id) {
    shm_unlink(shm_name(id).c_str());
}

void SharedWorld::lock() {
    // The previous holder died: its writes are whole strings or nothing
    // useful, so mark the state consistent and go on.
    if (pthread_mutex_lock(&block_->mutex) == EOWNERDEAD) pthread_mutex_consistent(&block_->mutex);
}

void SharedWorld::unlock() {
    pthread_mutex_unlock(&block_->mutex);
}

std::uint64_t SharedWorld::generation() const noexcept {
    return block_->generation.load(std::memory_order_acquire);
}

// Copies under the lock, so the fields and the generation belong to the same moment.
SharedWorld::Snapshot SharedWorld::read() {
    lock();
    Snapshot s;
    s.default_input.assign(block_->default_input, strnlen(block_->default_input, kUidRoom));
    s.default_output.assign(block_->default_output, strnlen(block_->default_output, kUidRoom));
    s.driver.installed = block_->driver_installed != 0;
    s.driver.loaded = block_->driver_loaded != 0;
    s.driver.version.assign(block_->driver_version, strnlen(block_->driver_version, kUidRoom));
    // The count comes from shared memory, so it is limited to the size of the array.
    for (std::uint32_t i = 0; i < std::min<std::uint32_t>(block_->absent_count, kAbsentRoom); ++i)
        s.absent.emplace_back(block_->absent[i], strnlen(block_->absent[i], kUidRoom));
    s.generation = block_->generation.load(std::memory_order_relaxed);
    s.initialized = block_->initialized != 0;
    unlock();
    return s;
}

std::uint64_t SharedWorld::write_driver(const Driver& driver) {
    lock();
    block_->driver_installed = driver.installed ? 1 : 0;
    block_->driver_loaded = driver.loaded ? 1 : 0;
    copy_uid(block_->driver_version, driver.version);
    std::uint64_t g = block_->generation.fetch_add(1, std::memory_order_acq_rel) + 1;
    unlock();
    return g;
}

// Drops `uid` from the list, closes the gap and appends it again if the device is gone, so it is
// listed once, newest last. With A, B, C, marking B gone gives A, C, B; marking it present gives
// A, C.
std::uint64_t SharedWorld::write_presence(const std::string& uid, bool present) {
    lock();
    std::uint32_t n = std::min<std::uint32_t>(block_->absent_count, kAbsentRoom);
    std::uint32_t keep = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (uid == block_->absent[i]) continue;
        if (keep != i) std::memcpy(block_->absent[keep], block_->absent[i], kUidRoom);
        ++keep;
    }
    if (!present) {
        // The list is full: shift out the oldest entry to free the last slot.
        if (keep == kAbsentRoom) {
            std::memmove(block_->absent[0], block_->absent[1], kUidRoom * (kAbsentRoom - 1));
            --keep;
        }
        copy_uid(block_->absent[keep++], uid);
    }
    block_->absent_count = keep;
    std::uint64_t g = block_->generation.fetch_add(1, std::memory_order_acq_rel) + 1;
    unlock();
    return g;
}

// The first caller's values win. read() takes the lock anew, so the result may already hold a
// later write of another process.
SharedWorld::Snapshot SharedWorld::publish_if_new(const std::string& input,
                                                  const std::string& output, const Driver& driver) {
    lock();
    if (!block_->initialized) {
        copy_uid(block_->default_input, input);
        copy_uid(block_->default_output, output);
        block_->driver_installed = driver.installed ? 1 : 0;
        block_->driver_loaded = driver.loaded ? 1 : 0;
        copy_uid(block_->driver_version, driver.version);
        block_->absent_count = 0;
        block_->initialized = 1;
        block_->generation.fetch_add(1, std::memory_order_release);
    }
    unlock();
    return read();
}

std::uint64_t SharedWorld::write_default(bool input, const std::string& uid) {
    lock();
    copy_uid(input ? block_->default_input : block_->default_output, uid);
    // A default written before anybody published counts as the publication, so publish_if_new()
    // leaves it alone.
    block_->initialized = 1;
    std::uint64_t g = block_->generation.fetch_add(1, std::memory_order_acq_rel) + 1;
    unlock();
    return g;
}

}  // namespace hal::sim
