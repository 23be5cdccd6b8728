// The "state" record the page polls: both services' status, the meters, the
// settings it shows, the device list, the driver's situation and job, and
// the default-input handover, built afresh on every call from copies.
//
// `build_state_view` runs on the main thread and only copies small records
// and takes short locks; the one slow step, re-reading the input devices and
// the driver's state, runs at most once a second (the device cache). It
// never takes the default-input lock, which a handover holds for seconds:
// the handover's state is read under its state lock alone.
//
// `to_json` writes compact JSON with the keys in a fixed order, null for
// absent values and for meters that are not finite.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velmo_desktop/app.hpp"
#include "velmo_desktop/mic_port.hpp"
#include "velmo_desktop/ports.hpp"

namespace velmo_desktop {

struct Meters {
    float voice = 0.0f;
    float in_db = -120.0f;
    float out_db = -120.0f;
    float load = 0.0f;
    float silent_ms = 0.0f;
};

struct DefaultInputView {
    bool supported = true;
    bool wanted = false;
    bool managing = false;
    std::optional<std::string> note;
};

struct MicView {
    bool wanted = false;
    bool running = false;
    std::optional<std::string> error;
    std::string driver;
    std::optional<std::string> driver_notice;
    std::optional<std::string> driver_route;
    bool driver_offer_restart = false;
    bool mic_pending = false;
    std::string permission;
    std::vector<mic::InputDevice> inputs;
    std::optional<std::string> input;
    std::optional<std::string> device;
    std::optional<float> latency_ms;
    std::optional<float> engine_latency_ms;
    std::string quality;
    std::string quality_running;
    std::optional<std::string> quality_note;
    std::optional<std::string> quality_note_code;
    bool quality_hq_available = false;
    bool quality_notice = false;
    float strength = 1.0f;
    float in_db = -120.0f;
    float out_db = -120.0f;
    std::uint64_t underruns = 0;
    bool monitor_wanted = false;
    std::string monitor;
    std::optional<std::string> monitor_detail;
    std::string model;
    bool beta = true;
    bool monitor_supported = true;
    bool driver_bundled = false;
    std::optional<std::string> driver_action;
    std::optional<std::string> driver_phase;
    bool driver_starting_mic = false;
    std::optional<std::string> driver_message;
    bool driver_error = false;
    bool driver_stale = false;
    bool filter_on = false;
    DefaultInputView default_input;
};

struct StateView {
    bool wanted = false;
    bool running = false;
    std::optional<std::string> error;
    std::string permission;
    std::optional<std::string> device;
    std::optional<std::string> backend;
    std::optional<std::uint32_t> sample_rate;
    std::optional<float> latency_ms;
    std::optional<float> device_latency_ms;
    float strength = 1.0f;
    bool original = false;
    Meters meters;
    std::string model;
    std::string platform = "macos";
    std::string version;
    bool check_updates = true;
    UpdateView update;
    MicView mic;
};

// 20·log10(peak) above 0.000001, else -120.
float level_db(float peak);
// "granted", "denied" or "unknown".
const char* permission_word(velmo_system::Permission permission);

StateView build_state_view(App& app, const UpdatePort& updates);
std::string to_json(const StateView& view);

}  // namespace velmo_desktop
