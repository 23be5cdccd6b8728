// Engaging the virtual microphone as the default input and handing the
// previous default back.
#include <system_error>

#include "velmo_system/default_input.hpp"
#include "velmo_system/mic_devices.hpp"

namespace velmo_system::default_input {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCannotSaveText = "cannot save the default input: ";
constexpr std::string_view kNotAvailableText =
    "velmo Microphone is not available (is the driver installed?)";
constexpr std::string_view kNotAcceptedText =
    "macOS did not accept velmo Microphone as the default input: ";
constexpr std::string_view kNoOtherMicrophoneText =
    "there is no other microphone to switch back to";
constexpr std::string_view kFallbackUnreadableText =
    "cannot read the UID of the microphone to switch back to";
constexpr std::string_view kDidNotChangePrefix = "the default input did not change";

using Kind = ReleaseOutcome::Kind;

// The error code overload keeps a failed removal from throwing; the result is dropped, and a file
// that is already gone is no error.
void remove_file(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

ReleaseOutcome outcome(Kind kind, std::string text = {}) {
    return ReleaseOutcome{kind, std::move(text)};
}

// Asks the hardware layer directly rather than a DeviceApi, so the answer does not depend on the
// devices object passed to engage or release.
bool driver_loaded() {
    return macos_mic::device_for_uid(macos_mic::kMicUid).has_value();
}

bool is_our_mic(const std::optional<std::string>& uid) {
    return uid && *uid == macos_mic::kMicUid;
}

// An unreadable or malformed file counts as one that names no previous input, so release still
// acts on it instead of treating it as missing.
std::optional<std::string> previous_of(const Loaded& loaded) {
    return loaded.kind == Loaded::Kind::Saved ? loaded.saved.previous : std::nullopt;
}

// The driver is loaded and the default is not ours: the user (or another
// program) chose an input meanwhile, unless it is the one we saved.
ReleaseOutcome release_beside_driver(const fs::path& path, const std::optional<std::string>& now,
                                     const std::optional<std::string>& previous,
                                     DeviceApi& devices) {
    // With "A" saved, a default of "B" is the user's choice and stays; a default of "A" that is
    // still present means there is nothing left to do. Neither branch writes the default.
    if (!previous || now != previous || !devices.input_present(*previous)) {
        remove_file(path);
        return outcome(Kind::UserChoice);
    }
    // The saved input is the default already: writing it again would only
    // fire every listener and wait for a change that cannot show.
    remove_file(path);
    return outcome(Kind::Nothing);
}

// The driver's microphone is gone, so the default cannot be ours.
ReleaseOutcome release_without_driver(const fs::path& path, const std::optional<std::string>& now,
                                      const std::optional<std::string>& previous,
                                      DeviceApi& devices) {
    remove_file(path);
    // Only a saved input that is present and not yet the default is written. With "A" saved and
    // "B" now the default, "A" is put back.
    if (!previous || !devices.input_present(*previous) || now == previous)
        return outcome(Kind::Nothing);
    auto set = devices.set_default_input(*previous);
    if (!set) return outcome(Kind::Failed, std::move(set).error());
    return outcome(Kind::Restored, *previous);
}

velmo::Result<void, std::string> save_for_engage(const fs::path& path, const Saved& saved) {
    auto r = save(path, saved);
    if (!r) return velmo::Err(std::string(kCannotSaveText) + r.error());
    return {};
}

}  // namespace

// Prefers the saved input and takes the fallback only when none was saved or it is not present.
// The outcome carries the UID that was set, and its kind tells which of the two it was.
ReleaseOutcome hand_back(const fs::path& path, const std::optional<std::string>& previous,
                         DeviceApi& devices) {
    std::optional<std::string> target;
    bool fell_back = false;
    if (previous && devices.input_present(*previous)) {
        target = previous;
    } else {
        target = devices.fallback_input();
        fell_back = true;
        if (!target) {
            // With no microphone to name, the saved state has no further use, so it goes before
            // the failure is reported.
            remove_file(path);
            return outcome(Kind::Failed, std::string(kNoOtherMicrophoneText));
        }
        // A device without a readable UID cannot be written as the default;
        // the file stays so a later attempt can still put the input back.
        if (target->empty()) return outcome(Kind::Failed, std::string(kFallbackUnreadableText));
    }
    auto set = devices.set_default_input(*target);
    // The file stays when the write fails, so a later release still knows which input to restore.
    if (!set) return outcome(Kind::Failed, std::move(set).error());
    remove_file(path);
    return outcome(fell_back ? Kind::FellBack : Kind::Restored, *target);
}

// The state file decides whether there is anything to undo: without one, the default is left alone
// even if it is our microphone. Otherwise the current default is checked first, and the driver's
// presence only matters when that default is not ours.
ReleaseOutcome release(const fs::path& path, DeviceApi& devices) {
    remove_stale_temporaries(path);
    const Loaded loaded = load(path);
    if (loaded.kind == Loaded::Kind::Missing) return outcome(Kind::Nothing);
    const std::optional<std::string> now = devices.default_input();
    const std::optional<std::string> previous = previous_of(loaded);
    if (is_our_mic(now)) return hand_back(path, previous, devices);
    if (driver_loaded()) return release_beside_driver(path, now, previous, devices);
    return release_without_driver(path, now, previous, devices);
}

// Records the current default in the state file, then switches to our microphone. When ours is the
// default already, it only takes over an existing record under the new pid.
velmo::Result<Engaged, std::string> engage(const fs::path& path, std::uint32_t pid,
                                           DeviceApi& devices) {
    // Checked before anything is written, so a missing driver leaves the state file untouched.
    if (!driver_loaded()) return velmo::Err(std::string(kNotAvailableText));
    remove_stale_temporaries(path);
    const std::optional<std::string> now = devices.default_input();
    const Loaded loaded = load(path);
    if (is_our_mic(now)) {
        // No record exists of what came before, and none is made, so a later release finds no file
        // and leaves the default as it is.
        if (loaded.kind == Loaded::Kind::Missing) return Engaged{Engaged::Kind::AlreadyOurs, {}};
        const std::optional<std::string> previous = previous_of(loaded);
        // Keeps the previous input from the old record. Saving the current default instead would
        // name our own microphone as the one to go back to.
        if (auto r = save_for_engage(path, Saved{previous, pid}); !r)
            return velmo::Err(std::move(r).error());
        return Engaged{Engaged::Kind::Adopted, previous};
    }
    // Saved before the switch: if the process dies in between, the file already tells a later
    // release what to restore. If saving fails, the default is not touched.
    if (auto r = save_for_engage(path, Saved{now, pid}); !r) return velmo::Err(std::move(r).error());
    auto set = devices.set_default_input(std::string(macos_mic::kMicUid));
    // A timeout counts as switched because the write was accepted and may still take effect;
    // keeping the file lets release undo it. After any other error the default is read once more,
    // since it may be ours all the same.
    if (set || set.error().starts_with(kDidNotChangePrefix) || is_our_mic(devices.default_input()))
        return Engaged{Engaged::Kind::Switched, now};
    // The switch did not happen, so a file left behind would make a later release act on it.
    remove_file(path);
    return velmo::Err(std::string(kNotAcceptedText) + set.error());
}

// The overloads without a DeviceApi run the same logic on the real devices, through an object that
// lives for the one call.
velmo::Result<Engaged, std::string> engage(const fs::path& path, std::uint32_t pid) {
    macos_mic::CoreAudioDevices devices;
    return engage(path, pid, devices);
}

ReleaseOutcome release(const fs::path& path) {
    macos_mic::CoreAudioDevices devices;
    return release(path, devices);
}

ReleaseOutcome hand_back(const fs::path& path, const std::optional<std::string>& previous) {
    macos_mic::CoreAudioDevices devices;
    return hand_back(path, previous, devices);
}

}  // namespace velmo_system::default_input
