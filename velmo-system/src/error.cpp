/*
 * Turns an Error into text in two forms: to_string gives the fixed sentence for its kind or the
 * stored text, and debug_string gives the kind's name, quoting the text only for Message.
 */
#include "velmo_system/error.hpp"

namespace velmo_system {

std::string Error::to_string() const {
    switch (kind_) {
        case Kind::SystemAudioDenied:
            return std::string(kSystemAudioDeniedText);
        case Kind::MicrophoneDenied:
            return std::string(kMicrophoneDeniedText);
        case Kind::DriverMissing:
            return std::string(kDriverMissingText);
        case Kind::Message:
            return text_;
    }
    // Reached only when kind_ matches no case above; the function still returns a string then.
    return text_;
}

std::string debug_string(const Error& error) {
    switch (error.kind()) {
        case Error::Kind::SystemAudioDenied:
            return "SystemAudioDenied";
        case Error::Kind::MicrophoneDenied:
            return "MicrophoneDenied";
        case Error::Kind::DriverMissing:
            return "DriverMissing";
        case Error::Kind::Message:
            return "Message(\"" + error.to_string() + "\")";
    }
    return "Message";
}

}  // namespace velmo_system
