/*
 * Collects the app's state into one StateView and renders that value as the JSON answer to the
 * "state" command. build_state_view reads the shared meter block, the service, the settings, the
 * device cache, the driver job and the microphone one after another, so the result joins snapshots
 * taken at slightly different moments. to_json then works on the finished value alone and touches
 * no live object. It walks the view in a fixed order through a small append-only writer, and the
 * key order is part of what the tests check.
 */
#include "velmo_desktop/status_view.hpp"

#include <cmath>

#include "json_text.hpp"
#include "velmo_desktop/config.hpp"
#include "velmo_system/tcc.hpp"

namespace velmo_desktop {
namespace {

namespace macos = velmo_system::macos;

// Matches kFloorDb: 20 × log10(0.000001) is -120, so the curve meets the floor without a jump.
constexpr float kQuietPeak = 0.000001f;
constexpr float kFloorDb = -120.0f;
// Stands in for the sample rate while no session exists, so that block lengths can still be
// computed from the counters.
constexpr float kNoSessionRate = 48000.0f;

// Takes the raw number from the device cache. Any value above 2 falls to the default branch, so a
// new state needs its own case here or it reads as "unsupported".
const char* driver_state_word(std::uint8_t state) {
    switch (state) {
        case 0:
            return "installed";
        case 1:
            return "missing";
        case 2:
            return "not-needed";
        default:
            return "unsupported";
    }
}

const char* monitor_word(mic::MonitorKind kind) {
    switch (kind) {
        case mic::MonitorKind::Off:
            return "off";
        case mic::MonitorKind::On:
            return "on";
        case mic::MonitorKind::NeedsHeadphones:
            return "needs-headphones";
        case mic::MonitorKind::Failed:
            return "failed";
    }
    // Reached only by a value outside the enumerators. With no default label, compilers that check
    // enum switches can point out a newly added kind.
    return "off";
}

const char* quality_word(bool high) {
    return high ? "high-quality" : "standard";
}

// (frames ÷ callbacks) × 1000 ÷ rate, in f32 as the page has always shown it.
float block_ms(std::uint64_t frames, std::uint64_t callbacks,
               const std::optional<velmo_system::SessionInfo>& session) {
    // Nothing has been played yet, and 0 / 0 would give NaN, which would then spread into the
    // silent time.
    if (callbacks == 0) return 0.0f;
    float rate = kNoSessionRate;
    // A session reporting a rate of 0 is counted as 1 Hz, which keeps the division below finite.
    if (session) rate = session->sample_rate == 0 ? 1.0f : static_cast<float>(session->sample_rate);
    // With 4800 frames in 10 callbacks at 48000 Hz: 480 frames per block, × 1000 / 48000 = 10 ms.
    return static_cast<float>(frames) / static_cast<float>(callbacks) * 1000.0f / rate;
}

// ---- JSON -------------------------------------------------------------------

class Writer {
public:
    // Sets first_ so that the first key inside the braces gets no comma in front of it.
    void open() {
        text_ += '{';
        first_ = true;
    }
    // Clears first_ because the object just closed is itself a value of its parent, so whatever
    // follows it there needs a comma.
    void close() {
        text_ += '}';
        first_ = false;
    }
    // Places the comma before a key rather than after a value, so no value writer has to know
    // whether more follows. Each call must be followed by exactly one value.
    void key(const char* name) {
        if (!first_) text_ += ',';
        first_ = false;
        json_text::append_string(text_, name);
        text_ += ':';
    }
    void boolean(const char* name, bool v) {
        key(name);
        text_ += v ? "true" : "false";
    }
    void string(const char* name, const std::string& v) {
        key(name);
        json_text::append_string(text_, v);
    }
    // An empty optional still writes its key, with null, so the set of keys is the same in every
    // answer.
    void string(const char* name, const std::optional<std::string>& v) {
        key(name);
        if (v) {
            json_text::append_string(text_, *v);
        } else {
            text_ += "null";
        }
    }
    // A NaN or infinite value comes out as null, and whole numbers keep their ".0", as in 1.0.
    void number(const char* name, float v) {
        key(name);
        json_text::append_f32(text_, v);
    }
    void number(const char* name, const std::optional<float>& v) {
        key(name);
        if (v) {
            json_text::append_f32(text_, *v);
        } else {
            text_ += "null";
        }
    }
    void integer(const char* name, std::uint64_t v) {
        key(name);
        text_ += std::to_string(v);
    }
    void integer(const char* name, const std::optional<std::uint32_t>& v) {
        key(name);
        text_ += v ? std::to_string(*v) : std::string("null");
    }
    // Starts a nested object or array value under `name`.
    void object(const char* name) {
        key(name);
        open();
    }
    // Shares first_ with the objects: it is set here for the first element and cleared again by
    // end_array for the parent.
    void array(const char* name) {
        key(name);
        text_ += '[';
        first_ = true;
    }
    void end_array() {
        text_ += ']';
        first_ = false;
    }
    // Elements have no key to place their comma, so it is added here, before open() sets first_
    // for the element's own keys.
    void element_object() {
        if (!first_) text_ += ',';
        open();
    }
    // Moves the text out, so this has to be the last call on a writer.
    std::string take() { return std::move(text_); }

private:
    std::string text_;
    // One flag is enough at any depth: opening a level sets it, and after closing one the parent
    // is known to hold at least one value.
    bool first_ = true;
};

void write_meters(Writer& w, const Meters& m) {
    w.object("meters");
    w.number("voice", m.voice);
    w.number("in_db", m.in_db);
    w.number("out_db", m.out_db);
    w.number("load", m.load);
    w.number("silent_ms", m.silent_ms);
    w.close();
}

void write_update(Writer& w, const UpdateView& u) {
    w.object("update");
    w.string("status", u.status);
    w.string("version", u.version);
    w.number("progress", u.progress);
    w.string("error", u.error);
    w.boolean("in_place", u.in_place);
    w.close();
}

void write_mic(Writer& w, const MicView& m) {
    w.object("mic");
    w.boolean("wanted", m.wanted);
    w.boolean("running", m.running);
    w.string("error", m.error);
    w.string("driver", m.driver);
    w.string("driver_notice", m.driver_notice);
    w.string("driver_route", m.driver_route);
    w.boolean("driver_offer_restart", m.driver_offer_restart);
    w.boolean("mic_pending", m.mic_pending);
    w.string("permission", m.permission);
    w.array("inputs");
    // Without devices the loop writes nothing and the page gets an empty array, not null.
    for (const auto& d : m.inputs) {
        w.element_object();
        w.string("uid", d.uid);
        w.string("name", d.name);
        w.boolean("is_default", d.is_default);
        w.close();
    }
    w.end_array();
    w.string("input", m.input);
    w.string("device", m.device);
    w.number("latency_ms", m.latency_ms);
    w.number("engine_latency_ms", m.engine_latency_ms);
    w.string("quality", m.quality);
    w.string("quality_running", m.quality_running);
    w.string("quality_note", m.quality_note);
    w.string("quality_note_code", m.quality_note_code);
    w.boolean("quality_hq_available", m.quality_hq_available);
    w.boolean("quality_notice", m.quality_notice);
    w.number("strength", m.strength);
    w.number("in_db", m.in_db);
    w.number("out_db", m.out_db);
    w.integer("underruns", m.underruns);
    w.boolean("monitor_wanted", m.monitor_wanted);
    w.string("monitor", m.monitor);
    w.string("monitor_detail", m.monitor_detail);
    w.string("model", m.model);
    w.boolean("beta", m.beta);
    w.boolean("monitor_supported", m.monitor_supported);
    w.boolean("driver_bundled", m.driver_bundled);
    w.string("driver_action", m.driver_action);
    w.string("driver_phase", m.driver_phase);
    w.boolean("driver_starting_mic", m.driver_starting_mic);
    w.string("driver_message", m.driver_message);
    w.boolean("driver_error", m.driver_error);
    w.boolean("driver_stale", m.driver_stale);
    w.boolean("filter_on", m.filter_on);
    w.object("default_input");
    w.boolean("supported", m.default_input.supported);
    w.boolean("wanted", m.default_input.wanted);
    w.boolean("managing", m.default_input.managing);
    w.string("note", m.default_input.note);
    // The first close ends "default_input", the second ends "mic"; a key added between them would
    // land in the outer object.
    w.close();
    w.close();
}

}  // namespace

// Converts a linear peak to decibels: 1.0 gives 0 and 0.5 gives about -6.02. Zero, negative values
// and NaN all fail the comparison and give the floor, so the logarithm sees only positive input.
float level_db(float peak) {
    return peak > kQuietPeak ? 20.0f * std::log10(peak) : kFloorDb;
}

const char* permission_word(velmo_system::Permission permission) {
    switch (permission) {
        case velmo_system::Permission::Granted:
            return "granted";
        case velmo_system::Permission::Denied:
            return "denied";
        case velmo_system::Permission::Unknown:
            return "unknown";
    }
    return "unknown";
}

StateView build_state_view(App& app, const UpdatePort& updates) {
    // Fields not assigned below, such as platform, mic.beta and mic.monitor_supported, go out with
    // the defaults of the view types.
    StateView v;
    auto& shared = *app.service().shared();
    // Relaxed loads give no order between the values, so frames and callbacks may come from
    // neighbouring blocks. That only nudges an average and is fine for a display.
    constexpr auto relaxed = std::memory_order_relaxed;

    // 1-3: the filter.
    const velmo_system::Status status = app.service().status();
    const float voice = shared.voice.load(relaxed);
    const float in_peak = shared.in_peak.load(relaxed);
    const float out_peak = shared.out_peak.load(relaxed);
    const float load = shared.load.load(relaxed);
    const std::uint64_t callbacks = shared.callbacks.load(relaxed);
    const std::uint64_t frames = shared.frames.load(relaxed);
    const std::uint64_t silent = shared.silent_blocks.load(relaxed);
    const float block = block_ms(frames, callbacks, status.session);
    v.permission = permission_word(macos::tcc_permission(macos::kAudioCaptureService));
    v.wanted = status.wanted;
    v.running = status.running;
    v.error = status.error;
    // Without a session these fields stay empty and are written as null.
    if (status.session) {
        v.device = status.session->device;
        v.backend = status.session->backend;
        v.sample_rate = status.session->sample_rate;
        v.latency_ms = status.session->latency_ms;
        v.device_latency_ms = status.session->device_latency_ms;
    }
    v.strength = shared.strength.load(relaxed);
    v.original = !shared.enabled.load(relaxed);
    // Silent time is estimated as silent blocks times the average block length: 100 blocks of 10
    // ms show as 1000 ms.
    v.meters = Meters{voice, level_db(in_peak), level_db(out_peak), load,
                      static_cast<float>(silent) * block};
    v.model = app.model_label();
    v.version = std::string(config::kVersion);

    // 4-5: settings and updates.
    const Settings settings = app.settings();
    v.check_updates = settings.check_updates;
    v.update = updates.view();

    // 6: the microphone.
    const mic::MicStatus ms = app.mic().status();
    const mic::MicMeters mm = app.mic().meters();

    // 7-8: devices and the driver.
    const DeviceCache cache = app.devices_for_view();
    MicView& m = v.mic;
    // The raw state is the starting word; the status view below replaces it when it has something
    // more exact.
    m.driver = driver_state_word(cache.driver_state);
    if (cache.status_code != kNoDriverStatus) {
        // An empty answer leaves the raw word and the default notice, route and flags in place.
        if (auto dv = app.ports().driver->status_view(cache.status_code, cache.status_reason,
                                                      app.driver_bundled())) {
            m.driver = dv->driver;
            m.driver_notice = dv->notice;
            m.driver_route = dv->route;
            m.driver_offer_restart = dv->offer_restart;
            m.driver_stale = dv->stale;
        }
    }
    m.inputs = cache.inputs;

    // 9: the driver job.
    const DriverJob job = app.driver_job();
    // Copied only when set, so a job without an action or phase leaves the defaults of the view.
    if (job.action) m.driver_action = job.action;
    if (job.phase) m.driver_phase = job.phase;
    m.driver_message = job.message;
    m.driver_starting_mic = job.starting_mic;
    m.driver_error = job.error;

    // 10: the handover, under its state lock only.
    m.default_input.wanted = app.default_input_wanted();
    const DefaultInputState di = app.default_input();
    m.default_input.managing = di.engaged;
    m.default_input.note = di.note;

    // 11-16.
    m.monitor = monitor_word(ms.monitor.kind);
    // An old detail text must not show beside "off", so it is copied only for the other kinds.
    if (ms.monitor.kind != mic::MonitorKind::Off) m.monitor_detail = ms.monitor.detail;
    m.mic_pending = app.mic_pending();
    m.permission = permission_word(app.directory().mic_permission());
    m.input = settings.mic_input;
    m.wanted = ms.wanted;
    m.running = ms.running;
    m.error = ms.error;
    if (ms.session) {
        m.device = ms.session->device;
        m.latency_ms = ms.session->latency_ms;
        m.engine_latency_ms = ms.session->engine_latency_ms;
    }
    // Wanted and running quality may differ: when the high-quality archive is missing,
    // "high-quality" is wanted while "standard" runs.
    m.quality = quality_word(ms.quality_wanted);
    m.quality_running = quality_word(ms.quality_running);
    if (ms.quality_note) {
        m.quality_note = ms.quality_note->display();
        m.quality_note_code = ms.quality_note->code();
    }
    // These three kinds keep high quality on offer, as when the archive is missing. Any other note
    // withdraws it, as a failed checksum does.
    const bool note_allows = !ms.quality_note ||
                             ms.quality_note->kind == mic::HqErrorKind::NotInstalled ||
                             ms.quality_note->kind == mic::HqErrorKind::StartFailed ||
                             ms.quality_note->kind == mic::HqErrorKind::Stopped;
    m.quality_hq_available = app.hq_path().has_value() && note_allows;
    // Reads the settings again, so this flag can be newer than the copy that supplied mic_input
    // and check_updates.
    m.quality_notice = app.settings().mic_quality_notice;
    m.strength = app.mic().strength();
    m.monitor_wanted = app.mic().monitor_wanted();
    m.in_db = level_db(mm.in_peak);
    m.out_db = level_db(mm.out_peak);
    m.underruns = mm.underruns;
    m.model = app.mic_model_label();
    m.driver_bundled = app.driver_bundled();

    // 17: a second read, just before writing.
    m.filter_on = app.service().status().wanted;
    return v;
}

// The field types pick the overloads, so an optional becomes null and a float keeps its decimal
// point. A key added here must also go into the lists in app_test.cpp.
std::string to_json(const StateView& v) {
    Writer w;
    w.open();
    w.boolean("wanted", v.wanted);
    w.boolean("running", v.running);
    w.string("error", v.error);
    w.string("permission", v.permission);
    w.string("device", v.device);
    w.string("backend", v.backend);
    w.integer("sample_rate", v.sample_rate);
    w.number("latency_ms", v.latency_ms);
    w.number("device_latency_ms", v.device_latency_ms);
    w.number("strength", v.strength);
    w.boolean("original", v.original);
    write_meters(w, v.meters);
    w.string("model", v.model);
    w.string("platform", v.platform);
    w.string("version", v.version);
    w.boolean("check_updates", v.check_updates);
    write_update(w, v.update);
    write_mic(w, v.mic);
    w.close();
    return w.take();
}

}  // namespace velmo_desktop
