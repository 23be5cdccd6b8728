// The application's view of the system's microphone service and of its
// device directory.
#include <memory>
#include <utility>

#include "velmo_desktop/mic_port.hpp"
#include "velmo_system/mic_service.hpp"

namespace velmo_desktop::mic {
namespace {

namespace svc = velmo_system::mic_service;

// Off carries no text, so any text in the source is dropped; the other three kinds pass theirs on.
MonitorState to_monitor(const svc::MonitorState& m) {
    using K = svc::MonitorState::Kind;
    switch (m.kind) {
        case K::Off:
            return {};
        case K::On:
            return {MonitorKind::On, m.text};
        case K::NeedsHeadphones:
            return {MonitorKind::NeedsHeadphones, m.text};
        case K::Failed:
            return {MonitorKind::Failed, m.text};
    }
    // Reached only for a value outside the named kinds, which is then shown as a default state.
    return {};
}

// Translates the kind one to one. Text is kept for LoadFailed and StartFailed alone, the two kinds
// whose display() message includes it.
HqError to_hq_error(const svc::HqError& e) {
    using K = svc::HqError::Kind;
    switch (e.kind()) {
        case K::Unavailable:
            return {HqErrorKind::Unavailable, {}};
        case K::NotInstalled:
            return {HqErrorKind::NotInstalled, {}};
        case K::Damaged:
            return {HqErrorKind::Damaged, {}};
        case K::LoadFailed:
            return {HqErrorKind::LoadFailed, e.text()};
        case K::StartFailed:
            return {HqErrorKind::StartFailed, e.text()};
        case K::Stopped:
            return {HqErrorKind::Stopped, {}};
    }
    return {};
}

// Copies the system's status field by field into the application's type. A field added to
// MicStatus must be copied here as well, or it keeps its default value.
MicStatus to_status(const svc::MicStatus& s) {
    MicStatus out;
    out.monitor = to_monitor(s.monitor);
    // When the service has no note, the optional in out stays empty, so an absent note cannot turn
    // into a default error.
    if (s.quality_note) out.quality_note = to_hq_error(*s.quality_note);
    out.session = s.session;
    out.error = s.error;
    out.wanted = s.wanted;
    out.running = s.running;
    out.driver_missing = s.driver_missing;
    out.mic_denied = s.mic_denied;
    out.quality_wanted = s.quality_wanted;
    out.quality_running = s.quality_running;
    return out;
}

// The payload depends on the kind: SetInput reads cmd.input, while SetMonitor and SetQuality share
// cmd.flag. Start and Stop ignore both.
svc::Cmd to_cmd(const Cmd& cmd) {
    switch (cmd.kind) {
        case Cmd::Kind::Start:
            return svc::Cmd::start();
        case Cmd::Kind::Stop:
            return svc::Cmd::stop();
        case Cmd::Kind::SetInput:
            return svc::Cmd::set_input(cmd.input);
        case Cmd::Kind::SetMonitor:
            return svc::Cmd::set_monitor(cmd.flag);
        case Cmd::Kind::SetQuality:
            return svc::Cmd::set_quality(cmd.flag);
    }
    // A kind outside the enumeration becomes Stop, so it cannot start a session.
    return svc::Cmd::stop();
}

// Adapts the system service to the MicPort interface. Commands and status pass through the
// converters above, while strength, the monitor wish and the meters are read or written directly
// in the service's shared atomics.
class ServicePort final : public MicPort {
public:
    // Members are moved out of start one at a time, so high_quality and strength can still be read
    // from it. The high-quality model is handed over as a path, with the loaded model left empty.
    explicit ServicePort(MicStart start)
        : service_(
              velmo_system::mic::MicConfig{
                  .input = std::move(start.input),
                  .model = std::move(start.model),
                  .hq_path = std::move(start.hq_path),
                  .hq = std::nullopt,
                  .quality = start.high_quality,
              },
              start.strength) {}

    // The result is that of the service's command channel; it tells nothing about whether the
    // command has taken effect. wait_until or status shows that.
    bool send(const Cmd& cmd) override { return service_.commands().send(to_cmd(cmd)); }
    MicStatus status() const override { return to_status(service_.status()); }
    MicStatus wait_until(bool running, std::chrono::milliseconds timeout) const override {
        return to_status(service_.wait_until(running, timeout));
    }
    void set_monitor(bool on) override { service_.set_monitor(on); }
    void set_input(std::optional<std::string> uid) override { service_.set_input(std::move(uid)); }
    // Relaxed: each value stands alone and the processing thread only needs
    // to see it eventually.
    void set_strength(float strength) override {
        service_.shared()->strength.store(strength, std::memory_order_relaxed);
    }
    float strength() const override {
        return service_.shared()->strength.load(std::memory_order_relaxed);
    }
    bool monitor_wanted() const override {
        return service_.shared()->monitor_wanted.load(std::memory_order_relaxed);
    }
    // The three loads are separate, so the values may stem from slightly different moments. Do not
    // rely on them as one consistent snapshot.
    MicMeters meters() const override {
        const auto& shared = *service_.shared();
        return {shared.in_peak.load(std::memory_order_relaxed),
                shared.out_peak.load(std::memory_order_relaxed),
                shared.underruns.load(std::memory_order_relaxed)};
    }

private:
    svc::MicService service_;
};

class ServiceDirectory final : public MicDirectory {
public:
    std::uint8_t driver_state() override { return svc::driver_state(); }
    velmo_system::Permission mic_permission() override { return svc::mic_permission(); }
    std::vector<InputDevice> inputs() override {
        std::vector<InputDevice> list;
        // Elements are taken by reference so that uid and name can be moved into the result
        // instead of copied.
        for (auto& d : svc::inputs()) {
            list.push_back({std::move(d.uid), std::move(d.name), d.rate, d.is_default});
        }
        return list;
    }
};

}  // namespace

// mic_standin.cpp defines this function, code() and make_mic_directory() with the same signatures,
// so a program can link only one of the two files. Changes to wording belong in both.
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

// Returns string literals, which stay valid for the whole run and must not be freed. The codes do
// not mirror the kind names: Damaged gives "checksum" and StartFailed gives "build". A value
// outside the enumeration shares "not-built" with Unavailable.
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

std::shared_ptr<MicPort> make_mic_service(MicStart start) {
    return std::make_shared<ServicePort>(std::move(start));
}

std::shared_ptr<MicDirectory> make_mic_directory() {
    return std::make_shared<ServiceDirectory>();
}

}  // namespace velmo_desktop::mic
