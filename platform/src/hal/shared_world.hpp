// System-wide state that every process of one simulated world sees: the
// default input and output devices (by UID), the driver's state and which
// devices have gone. A small file-backed shared
// memory block guarded by a process-shared robust mutex, so a process that
// dies holding it does not wedge the others.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace hal::sim {

class SharedWorld {
public:
    struct Driver {
        bool installed = false;
        bool loaded = false;
        std::string version;
    };
    struct Snapshot {
        std::string default_input;
        std::string default_output;
        Driver driver;
        std::vector<std::string> absent;  // UIDs of devices that have gone
        std::uint64_t generation = 0;
        bool initialized = false;
    };

    // Opens (creating when needed) the block of world `id`; null on failure.
    static std::unique_ptr<SharedWorld> open(const std::string& id);
    ~SharedWorld();
    SharedWorld(const SharedWorld&) = delete;
    SharedWorld& operator=(const SharedWorld&) = delete;

    // Cheap check for changes made by any process.
    std::uint64_t generation() const noexcept;
    Snapshot read();
    // Publishes the defaults and the driver when nobody has yet; returns the
    // state after.
    Snapshot publish_if_new(const std::string& input, const std::string& output,
                            const Driver& driver);
    // Writes one default and returns the new generation.
    std::uint64_t write_default(bool input, const std::string& uid);
    std::uint64_t write_driver(const Driver& driver);
    // Marks a device present (it came back) or gone; returns the new generation.
    std::uint64_t write_presence(const std::string& uid, bool present);
    // Removes the name (the mapping stays valid until closed).
    static void unlink(const std::string& id);

private:
    struct Block;
    SharedWorld(Block* block, int fd) : block_(block), fd_(fd) {}
    void lock();
    void unlock();
    Block* block_;
    int fd_;
};

}  // namespace hal::sim
