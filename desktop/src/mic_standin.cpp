// The microphone service's place-holder and the device directory on the
// audio hardware layer.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include "hal/cf.hpp"
#include "hal/hal.hpp"
#include "velmo_desktop/mic_port.hpp"
#include "velmo_system/macos.hpp"
#include "velmo_system/tcc.hpp"

namespace velmo_desktop::mic {
namespace {

constexpr const char* kDriverMicUid = "ca.durnix.velmo.mic";
constexpr const char* kDriverLoopbackUid = "ca.durnix.velmo.loopback";
// Our own devices (the driver's two and the filter's aggregate) never show
// in the input list.
constexpr std::string_view kOwnPrefixes[] = {"ca.durnix.velmo.", "com.durnix.velmo."};

// NaN needs its own case because it fails both comparisons in clamp and would come back unchanged.
// Otherwise 1.7 becomes 1.0 and -0.2 becomes 0.0.
float clamp01(float v) {
    return std::isnan(v) ? 1.0f : std::clamp(v, 0.0f, 1.0f);
}

// Behaves as a service whose every session build fails: Start leaves it
// wanted, not running, with the error; Stop clears both.
class MicStandIn final : public MicPort {
public:
    MicStandIn(bool quality_high, float strength) : strength_(clamp01(strength)) {
        apply_quality(quality_high);
    }

    // Commands take effect at once under the lock, with no queue or worker thread, so the next
    // status() call already shows the result. The return value is true for every command.
    bool send(const Cmd& cmd) override {
        std::lock_guard lock(mutex_);
        switch (cmd.kind) {
            case Cmd::Kind::Start:
                status_.wanted = true;
                status_.running = false;
                // With the error set and running false, wait_until(true, ...) returns immediately
                // instead of using up its timeout.
                status_.error = kMicNotBuilt;
                break;
            case Cmd::Kind::Stop:
                status_.wanted = false;
                status_.error.reset();
                status_.driver_missing = false;
                break;
            case Cmd::Kind::SetInput:
                input_ = cmd.input;
                break;
            case Cmd::Kind::SetMonitor:
                break;  // only a running session opens the monitor
            case Cmd::Kind::SetQuality:
                apply_quality(cmd.flag);
                break;
        }
        return true;
    }

    // Returns a copy made under the lock, so the caller can read it while another thread sends
    // commands.
    MicStatus status() const override {
        std::lock_guard lock(mutex_);
        return status_;
    }

    // Polls until the running flag matches, the service is stopped with an error, or the time is
    // up. The status is read before the deadline is tested, so a zero timeout still returns a
    // current one.
    MicStatus wait_until(bool running, std::chrono::milliseconds timeout) const override {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            MicStatus s = status();
            if (s.running == running || (!s.running && s.error) ||
                std::chrono::steady_clock::now() >= deadline) {
                return s;
            }
            // status() has released the lock by now, so send() can get in during the pause. A wait
            // may overrun its timeout by about one pause: 50 ms ends after the third sleep, near
            // 60 ms.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    void set_monitor(bool on) override {
        // This atomic is the record of the wish; the command sent next leaves status_ unchanged.
        monitor_wanted_.store(on, std::memory_order_relaxed);
        send(Cmd::set_monitor(on));
    }
    void set_input(std::optional<std::string> uid) override {
        send(Cmd::set_input(std::move(uid)));
    }
    void set_strength(float strength) override {
        strength_.store(strength, std::memory_order_relaxed);
    }
    float strength() const override { return strength_.load(std::memory_order_relaxed); }
    bool monitor_wanted() const override { return monitor_wanted_.load(std::memory_order_relaxed); }
    MicMeters meters() const override { return {}; }

private:
    // Caller holds the lock (or is the constructor).
    void apply_quality(bool high) {
        status_.quality_wanted = high;
        if (high) {
            status_.quality_note = HqError{HqErrorKind::Unavailable, {}};
        } else {
            status_.quality_note.reset();
        }
    }

    // Guards status_ and input_; the two atomics below are used without it. It is mutable so that
    // the const status() can lock it.
    mutable std::mutex mutex_;
    MicStatus status_;
    std::optional<std::string> input_;
    std::atomic<float> strength_;
    std::atomic<bool> monitor_wanted_{false};
};

// Asks the system object to translate a UID into a device id. The string reference travels as the
// qualifier, so text must stay alive until the call returns.
std::optional<hal::ObjectId> device_for_uid(const char* uid) {
    auto text = hal::cf::String::create(uid);
    const hal::cf::StringRef ref = text.get();
    hal::ObjectId id = 0;
    std::uint32_t size = sizeof id;
    const hal::PropertyAddress address{hal::kTranslateUidToDevice, hal::kScopeGlobal,
                                       hal::kElementMain};
    // The call can succeed and still give id 0, which counts as no device, just like a failed
    // call.
    if (hal::get_property_data(hal::kSystemObject, address, sizeof ref, &ref, &size, &id) != 0 ||
        id == 0) {
        return std::nullopt;
    }
    return id;
}

class HalDirectory final : public MicDirectory {
public:
    std::uint8_t driver_state() override {
        // Both driver devices must be found for state 0; if either is absent the result is 1.
        return device_for_uid(kDriverMicUid) && device_for_uid(kDriverLoopbackUid) ? 0 : 1;
    }

    velmo_system::Permission mic_permission() override {
        return velmo_system::macos::tcc_permission(velmo_system::macos::kMicrophoneService);
    }

    std::vector<InputDevice> inputs() override {
        namespace m = velmo_system::macos;
        // If this query fails, def is empty and no device in the list is marked as default.
        const auto def = m::get<hal::ObjectId>(hal::kSystemObject, hal::kDefaultInputDevice,
                                               hal::kScopeGlobal, "default input");
        const hal::PropertyAddress all{hal::kDevices, hal::kScopeGlobal, hal::kElementMain};
        std::uint32_t size = 0;
        std::vector<hal::ObjectId> ids;
        // The list is fetched in two steps, size first and then data. Devices may come or go in
        // between, so the second call's size decides how many ids count.
        if (hal::get_property_data_size(hal::kSystemObject, all, 0, nullptr, &size) == 0) {
            ids.resize(size / sizeof(hal::ObjectId));
            if (hal::get_property_data(hal::kSystemObject, all, 0, nullptr, &size, ids.data()) !=
                0) {
                ids.clear();
            }
            // If there was room for four ids and three came back, this drops the unused fourth.
            // The minimum keeps a cleared list empty and stops a larger size from adding zero ids.
            ids.resize(std::min<std::size_t>(ids.size(), size / sizeof(hal::ObjectId)));
        }
        std::vector<InputDevice> list;
        for (const hal::ObjectId id : ids) {
            if (m::stream_count(id) == 0) continue;
            InputDevice d;
            d.uid = m::get_string(id, hal::kDeviceUid, "device uid").value_or(std::string());
            // rfind with position 0 tests for a prefix without searching the rest. A device whose
            // UID could not be read has an empty one, matches no prefix and stays in the list.
            if (std::any_of(std::begin(kOwnPrefixes), std::end(kOwnPrefixes),
                            [&](std::string_view p) { return d.uid.rfind(p, 0) == 0; })) {
                continue;
            }
            d.name = m::get_string(id, hal::kName, "device name").value_or(std::string());
            if (d.name.empty()) d.name = d.uid;
            const auto rate =
                m::get<double>(id, hal::kNominalSampleRate, hal::kScopeGlobal, "nominal rate");
            // Converting a double outside the target's range is undefined, so the bounds come
            // first; 4.0e9 still fits into 32 unsigned bits. A missing, non-positive or NaN rate
            // becomes 0.
            d.rate = rate && *rate > 0.0 && *rate < 4.0e9 ? static_cast<std::uint32_t>(*rate) : 0;
            d.is_default = def && *def == id;
            list.push_back(std::move(d));
        }
        // Puts the default device first and keeps the order of the others: A, B (default), C
        // becomes B, A, C.
        std::stable_partition(list.begin(), list.end(),
                              [](const InputDevice& d) { return d.is_default; });
        return list;
    }
};

}  // namespace

// Of these kinds MicStandIn itself produces Unavailable alone; the others complete the shared
// type. The same messages stand in mic_service_port.cpp.
std::string HqError::display() const {
    switch (kind) {
        case HqErrorKind::Unavailable:
            return "High quality is not available in this version; using Standard";
        case HqErrorKind::NotInstalled:
            return "the High quality model is not installed with this app; using Standard";
        case HqErrorKind::Damaged:
            return "the High quality model file is damaged; using Standard";
        case HqErrorKind::LoadFailed:
            return "the High quality model could not be loaded (" + text + "); using Standard";
        case HqErrorKind::StartFailed:
            return "High quality could not start (" + text +
                   "); using Standard. To retry, choose Standard, then High quality";
        case HqErrorKind::Stopped:
            return "High quality stopped after an internal error; using Standard. To retry, "
                   "choose Standard, then High quality";
    }
    return {};
}

// The pointers refer to string literals, so the caller may keep them and must not free them.
const char* HqError::code() const {
    switch (kind) {
        case HqErrorKind::Unavailable:
            return "not-built";
        case HqErrorKind::NotInstalled:
            return "missing";
        case HqErrorKind::Damaged:
            return "checksum";
        case HqErrorKind::LoadFailed:
            return "load";
        case HqErrorKind::StartFailed:
            return "build";
        case HqErrorKind::Stopped:
            return "stream";
    }
    return "not-built";
}

std::shared_ptr<MicPort> make_mic_standin(bool quality_high, float strength) {
    return std::make_shared<MicStandIn>(quality_high, strength);
}

std::shared_ptr<MicDirectory> make_mic_directory() {
    return std::make_shared<HalDirectory>();
}

}  // namespace velmo_desktop::mic
