// The error both audio services report. Three fixed kinds with their own
// display texts and a free message; the services show the display text
// (`to_string`) and look at the kind only to set or clear flags.
//
//   if (!ok) return velmo::Err(Error::message("there is no output device"));
//   status.error = err.to_string();
//   if (err.is_system_audio_denied()) status.wanted = false;
//
// A plain value: copy it freely, from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "velmo_system/permission.hpp"

namespace velmo_system {

class Error {
public:
    enum class Kind : std::uint8_t { SystemAudioDenied, MicrophoneDenied, DriverMissing, Message };

    static constexpr std::string_view kSystemAudioDeniedText =
        "velmo is not allowed to capture system audio";
    static constexpr std::string_view kMicrophoneDeniedText =
        "velmo is not allowed to use the microphone";
    static constexpr std::string_view kDriverMissingText =
        "the velmo Microphone driver is not installed";

    static Error system_audio_denied() { return Error(Kind::SystemAudioDenied, {}); }
    static Error microphone_denied() { return Error(Kind::MicrophoneDenied, {}); }
    static Error driver_missing() { return Error(Kind::DriverMissing, {}); }
    static Error message(std::string text) { return Error(Kind::Message, std::move(text)); }

    Kind kind() const noexcept { return kind_; }
    bool is_system_audio_denied() const noexcept { return kind_ == Kind::SystemAudioDenied; }
    bool is_microphone_denied() const noexcept { return kind_ == Kind::MicrophoneDenied; }
    bool is_driver_missing() const noexcept { return kind_ == Kind::DriverMissing; }
    bool is_message() const noexcept { return kind_ == Kind::Message; }

    // The display text: the fixed text of the kind, or the message itself.
    std::string to_string() const;

    friend bool operator==(const Error&, const Error&) = default;

private:
    Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

// The variant name ("SystemAudioDenied", ..., "Message(\"...\")"), for reports.
std::string debug_string(const Error& error);

}  // namespace velmo_system
