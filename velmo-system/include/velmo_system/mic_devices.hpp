// The audio device directory of the microphone side: looking devices up by
// UID, by name and by role, telling the application's own virtual devices
// from real ones, and turning the user's microphone choice into an input
// device.
//
//   auto input = macos_mic::resolve_input(settings.mic_input);  // none = system default
//   if (!input) return velmo::Err(Error::message(input.error()));
//   if (input->note) status.note = *input->note;
//   auto rate = macos_mic::input_rate(input->device);            // 0 Hz is an error
//
// Apart from `resolve_input` and `input_rate` nothing here fails: a
// property that cannot be read gives the neutral answer each function
// states (the hardware status is dropped).
//
// Threads and cost: stateless; any thread except an IO procedure (every
// call goes through the hardware layer, which locks and allocates).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hal/types.hpp"
#include "velmo/result.hpp"

namespace velmo_system::macos_mic {

// The virtual-microphone driver's devices: the microphone call
// applications pick, and the loopback the microphone service plays into.
inline constexpr std::string_view kMicUid = "ca.durnix.velmo.mic";
inline constexpr std::string_view kLoopbackUid = "ca.durnix.velmo.loopback";
inline constexpr std::string_view kMicName = "velmo Microphone";
// Devices the application makes itself (the filter's private aggregate).
inline constexpr std::string_view kOwnUidPrefix = "com.durnix.velmo.";

// The device with this UID; none when the lookup fails or finds nothing.
std::optional<hal::ObjectId> device_for_uid(std::string_view uid);
// Nominal rate rounded to whole Hz (halves away from zero), clamped to
// 0..4294967295; 0 when unreadable or not a number.
std::uint32_t nominal_rate(hal::ObjectId device);
// The nominal rate, or "could not read the microphone's sample rate" when
// it is 0: callers divide by it.
velmo::Result<std::uint32_t, std::string> input_rate(hal::ObjectId device);
// False when unreadable.
bool is_alive(hal::ObjectId device);
// hal::kDefaultInputDevice or hal::kDefaultOutputDevice; none when
// unreadable or 0.
std::optional<hal::ObjectId> default_device(hal::Selector selector);
// Every device, in the hardware's order; empty when unreadable.
std::vector<hal::ObjectId> all_devices();
// The name; else the UID; else the empty text.
std::string name(hal::ObjectId device);
// The UID; none when unreadable.
std::optional<std::string> uid(hal::ObjectId device);
// At least one input stream.
bool is_input_capable(hal::ObjectId device);
// Transport type ('bltn', 'usb ', ...); none when unreadable.
std::optional<std::uint32_t> transport(hal::ObjectId device);
// One of the application's own devices (see is_our_uid); false when the
// UID is unreadable.
bool is_ours(hal::ObjectId device);
bool is_our_uid(std::string_view uid);

// One input-capable device as the input picker and the session see it.
struct InputInfo {
    hal::ObjectId id = 0;
    std::string uid;   // empty when unreadable
    std::string name;  // as name()
    bool alive = false;
    std::uint32_t rate_hz = 0;  // 0 when unreadable
    std::optional<std::uint32_t> transport;
    bool ours = false;
};
// Every input-capable device, the application's own included (flagged),
// in the hardware's order.
std::vector<InputInfo> input_devices();

struct ResolvedInput {
    hal::ObjectId device = 0;
    std::optional<std::string> note;  // why another device than the default was taken
};

// The user's choice (a UID or a device name; none = the system default) as
// a real input device, or the text saying why there is none.
velmo::Result<ResolvedInput, std::string> resolve_input(const std::optional<std::string>& choice);

}  // namespace velmo_system::macos_mic
