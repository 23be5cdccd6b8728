// Privacy permissions: the framework's two entry points, loaded once per
// process, and the preflight and request built on them.
//
// Services used: "kTCCServiceAudioCapture" (system audio recording) and
// "kTCCServiceMicrophone".
//
// Threads: `tcc::get` may be called from many threads at once (the first
// caller loads, the others wait for it). `tcc_permission` does not block.
// `tcc_request` blocks its caller until the user answers, at most 300 s:
// run it on a worker thread or in a command-line mode, never on the desktop
// application's main thread. Nothing here is for audio threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "privacy/privacy.hpp"
#include "velmo_system/permission.hpp"

namespace velmo_system::macos {

inline constexpr std::string_view kAudioCaptureService = "kTCCServiceAudioCapture";
inline constexpr std::string_view kMicrophoneService = "kTCCServiceMicrophone";

namespace tcc {

// Either entry point may be absent (null); both are when the framework
// cannot be loaded.
struct Tcc {
    // (service, options = null) → 0 granted, 1 denied, other undecided.
    privacy::PreflightFn preflight = nullptr;
    // (service, options = null, completion(granted)); returns at once.
    privacy::RequestFn request = nullptr;
};

// Loads the framework and looks up both entry points. The library is never
// closed. `get` does this once; tests call it to see a freshly scripted world.
Tcc load();

// The process-wide entry points, loaded on first use; never change afterwards.
const Tcc& get();

}  // namespace tcc

// How long `tcc_request` waits for the user's answer.
inline constexpr std::chrono::seconds kRequestTimeout{300};

// 0 → Granted, 1 → Denied, anything else → Unknown.
constexpr Permission permission_from_preflight(std::int32_t code) noexcept {
    return code == 0 ? Permission::Granted : code == 1 ? Permission::Denied : Permission::Unknown;
}

// The non-blocking preflight answer; Unknown without the preflight entry.
Permission tcc_permission(std::string_view service);
Permission tcc_permission(const tcc::Tcc& entries, std::string_view service);

// Asks the user (the system prompts when the answer is undecided) and waits
// for the answer up to `timeout`; without an answer by then (or without the
// request entry) it gives the preflight answer. An answer that comes later
// is dropped.
Permission tcc_request(std::string_view service);
Permission tcc_request(const tcc::Tcc& entries, std::string_view service,
                       std::chrono::milliseconds timeout);

}  // namespace velmo_system::macos
