// The audio hardware layer: audio objects and their properties, property
// listeners, IO procedures, process taps and private aggregate devices.
//
// On this machine the layer is served by a simulated world (hal/sim.hpp):
// devices, players (other processes that make sound), the virtual
// microphone driver and clocks that drive IO procedures. Without a script,
// the first call builds the default world (built-in speakers and microphone
// at 48 kHz, one player looping the bundled demo clip) or loads the
// scenario named by VELMO_SIM_SCENARIO.
//
// Every call returns a Status (0 = success, else an error code, see
// hal/types.hpp). Property data travels as raw bytes, sized by the caller:
//
//   hal::PropertyAddress addr{hal::kDefaultOutputDevice, hal::kScopeGlobal, hal::kElementMain};
//   hal::ObjectId dev = 0;
//   std::uint32_t size = sizeof dev;
//   hal::Status st = hal::get_property_data(hal::kSystemObject, addr, 0, nullptr, &size, &dev);
//
//   hal::cf::StringRef uid = nullptr;            // string properties give +1
//   size = sizeof uid;
//   st = hal::get_property_data(dev, {hal::kDeviceUid}, 0, nullptr, &size, &uid);
//   hal::cf::release(uid);
//
//   hal::IoProcId id = nullptr;
//   st = hal::device_create_io_proc_id(dev, &my_proc, &my_state, &id);
//   st = hal::device_start(dev, id);             // my_proc now runs on the IO thread
//   st = hal::device_stop(dev, id);              // returns once no call is running
//   st = hal::device_destroy_io_proc_id(dev, id);
//
//   hal::ListenerBlock block([](std::uint32_t, const hal::PropertyAddress*) { notify(); });
//   auto queue = dispatch::Queue::create("com.durnix.velmo.route");
//   st = hal::add_property_listener(hal::kSystemObject, {hal::kDefaultOutputDevice}, queue, block);
//   st = hal::remove_property_listener(hal::kSystemObject, {hal::kDefaultOutputDevice}, queue,
//   block);
//
// Threads: every function here may be called from any thread except an IO
// procedure (they take the layer's lock and may allocate). IO procedures run
// on the IO thread of their device's clock, marked realtime
// (velmo::rt::RealtimeScope), one call at a time per device; in manual
// clock mode they run on the thread that steps the clock. Listener blocks
// run on the queue given when they were added.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/dispatch.hpp"
#include "hal/cf.hpp"
#include "hal/types.hpp"

namespace hal {

// ---- Properties -------------------------------------------------------------
// A qualifier (size + pointer) is passed only where a selector needs one
// ('uidd': a cf::StringRef; 'id2p': an i32 pid). `io_data_size` gives the
// room at `out_data` and returns the bytes written; too small a room gives
// kBadPropertySize. Unknown objects give kBadObject, unknown properties
// kUnknownProperty.
bool has_property(ObjectId object, const PropertyAddress& address);
Status is_property_settable(ObjectId object, const PropertyAddress& address, bool* out_settable);
Status get_property_data_size(ObjectId object, const PropertyAddress& address,
                              std::uint32_t qualifier_size, const void* qualifier,
                              std::uint32_t* out_data_size);
Status get_property_data(ObjectId object, const PropertyAddress& address,
                         std::uint32_t qualifier_size, const void* qualifier,
                         std::uint32_t* io_data_size, void* out_data);
Status set_property_data(ObjectId object, const PropertyAddress& address,
                         std::uint32_t qualifier_size, const void* qualifier,
                         std::uint32_t data_size, const void* data);

// ---- Listeners --------------------------------------------------------------
// A shared callable: copies are the same block, and removal matches the
// block by identity (like a retained block). Arguments: the number of
// changed addresses and the addresses.
class ListenerBlock {
public:
    using Fn = std::function<void(std::uint32_t, const PropertyAddress*)>;
    ListenerBlock() = default;
    explicit ListenerBlock(Fn fn) : fn_(std::make_shared<Fn>(std::move(fn))) {}
    void operator()(std::uint32_t n, const PropertyAddress* addresses) const {
        if (fn_ && *fn_) (*fn_)(n, addresses);
    }
    explicit operator bool() const noexcept { return fn_ != nullptr; }
    long use_count() const noexcept { return fn_.use_count(); }
    friend bool operator==(const ListenerBlock& a, const ListenerBlock& b) noexcept {
        return a.fn_ == b.fn_;
    }

private:
    std::shared_ptr<Fn> fn_;
};

// The block runs on `queue` (a null queue: on an internal queue of the
// layer) each time a property at `address` of `object` changes. A wildcard
// scope is not supported: the address must match exactly. After
// `remove_property_listener` returns, the block is never called again (a
// call already running on another thread is waited for). Removing an
// unknown listener gives kIllegalOperation.
Status add_property_listener(ObjectId object, const PropertyAddress& address,
                             const dispatch::Queue& queue, const ListenerBlock& block);
Status remove_property_listener(ObjectId object, const PropertyAddress& address,
                                const dispatch::Queue& queue, const ListenerBlock& block);

// ---- IO procedures ----------------------------------------------------------
// Called once per IO cycle of the device with its input (what the device
// captured; for an aggregate device: the sub-devices' input streams, then
// one stream per tap) and its output buffers (zeroed; what the procedure
// writes plays on the device). Buffers hold interleaved f32. The return
// value is ignored. Runs on a realtime thread: no allocation, no locks
// beyond try-lock, no blocking.
using IoProc = Status (*)(ObjectId device, const TimeStamp* now, const BufferList* input,
                          const TimeStamp* input_time, BufferList* output,
                          const TimeStamp* output_time, void* client_data);
struct IoProcRecord;
using IoProcId = IoProcRecord*;

Status device_create_io_proc_id(ObjectId device, IoProc proc, void* client_data, IoProcId* out_id);
// Stops the procedure first if it still runs.
Status device_destroy_io_proc_id(ObjectId device, IoProcId id);
Status device_start(ObjectId device, IoProcId id);
// Synchronous: when it returns, no call of the procedure is running and
// none begins afterwards. May be called from the procedure itself.
Status device_stop(ObjectId device, IoProcId id);

// ---- Process taps -----------------------------------------------------------
enum class TapMuteBehavior : std::int32_t {
    Unmuted = 0,          // the tapped processes still play
    Muted = 1,            // kept from the hardware while the tap exists
    MutedWhenTapped = 2,  // kept from the hardware while someone reads the tap
};

// What a process tap captures. A global tap takes every process's output
// except `processes`; a non-global one takes only `processes`.
struct TapDescription {
    // A stereo mix of every process but `excluded` (process objects).
    static TapDescription stereo_global_tap_excluding(std::vector<ObjectId> excluded);
    // A stereo mix of only `included`.
    static TapDescription stereo_mixdown_of(std::vector<ObjectId> included);

    std::string name;
    bool is_private = false;
    bool is_global = true;
    bool is_mono = false;
    TapMuteBehavior mute_behavior = TapMuteBehavior::Unmuted;
    std::vector<ObjectId> processes;
    std::uint8_t uuid[16] = {};  // random, set by the factories

    // The standard 36-character form, upper-case hexadecimal digits.
    std::string uuid_string() const;
};

Status create_process_tap(const TapDescription& description, ObjectId* out_tap);
Status destroy_process_tap(ObjectId tap);

// ---- Aggregate devices ------------------------------------------------------
// Keys of the description dictionary and of its sub-device and tap entries.
inline constexpr const char* kAggregateNameKey = "name";
inline constexpr const char* kAggregateUidKey = "uid";
inline constexpr const char* kAggregateMainSubDeviceKey = "master";
inline constexpr const char* kAggregateIsPrivateKey = "private";
inline constexpr const char* kAggregateIsStackedKey = "stacked";
inline constexpr const char* kAggregateTapAutoStartKey = "tapautostart";
inline constexpr const char* kAggregateSubDeviceListKey = "subdevices";
inline constexpr const char* kAggregateTapListKey = "taps";
inline constexpr const char* kSubDeviceUidKey = "uid";
inline constexpr const char* kSubTapUidKey = "uid";
inline constexpr const char* kSubTapDriftCompensationKey = "drift";

// An aggregate device runs on the clock of its main sub-device (which must
// be one of its sub-devices), at that device's rate and buffer size; its
// output goes to the main sub-device. Input buffers: the input streams of
// the sub-devices in order, then one stream per tap. Invalid descriptions
// (missing name or UID, UID in use, main device not among the sub-devices,
// no sub-device, a main device without output) give kIllegalOperation, an
// unknown or dead sub-device kBadDevice, an unknown tap kBadObject.
Status create_aggregate_device(const cf::Dictionary* description, ObjectId* out_device);
Status destroy_aggregate_device(ObjectId device);

// ---- Clock ------------------------------------------------------------------
// Host ticks (ns) now: the monotonic clock, or the simulated clock while the
// world runs in manual mode.
std::uint64_t host_time_now();

}  // namespace hal
