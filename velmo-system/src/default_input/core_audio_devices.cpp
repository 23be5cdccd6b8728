// DeviceApi on the hardware layer.
#include <thread>

#include "hal/hal.hpp"
#include "velmo_system/default_input.hpp"
#include "velmo_system/macos.hpp"
#include "velmo_system/mic_devices.hpp"

namespace velmo_system::macos_mic {

namespace {

constexpr std::string_view kSetDefaultInputWhat = "set default input";
// engage recognises this failure by how its text starts (kDidNotChangePrefix) and treats it
// differently from a refused write, so the two strings must change together.
constexpr std::string_view kDidNotChangeText = "the default input did not change";

// The steady clock does not jump when the wall clock is set, so the limit in set_default_input
// measures elapsed time only.
CoreAudioDevices::Pacing steady_pacing() {
    return {[] {
                return std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now().time_since_epoch());
            },
            [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }};
}

// The is_ours test keeps fallback_input from offering one of our own devices as the microphone to
// switch back to.
bool usable_input(hal::ObjectId device) {
    return is_input_capable(device) && is_alive(device) && !is_ours(device);
}

}  // namespace

CoreAudioDevices::CoreAudioDevices() : pacing_(steady_pacing()) {}
CoreAudioDevices::CoreAudioDevices(Pacing pacing) : pacing_(std::move(pacing)) {}

std::optional<std::string> CoreAudioDevices::default_input() {
    const auto device = default_device(hal::kDefaultInputDevice);
    if (!device) return std::nullopt;
    auto text = macos::get_string(*device, hal::kDeviceUid, "device uid");
    // An unreadable or empty UID gives the same answer as having no default at all, so engage then
    // saves no previous input and a later hand-back uses the fallback.
    if (!text || text->empty()) return std::nullopt;
    return std::move(*text);
}

bool CoreAudioDevices::input_present(const std::string& uid) {
    const auto device = device_for_uid(uid);
    return device && usable_input(*device);
}

std::optional<std::string> CoreAudioDevices::fallback_input() {
    std::optional<hal::ObjectId> first;
    std::optional<hal::ObjectId> built_in;
    for (const hal::ObjectId device : all_devices()) {
        if (!usable_input(device)) continue;
        // Remembers the first usable device but keeps looking, because a built-in one wins
        // wherever it stands: with USB, built-in, Bluetooth in that order, USB is noted first and
        // built-in is returned.
        if (!first) first = device;
        if (transport(device) == hal::kTransportBuiltIn) {
            built_in = device;
            break;
        }
    }
    const auto chosen = built_in ? built_in : first;
    if (!chosen) return std::nullopt;
    // An empty string means a device was found but its UID could not be read, unlike nullopt,
    // which means no usable input exists; hand_back reports the two differently.
    return uid(*chosen).value_or(std::string());
}

velmo::Result<void, std::string> CoreAudioDevices::set_default_input(const std::string& uid) {
    const auto device = device_for_uid(uid);
    if (!device) return velmo::Err("no device " + uid);
    if (!is_input_capable(*device)) return velmo::Err(uid + " is not an input");
    const hal::ObjectId id = *device;
    const hal::PropertyAddress address{hal::kDefaultInputDevice, hal::kScopeGlobal,
                                       hal::kElementMain};
    // Success here only says the write was accepted; the loop below decides whether the default
    // really moved.
    auto written = macos::check(
        kSetDefaultInputWhat,
        hal::set_property_data(hal::kSystemObject, address, 0, nullptr, sizeof id, &id));
    if (!written) return velmo::Err(written.error().to_string());
    // The system applies the change on its own time; wait until it shows.
    const auto start = pacing_.now();
    for (;;) {
        if (pacing_.now() - start >= kPollLimit) return velmo::Err(std::string(kDidNotChangeText));
        if (default_device(hal::kDefaultInputDevice) == id) return {};
        pacing_.sleep(kPollInterval);
    }
}

}  // namespace velmo_system::macos_mic
