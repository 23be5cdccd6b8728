/*
 * Describes audio input devices through hal property reads and settles which one to record from.
 * resolve_input is the entry for that: a given choice is matched by UID and then by name, while no
 * choice means the system default or, failing that, a pick from all_devices. Both paths refuse the
 * program's own devices, which is_our_uid recognises, because listening to them would feed back.
 * Failed reads become empty, zero or false results; only resolve_input and input_rate return error
 * text. Nothing is cached here, so each call reads the properties again.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "hal/cf.hpp"
#include "hal/hal.hpp"
#include "velmo_system/macos.hpp"
#include "velmo_system/mic_devices.hpp"

namespace velmo_system::macos_mic {

namespace {

constexpr std::string_view kFeedbackText =
    "velmo Microphone cannot clean itself (that would feed back); pick your real microphone";
constexpr std::string_view kOwnDeviceText =
    "velmo Microphone cannot clean itself; pick your real microphone";
constexpr std::string_view kNoMicrophoneText = "there is no microphone";
constexpr std::string_view kNoRateText = "could not read the microphone's sample rate";

std::string not_connected_text(std::string_view choice) {
    std::string text = "the microphone \"";
    text.append(choice).append("\" is not connected");
    return text;
}

std::string default_is_ours_note(std::string_view chosen) {
    std::string text = "the default input is velmo Microphone, so velmo listens to ";
    text.append(chosen);
    return text;
}

// Drops the error detail, so callers see only that the value is missing; the fixed action text
// passed to get does not reach the user from here.
template <class T>
std::optional<T> read(hal::ObjectId object, hal::Selector selector) {
    auto value = macos::get<T>(object, selector, hal::kScopeGlobal, "reading a device property");
    if (!value) return std::nullopt;
    return *value;
}

std::optional<std::string> read_string(hal::ObjectId object, hal::Selector selector) {
    auto text = macos::get_string(object, selector, "reading a device property");
    if (!text) return std::nullopt;
    return std::move(*text);
}

// A UID that belongs to a device without input streams counts as no match, so resolve_choice goes
// on to compare names.
std::optional<hal::ObjectId> choice_by_uid(const std::string& choice) {
    const auto device = device_for_uid(choice);
    if (device && is_input_capable(*device)) return device;
    return std::nullopt;
}

// Names need not be unique: the first input-capable match in the order of all_devices wins. As
// name falls back to the UID, a device without a readable name can match by that.
std::optional<hal::ObjectId> choice_by_name(const std::string& choice) {
    for (const hal::ObjectId device : all_devices()) {
        if (is_input_capable(device) && name(device) == choice) return device;
    }
    return std::nullopt;
}

velmo::Result<ResolvedInput, std::string> resolve_choice(const std::string& choice) {
    // Tested before any lookup, so choosing our microphone by its fixed name or UID gives the
    // feedback message even when that device is not present. The is_ours test further down catches
    // our other devices, which can only be recognised once found.
    if (choice == kMicName || choice == kMicUid) return velmo::Err(std::string(kFeedbackText));
    auto device = choice_by_uid(choice);
    if (!device) device = choice_by_name(choice);
    if (!device) return velmo::Err(not_connected_text(choice));
    if (is_ours(*device)) return velmo::Err(std::string(kOwnDeviceText));
    return ResolvedInput{*device, std::nullopt};
}

// A built-in microphone first, else the first real one, in the hardware's
// order.
std::optional<hal::ObjectId> pick_real_input() {
    std::optional<hal::ObjectId> first;
    for (const hal::ObjectId device : all_devices()) {
        if (!is_input_capable(device) || is_ours(device)) continue;
        // Returns at once, so a built-in microphone wins even when an external one was seen
        // earlier; first is only the fallback. An unreadable transport compares unequal and is
        // treated as not built in.
        if (transport(device) == hal::kTransportBuiltIn) return device;
        if (!first) first = device;
    }
    return first;
}

velmo::Result<ResolvedInput, std::string> resolve_default() {
    const auto default_input = default_device(hal::kDefaultInputDevice);
    // A usable default is returned without a note, since the user gets the device they expect.
    if (default_input && !is_ours(*default_input) && is_input_capable(*default_input)) {
        return ResolvedInput{*default_input, std::nullopt};
    }
    const auto chosen = pick_real_input();
    if (!chosen) return velmo::Err(std::string(kNoMicrophoneText));
    ResolvedInput resolved{*chosen, std::nullopt};
    // A default existed but was ours or could not record: say which device
    // is used instead. With no default at all there is nothing to explain.
    if (default_input) resolved.note = default_is_ours_note(name(*chosen));
    return resolved;
}

}  // namespace

std::optional<hal::ObjectId> device_for_uid(std::string_view uid) {
    auto text = hal::cf::String::create(uid);
    // The qualifier passed below is the address of this reference, not of the characters; text
    // stays in scope so that the reference outlives the call.
    hal::cf::StringRef qualifier = text.get();
    hal::ObjectId device = hal::kUnknownObject;
    std::uint32_t size = sizeof device;
    const hal::PropertyAddress address{hal::kTranslateUidToDevice, hal::kScopeGlobal,
                                       hal::kElementMain};
    // There are two ways to find nothing: the call fails, or it succeeds and leaves device at
    // kUnknownObject, the value it was given at the start.
    if (hal::get_property_data(hal::kSystemObject, address, sizeof qualifier, &qualifier, &size,
                               &device) != hal::kNoError ||
        device == hal::kUnknownObject) {
        return std::nullopt;
    }
    return device;
}

std::uint32_t nominal_rate(hal::ObjectId device) {
    const auto rate = read<double>(device, hal::kNominalSampleRate);
    // NaN has to be sorted out first: clamp would let it through, and converting it to an integer
    // is undefined.
    if (!rate || std::isnan(*rate)) return 0;
    const double rounded = std::round(*rate);  // halves away from zero
    constexpr double kMax = std::numeric_limits<std::uint32_t>::max();
    // Clamping before the cast keeps the value within 32 bits, as converting an out-of-range
    // double is undefined too.
    return static_cast<std::uint32_t>(std::clamp(rounded, 0.0, kMax));
}

velmo::Result<std::uint32_t, std::string> input_rate(hal::ObjectId device) {
    const std::uint32_t rate = nominal_rate(device);
    if (rate == 0) return velmo::Err(std::string(kNoRateText));
    return rate;
}

bool is_alive(hal::ObjectId device) {
    const auto alive = read<std::uint32_t>(device, hal::kDeviceIsAlive);
    return alive && *alive != 0;
}

std::optional<hal::ObjectId> default_device(hal::Selector selector) {
    const auto device = read<hal::ObjectId>(hal::kSystemObject, selector);
    if (!device || *device == hal::kUnknownObject) return std::nullopt;
    return device;
}

// Asks for the size first and then for the data. Failure of either call gives the same empty list
// as a system without devices.
std::vector<hal::ObjectId> all_devices() {
    const hal::PropertyAddress address{hal::kDevices, hal::kScopeGlobal, hal::kElementMain};
    std::uint32_t size = 0;
    if (hal::get_property_data_size(hal::kSystemObject, address, 0, nullptr, &size) !=
            hal::kNoError ||
        size == 0) {
        return {};
    }
    std::vector<hal::ObjectId> devices(size / sizeof(hal::ObjectId));
    // size goes in as the room available and comes back as the bytes written, so it is set to
    // exactly what the vector holds.
    size = static_cast<std::uint32_t>(devices.size() * sizeof(hal::ObjectId));
    if (devices.empty() || hal::get_property_data(hal::kSystemObject, address, 0, nullptr, &size,
                                                  devices.data()) != hal::kNoError) {
        return {};
    }
    // The list may have shrunk between the two calls.
    devices.resize(size / sizeof(hal::ObjectId));
    return devices;
}

std::optional<std::string> uid(hal::ObjectId device) {
    return read_string(device, hal::kDeviceUid);
}

// Falls back to the UID and then to an empty string, so callers get a result without having to
// handle an error.
std::string name(hal::ObjectId device) {
    if (auto text = read_string(device, hal::kName)) return std::move(*text);
    if (auto text = uid(device)) return std::move(*text);
    return {};
}

bool is_input_capable(hal::ObjectId device) {
    return macos::stream_count(device) >= 1;
}

std::optional<std::uint32_t> transport(hal::ObjectId device) {
    return read<std::uint32_t>(device, hal::kTransportType);
}

bool is_our_uid(std::string_view text) {
    // Our devices are described two ways: the driver's two fixed UIDs, and
    // a rule for UIDs the application makes ("longer than 16 bytes and
    // beginning with the prefix"). Both are accepted. The length test adds
    // nothing to the prefix test (the prefix itself is 17 bytes), so
    // "com.durnix.velmo" without the dot is not ours.
    return text == kMicUid || text == kLoopbackUid || text.starts_with(kOwnUidPrefix);
}

// A device whose UID cannot be read counts as not ours.
bool is_ours(hal::ObjectId device) {
    const auto text = uid(device);
    return text && is_our_uid(*text);
}

std::vector<InputInfo> input_devices() {
    std::vector<InputInfo> inputs;
    for (const hal::ObjectId device : all_devices()) {
        if (!is_input_capable(device)) continue;
        InputInfo info;
        info.id = device;
        info.uid = uid(device).value_or(std::string());
        info.name = name(device);
        info.alive = is_alive(device);
        info.rate_hz = nominal_rate(device);
        info.transport = transport(device);
        // Uses the UID read above instead of calling is_ours, which would read the property a
        // second time.
        info.ours = is_our_uid(info.uid);
        inputs.push_back(std::move(info));
    }
    return inputs;
}

velmo::Result<ResolvedInput, std::string> resolve_input(const std::optional<std::string>& choice) {
    return choice ? resolve_choice(*choice) : resolve_default();
}

}  // namespace velmo_system::macos_mic
