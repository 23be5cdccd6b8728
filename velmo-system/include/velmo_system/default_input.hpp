// Making "velmo Microphone" the system default input and handing the
// previous default back afterwards, also after a crash or a kill.
//
// Before switching, `engage` records the previous default input in a small
// state file ("default-input.state" beside the settings); `release` decides
// later whether and how to put it back, and removes the file once it is done
// with it. The file is replaced atomically, so another process (the guard
// that restores the input when the application dies) always reads either
// the old or the new complete file.
//
//   auto engaged = default_input::engage(state_path, getpid());
//   if (!engaged) return show(engaged.error());
//   ...
//   ReleaseOutcome out = default_input::release(state_path);
//
// The device work goes through `DeviceApi`; `macos_mic::CoreAudioDevices`
// is the implementation on the hardware layer and what the overloads
// without a `DeviceApi` use. Tests pass their own.
//
// Threads and cost: no state of their own and no locks; callers serialise
// work on one file (the application under its default-input lock). Every
// call does file I/O, and `set_default_input` blocks for up to 1.5 s while
// it waits for the new default to show. Never call from an IO procedure.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "velmo/result.hpp"

namespace velmo_system {

// The device operations default-input management needs.
class DeviceApi {
public:
    virtual ~DeviceApi() = default;
    // UID of the current system default input; none when there is no
    // default device or its UID is unreadable or empty.
    virtual std::optional<std::string> default_input() = 0;
    // The UID names a usable input: it resolves, has an input stream, is
    // alive and is not one of the application's own devices.
    virtual bool input_present(const std::string& uid) = 0;
    // An input to fall back to (a built-in one first); none when there is
    // none. The UID is empty when it could not be read.
    virtual std::optional<std::string> fallback_input() = 0;
    // Makes `uid` the default input and waits until it shows; the error
    // text says why not.
    virtual velmo::Result<void, std::string> set_default_input(const std::string& uid) = 0;
};

namespace macos_mic {

// DeviceApi on the hardware layer. Holds only the clock it polls with.
class CoreAudioDevices final : public DeviceApi {
public:
    // How `set_default_input` waits for the write to take effect: a clock to
    // read and a way to wait. The default is the steady clock and sleeping;
    // tests step a simulated clock instead.
    struct Pacing {
        std::function<std::chrono::nanoseconds()> now;
        std::function<void(std::chrono::nanoseconds)> sleep;
    };
    static constexpr std::chrono::milliseconds kPollInterval{25};
    static constexpr std::chrono::milliseconds kPollLimit{1500};

    CoreAudioDevices();
    explicit CoreAudioDevices(Pacing pacing);

    std::optional<std::string> default_input() override;
    bool input_present(const std::string& uid) override;
    std::optional<std::string> fallback_input() override;
    velmo::Result<void, std::string> set_default_input(const std::string& uid) override;

private:
    Pacing pacing_;
};

}  // namespace macos_mic

namespace default_input {

inline constexpr std::string_view kStateFileName = "default-input.state";

// The contents of the state file.
struct Saved {
    std::optional<std::string> previous;  // the input to put back; none: nothing
    std::uint32_t pid = 0;                // the instance that owns the file
    friend bool operator==(const Saved&, const Saved&) = default;
};

// The result of reading the state file.
struct Loaded {
    enum class Kind : std::uint8_t { Missing, Invalid, Saved };
    Kind kind = Kind::Missing;
    Saved saved;  // meaningful for Kind::Saved only
};

// The result of handing the default input back.
struct ReleaseOutcome {
    enum class Kind : std::uint8_t { Nothing, Restored, FellBack, UserChoice, OtherInstance, Failed };
    Kind kind = Kind::Nothing;
    std::string text;  // Restored, FellBack: the UID; Failed: why
    friend bool operator==(const ReleaseOutcome&, const ReleaseOutcome&) = default;
};

// The success result of `engage`.
struct Engaged {
    enum class Kind : std::uint8_t { Switched, Adopted, AlreadyOurs };
    Kind kind = Kind::Switched;
    std::optional<std::string> previous;  // Switched, Adopted
    friend bool operator==(const Engaged&, const Engaged&) = default;
};

// Writes the file atomically: a temporary file beside it, flushed to disk,
// renamed over it, then the folder flushed. Creates the folder when needed.
// A temporary file of a failed write is removed. The error is the system's
// text. A previous UID the reader would reject (over 512 bytes, control
// characters) is refused rather than written.
velmo::Result<void, std::string> save(const std::filesystem::path& path, const Saved& saved);

// Reads the file strictly: anything but a well-formed file is Invalid.
Loaded load(const std::filesystem::path& path);

// Removes temporary files that a save killed before its rename left beside
// `path` ("." + name + "." + pid + ".tmp"), unless that writer still runs;
// errors are ignored. `engage` and `release` (so the start-up repair too)
// call it first.
void remove_stale_temporaries(const std::filesystem::path& path);

// Records the current default input in `path` (owned by `pid`) and makes
// "velmo Microphone" the default. The error text is for the user.
velmo::Result<Engaged, std::string> engage(const std::filesystem::path& path, std::uint32_t pid,
                                           DeviceApi& devices);
velmo::Result<Engaged, std::string> engage(const std::filesystem::path& path, std::uint32_t pid);

// Hands the default input back when that is right; removes the file unless
// a failure leaves it for a later attempt.
ReleaseOutcome release(const std::filesystem::path& path, DeviceApi& devices);
ReleaseOutcome release(const std::filesystem::path& path);

// Puts `previous` back when it is usable, else a fallback input.
ReleaseOutcome hand_back(const std::filesystem::path& path,
                         const std::optional<std::string>& previous, DeviceApi& devices);
ReleaseOutcome hand_back(const std::filesystem::path& path,
                         const std::optional<std::string>& previous);

}  // namespace default_input
}  // namespace velmo_system
