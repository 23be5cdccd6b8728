// Building worlds: the default world and scenario files.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include "hal/hal.hpp"
#include "hal/sim.hpp"
#include "hal/source.hpp"
#include "privacy/privacy.hpp"

namespace hal::sim {

namespace {

using json = nlohmann::json;
using velmo::Err;
using Res = velmo::Result<void, std::string>;

// An empty variable counts as unset. The last fallback is relative, so it depends on the working
// directory.
std::string assets_dir() {
    if (const char* e = std::getenv("VELMO_SIM_ASSETS"); e && *e) return e;
#ifdef VELMO_SOURCE_DIR
    return std::string(VELMO_SOURCE_DIR) + "/assets";
#else
    return "assets";
#endif
}

// What a scenario may ask for. Beyond these a device or source would cost
// unbounded memory or time, or a conversion would leave its type's range.
constexpr std::int64_t kMaxChannels = 64;
constexpr double kMinRateHz = 1000.0;
// Also the upper bound for a source's frequency_hz.
constexpr double kMaxRateHz = 768000.0;
constexpr std::int64_t kMaxBufferFrames = 8192;  // the most a device keeps room for
constexpr std::int64_t kMaxLatencyFrames = 1 << 20;
// Bounds the devices listed at the start plus those the timeline adds, not the number present at
// one moment.
constexpr std::size_t kMaxDevices = 64;
constexpr std::size_t kMaxPlayers = 64;
constexpr std::size_t kMaxTimeline = 100000;
// One day, 86,400,000 ms. In nanoseconds that is 8.64e13, well within 64 bits, so the conversion
// for the timeline cannot overflow.
constexpr std::int64_t kMaxAtMs = 24LL * 3600 * 1000;
// Applied on both sides of zero, so negative amplitudes and gains down to -1000 are accepted.
constexpr double kMaxLevel = 1000.0;  // amplitude and gain: loud, but finite

// std::to_string prints six decimals, so stripping zeros stops at the point at the latest and
// cannot eat digits before it: 1000.000000 becomes "1000." and then "1000".
std::string range_text(double lo, double hi) {
    auto num = [](double v) {
        std::string t = std::to_string(v);
        t.erase(t.find_last_not_of('0') + 1);
        if (!t.empty() && t.back() == '.') t.pop_back();
        return t;
    };
    return num(lo) + " to " + num(hi);
}

std::string not_a_number(const char* key, const json& v) {
    return std::string("\"") + key + "\": type must be number, but is " + v.type_name();
}

// A whole number at `key` within [lo, hi], or `fallback` when the key is
// absent. The range is checked before any conversion.
velmo::Result<std::int64_t, std::string> whole(const json& j, const char* key, std::int64_t lo,
                                               std::int64_t hi, std::int64_t fallback) {
    // The fallback is returned without a range check. A key that is present but null does not
    // count as absent: it falls through to the type error at the end.
    if (!j.contains(key)) return fallback;
    const json& v = j[key];
    const std::string bad = std::string("\"") + key + "\" must be a whole number from " +
                            std::to_string(lo) + " to " + std::to_string(hi);
    // Must come before the signed test, which is true for unsigned values as well:
    // 18446744073709551615 read as signed would turn into -1 and the wrong number would be
    // checked.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        // Needs hi to be zero or more, as a negative one would become huge in the cast. Once u is
        // at most hi it fits the signed type, so the second comparison is exact.
        if (u > static_cast<std::uint64_t>(hi) || static_cast<std::int64_t>(u) < lo)
            return Err(bad);
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (i < lo || i > hi) return Err(bad);
        return i;
    }
    // Whole numbers written with a point or exponent pass, so 512.0 is taken as 512 while 512.5 is
    // refused. The negated comparison also refuses NaN, and the range is settled before the cast
    // because casting an out-of-range double is undefined.
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!(d >= static_cast<double>(lo) && d <= static_cast<double>(hi)) || std::trunc(d) != d)
            return Err(bad);
        return static_cast<std::int64_t>(d);
    }
    return Err(not_a_number(key, v));
}

// A finite number at `key` within [lo, hi], or `fallback` when absent.
velmo::Result<double, std::string> real(const json& j, const char* key, double lo, double hi,
                                        double fallback) {
    if (!j.contains(key)) return fallback;
    const json& v = j[key];
    const std::string bad =
        std::string("\"") + key + "\" must be a number from " + range_text(lo, hi);
    // Integers are numbers here too, so 48000 and 48000.0 are read alike.
    if (!v.is_number()) return Err(not_a_number(key, v));
    const double d = v.get<double>();
    // Written as a negation so that NaN, for which both comparisons are false, is refused.
    if (!(d >= lo && d <= hi)) return Err(bad);
    return d;
}

// "bltn" -> 'bltn'; four characters exactly (pad with spaces).
std::optional<std::uint32_t> code(const json& j) {
    // The code may also be given as its plain number: 1651274862 is 0x626C746E, the same as
    // "bltn". A negative number is neither unsigned nor a string and gives none.
    if (j.is_number_unsigned()) {
        const auto u = j.get<std::uint64_t>();
        if (u > UINT32_MAX) return std::nullopt;
        return static_cast<std::uint32_t>(u);
    }
    if (!j.is_string()) return std::nullopt;
    std::string s = j.get<std::string>();
    if (s.size() > 4 || s.empty()) return std::nullopt;
    // Shorter strings are padded on the right: "usb" becomes "usb " and gives 0x75736220.
    s.resize(4, ' ');
    // The first character lands in the highest byte. Going through uint8_t keeps a character above
    // 0x7F from being sign-extended over the other bytes.
    return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
           (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}

// Relative paths in a scenario are relative to the scenario file.
std::string resolve(const std::string& path, const std::string& base_dir) {
    // With the base "scenes", "clips/a.wav" becomes "scenes/clips/a.wav". A scenario named without
    // a folder has an empty base, so its paths stay relative to the working directory.
    if (path.empty() || path[0] == '/' || base_dir.empty()) return path;
    return base_dir + "/" + path;
}

velmo::Result<Source, std::string> parse_source(const json& j, const std::string& base_dir) {
    Source s;
    // Null gives the default source; parse_player relies on this when a player names none.
    if (j.is_null()) return s;
    if (!j.is_object()) return Err(std::string("a source must be an object"));
    const std::string kind = j.value("kind", std::string("silence"));
    if (kind == "silence")
        s.kind = SourceKind::Silence;
    else if (kind == "sine")
        s.kind = SourceKind::Sine;
    else if (kind == "noise")
        s.kind = SourceKind::Noise;
    else if (kind == "impulse")
        s.kind = SourceKind::Impulse;
    else if (kind == "wav" || kind == "file")
        s.kind = SourceKind::Wav;
    else
        return Err("unknown source kind \"" + kind + "\"");
    // These fields are checked whatever the kind, so a sine with a bad period_frames is refused
    // too. Absent ones keep the defaults of Source.
    auto frequency = real(j, "frequency_hz", 0.0, kMaxRateHz, s.frequency_hz);
    if (!frequency) return Err(frequency.error());
    s.frequency_hz = *frequency;
    auto amplitude = real(j, "amplitude", -kMaxLevel, kMaxLevel, s.amplitude);
    if (!amplitude) return Err(amplitude.error());
    s.amplitude = static_cast<float>(*amplitude);
    auto period = whole(j, "period_frames", 1, UINT32_MAX, s.period_frames);
    if (!period) return Err(period.error());
    s.period_frames = static_cast<std::uint32_t>(*period);
    if (j.contains("seed")) {
        // Any 64-bit pattern is a seed, but only a whole number is one.
        const json& seed = j["seed"];
        if (!seed.is_number_unsigned() && !seed.is_number_integer())
            return Err(std::string("\"seed\" must be a whole number"));
        // A negative seed keeps its bit pattern: -1 becomes 0xFFFFFFFFFFFFFFFF.
        s.seed = seed.is_number_unsigned() ? seed.get<std::uint64_t>()
                                           : static_cast<std::uint64_t>(seed.get<std::int64_t>());
    }
    // A value that is not a boolean makes the JSON library throw; load_scenario turns that into an
    // error text. The other value() calls with a typed fallback rely on the same catch.
    s.loop = j.value("loop", s.loop);
    // Only the presence of the path is checked here; whether the file decodes is for check_clip.
    if (s.kind == SourceKind::Wav) {
        if (!j.contains("path") || !j["path"].is_string())
            return Err(std::string("a file source needs \"path\""));
        s.path = resolve(j["path"].get<std::string>(), base_dir);
    }
    return s;
}

velmo::Result<DeviceSpec, std::string> parse_device(const json& j, const std::string& base_dir) {
    if (!j.is_object() || !j.contains("uid") || !j["uid"].is_string())
        return Err(std::string("a device needs a \"uid\""));
    DeviceSpec d;
    // Read first because the error texts below name the device by it.
    d.uid = j["uid"].get<std::string>();
    d.name = j.value("name", d.uid);
    auto rate = real(j, "rate", kMinRateHz, kMaxRateHz, d.rate_hz);
    if (!rate) return Err("device " + d.uid + ": " + rate.error());
    d.rate_hz = *rate;
    // Each row points into d, so the loop below both takes the default from the field and writes
    // the result back to it. A new whole-number field needs only a row here, with an upper limit
    // that fits 32 bits.
    struct Field {
        const char* key;
        std::uint32_t* value;
        std::int64_t lo, hi;
    } fields[] = {
        {"input_channels", &d.input_channels, 0, kMaxChannels},
        {"output_channels", &d.output_channels, 0, kMaxChannels},
        {"buffer_frames", &d.buffer_frames, 1, kMaxBufferFrames},
        {"min_buffer_frames", &d.min_buffer_frames, 1, kMaxBufferFrames},
        {"max_buffer_frames", &d.max_buffer_frames, 1, kMaxBufferFrames},
        {"input_latency", &d.input_latency, 0, kMaxLatencyFrames},
        {"output_latency", &d.output_latency, 0, kMaxLatencyFrames},
        {"input_safety_offset", &d.input_safety_offset, 0, kMaxLatencyFrames},
        {"output_safety_offset", &d.output_safety_offset, 0, kMaxLatencyFrames},
    };
    // The limits in the table make the narrowing to 32 bits lossless.
    for (const Field& f : fields) {
        auto v = whole(j, f.key, f.lo, f.hi, *f.value);
        if (!v) return Err("device " + d.uid + ": " + v.error());
        *f.value = static_cast<std::uint32_t>(*v);
    }
    d.clock = j.value("clock", std::string());
    if (j.contains("transport")) {
        auto c = code(j["transport"]);
        if (!c) return Err("device " + d.uid + ": transport must be a four-character code");
        d.transport = *c;
    }
    // The key has no direction in its name, but the code is stored for the output side.
    if (j.contains("data_source")) {
        auto c = code(j["data_source"]);
        if (!c) return Err("device " + d.uid + ": data_source must be a four-character code");
        d.output_data_source = *c;
    }
    if (j.contains("input")) {
        auto s = parse_source(j["input"], base_dir);
        if (!s) return Err("device " + d.uid + ": " + s.error());
        d.input = *s;
    }
    return d;
}

velmo::Result<PlayerSpec, std::string> parse_player(const json& j, const std::string& base_dir) {
    if (!j.is_object()) return Err(std::string("a player must be an object"));
    PlayerSpec p;
    p.name = j.value("name", std::string("player"));
    auto pid = whole(j, "pid", 0, INT32_MAX, 0);
    if (!pid) return Err("player " + p.name + ": " + pid.error());
    p.pid = static_cast<std::int32_t>(*pid);
    auto gain = real(j, "gain", -kMaxLevel, kMaxLevel, 1.0);
    if (!gain) return Err("player " + p.name + ": " + gain.error());
    p.gain = static_cast<float>(*gain);
    // An absent source arrives as null and becomes the default source.
    auto s = parse_source(j.value("source", json()), base_dir);
    if (!s) return Err("player " + p.name + ": " + s.error());
    p.source = *s;
    return p;
}

// A file source must decode now, not turn silent later.
Res check_clip(const Source& s) {
    // Only file sources have anything to load; the other kinds pass at once.
    if (s.kind != SourceKind::Wav) return {};
    auto clip = load_clip(s.path);
    if (!clip) return Err(clip.error());
    return {};
}

// One timeline entry turned into an action on the world.
velmo::Result<std::function<void()>, std::string> parse_action(
    const json& e, const std::string& base_dir,
    const std::shared_ptr<std::map<std::string, ObjectId>>& players) {
    // The actions keep this reference and run long after parsing, so the world must outlive
    // everything scheduled on it.
    World& w = World::get();
    const std::string what = e.value("do", std::string());
    const std::string uid = e.value("uid", std::string());
    // Looks the device up when the action runs, not when it is parsed, so an entry may name a
    // device that an earlier entry adds. If no device has the uid at that moment, the action does
    // nothing.
    auto on_device = [&w, uid](auto fn) {
        return [&w, uid, fn] {
            if (auto id = w.find_device(uid)) fn(*id);
        };
    };
    if (what == "add_device") {
        // Parsed while loading, so a bad device fails the load instead of surfacing in the middle
        // of a run. The finished spec is copied into the action.
        auto d = parse_device(e.value("device", json()), base_dir);
        if (!d) return Err(d.error());
        DeviceSpec spec = *d;
        return std::function<void()>([&w, spec] { w.add_device(spec); });
    }
    if (what == "remove_device")
        return std::function<void()>(on_device([&w](ObjectId id) { w.remove_device(id); }));
    if (what == "set_default_input")
        return std::function<void()>(on_device([&w](ObjectId id) { w.set_default_input(id); }));
    if (what == "set_default_output")
        return std::function<void()>(on_device([&w](ObjectId id) { w.set_default_output(id); }));
    if (what == "set_rate") {
        // Without a "rate" the entry asks for 48000 Hz.
        auto r = real(e, "rate", kMinRateHz, kMaxRateHz, 48000.0);
        if (!r) return Err("set_rate: " + r.error());
        const double rate = *r;
        return std::function<void()>(
            on_device([&w, rate](ObjectId id) { w.set_nominal_rate(id, rate); }));
    }
    if (what == "set_alive") {
        const bool alive = e.value("alive", true);
        return std::function<void()>(
            on_device([&w, alive](ObjectId id) { w.set_alive(id, alive); }));
    }
    if (what == "set_data_source") {
        // A missing "source" is passed on as null, for which code gives none, so the key is
        // required.
        auto c = code(e.value("source", json()));
        if (!c) return Err(std::string("set_data_source needs a four-character \"source\""));
        const std::uint32_t src = *c;
        return std::function<void()>(
            on_device([&w, src](ObjectId id) { w.set_output_data_source(id, src); }));
    }
    if (what == "set_running_elsewhere") {
        const bool running = e.value("running", true);
        return std::function<void()>(
            on_device([&w, running](ObjectId id) { w.set_running_elsewhere(id, running); }));
    }
    if (what == "driver_install") {
        const std::string version = e.value("version", std::string("1.0.0"));
        return std::function<void()>([&w, version] { w.driver_install(version); });
    }
    if (what == "driver_load") return std::function<void()>([&w] { w.driver_load(); });
    if (what == "driver_unload") return std::function<void()>([&w] { w.driver_unload(); });
    if (what == "driver_uninstall") return std::function<void()>([&w] { w.driver_uninstall(); });
    if (what == "restart_audio_server")
        return std::function<void()>([&w] { w.restart_audio_server(); });
    if (what == "set_capture_allowed") {
        const bool allowed = e.value("allowed", true);
        return std::function<void()>([&w, allowed] { w.set_capture_allowed(allowed); });
    }
    if (what == "add_player") {
        auto p = parse_player(e.value("player", json()), base_dir);
        if (!p) return Err(p.error());
        PlayerSpec spec = *p;
        // The id exists only once the player is added, so it is noted in the shared map at that
        // time for a later remove_player. A second player of the same name takes over the entry.
        return std::function<void()>(
            [&w, spec, players] { (*players)[spec.name] = w.add_player(spec); });
    }
    if (what == "remove_player") {
        const std::string name = e.value("name", std::string());
        return std::function<void()>([&w, name, players] {
            // The name is looked up at run time; an unknown or already removed player is passed
            // over.
            auto it = players->find(name);
            if (it == players->end()) return;
            w.remove_player(it->second);
            // Forgetting the name keeps a repeated removal from using the old id again.
            players->erase(it);
        });
    }
    // An entry without "do" ends here too, with an empty action name.
    return Err("unknown timeline action \"" + what + "\"");
}

}  // namespace

velmo::Result<void, std::string> World::load_default(const Config& config) {
    // Clears the world before the devices are added, so calling this on a world in use replaces
    // its contents.
    reset(config);
    DeviceSpec spk;
    spk.uid = "BuiltInSpeakerDevice";
    spk.name = "Built-in Speakers";
    spk.output_channels = 2;
    spk.output_latency = 24;
    spk.output_safety_offset = 16;
    spk.output_data_source = kDataSourceInternalSpeaker;
    DeviceSpec mic;
    mic.uid = "BuiltInMicrophoneDevice";
    mic.name = "Built-in Microphone";
    mic.input_channels = 1;
    mic.output_channels = 0;
    mic.input_latency = 32;
    mic.input_safety_offset = 16;
    // The ids come from adding the devices, so the defaults can be set only afterwards.
    const ObjectId out = add_device(spk);
    const ObjectId in = add_device(mic);
    set_default_output(out);
    set_default_input(in);
    PlayerSpec player;
    player.name = "demo";
    player.source.kind = SourceKind::Wav;
    player.source.path = assets_dir() + "/demo/speech-over-music.flac";
    player.source.loop = true;
    // A missing or undecodable clip is not an error: the source is reset, which also drops the
    // path and the loop flag, and becomes a sine with default settings.
    if (!check_clip(player.source)) {
        // Without the clip the world still plays something recognisable.
        player.source = Source{};
        player.source.kind = SourceKind::Sine;
    }
    add_player(player);
    return {};
}

velmo::Result<void, std::string> World::load_scenario(const std::string& path,
                                                      const Config& config) {
    // A value of the wrong type makes the JSON reader throw; report it as
    // the file's fault instead of letting it escape.
    try {
        return load_scenario_checked(path, config);
    } catch (const nlohmann::json::exception& e) {
        return Err(path + ": " + e.what());
    }
}

velmo::Result<void, std::string> World::load_scenario_checked(const std::string& path,
                                                              const Config& config) {
    std::ifstream f(path);
    if (!f) return Err("cannot open the scenario " + path);
    // With exceptions off, a syntax error gives a discarded value, which the next line reports
    // together with valid JSON that is not an object.
    json j = json::parse(f, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Err(path + " is not a JSON object");
    const auto slash = path.find_last_of('/');
    // For "scenes/a.json" the base is "scenes"; for "a.json" it is empty.
    const std::string base_dir = slash == std::string::npos ? "" : path.substr(0, slash);

    // The caller's config is copied because the file may override its clock mode, while a world_id
    // set by the caller wins over the one in the file.
    Config c = config;
    if (j.contains("clock")) {
        const std::string mode = j.value("clock", std::string());
        if (mode == "manual")
            c.mode = ClockMode::Manual;
        else if (mode == "realtime")
            c.mode = ClockMode::Realtime;
        else
            return Err(path + ": \"clock\" must be \"manual\" or \"realtime\"");
    }
    if (j.contains("world_id") && c.world_id.empty())
        c.world_id = j.value("world_id", std::string());

    // Parse everything before touching the world, so a bad file changes nothing.
    std::vector<DeviceSpec> devices;
    const json device_list = j.value("devices", json::array());
    if (device_list.size() > kMaxDevices)
        return Err(path + ": \"devices\" holds more than " + std::to_string(kMaxDevices));
    for (const auto& d : device_list) {
        auto spec = parse_device(d, base_dir);
        if (!spec) return Err(path + ": " + spec.error());
        // The clip is decoded here only to prove that it can be; the spec keeps just the path.
        if (auto ok = check_clip(spec->input); !ok) return Err(path + ": " + ok.error());
        devices.push_back(*spec);
    }
    std::vector<PlayerSpec> players;
    const json player_list = j.value("players", json::array());
    if (player_list.size() > kMaxPlayers)
        return Err(path + ": \"players\" holds more than " + std::to_string(kMaxPlayers));
    for (const auto& p : player_list) {
        auto spec = parse_player(p, base_dir);
        if (!spec) return Err(path + ": " + spec.error());
        if (auto ok = check_clip(spec->source); !ok) return Err(path + ": " + ok.error());
        players.push_back(*spec);
    }
    // Shared by this function and the timeline's player actions, which still need the map after
    // the load has returned. It is filled only when players are really added.
    auto names = std::make_shared<std::map<std::string, ObjectId>>();
    std::vector<std::pair<std::chrono::nanoseconds, std::function<void()>>> timeline;
    const json events = j.value("timeline", json::array());
    if (events.size() > kMaxTimeline)
        return Err(path + ": \"timeline\" holds more than " + std::to_string(kMaxTimeline));
    // Starts from the listed devices and grows with each add_device entry; removals give nothing
    // back. With 60 devices listed, four more may be added and the fifth is refused.
    std::size_t added = devices.size();
    for (const auto& e : events) {
        if (!e.is_object()) return Err(path + ": a timeline entry must be an object");
        // An entry without "at_ms" is due at 0.
        auto at = whole(e, "at_ms", 0, kMaxAtMs, 0);
        if (!at) return Err(path + ": timeline: " + at.error());
        // Devices added later count too: each costs its buffers for good.
        if (e.value("do", std::string()) == "add_device" && ++added > kMaxDevices)
            return Err(path + ": more than " + std::to_string(kMaxDevices) +
                       " devices with those the timeline adds");
        auto action = parse_action(e, base_dir, names);
        if (!action) return Err(path + ": " + action.error());
        timeline.emplace_back(std::chrono::milliseconds(*at), *action);
    }
    // The privacy simulation reads the same file. It is asked before the reset, so an error from
    // it leaves the current world in place.
    const std::string err = privacy::testing::load_scenario(path);
    if (!err.empty()) return Err(err);

    reset(c);
    for (const auto& d : devices) add_device(d);
    // Prefers the device the file names. If the key is absent or its uid unknown, it takes the
    // first listed device with channels in the wanted direction, and 0 when there is none. It
    // needs the devices to be in the world already, as it looks up their ids.
    auto pick = [&](const char* key, bool input) -> ObjectId {
        if (j.contains(key) && j[key].is_string())
            if (auto id = find_device(j[key].get<std::string>())) return *id;
        for (const auto& d : devices)
            if (input ? d.input_channels : d.output_channels) return *find_device(d.uid);
        return 0;
    };
    set_default_input(pick("default_input", true));
    set_default_output(pick("default_output", false));
    if (j.contains("driver")) {
        const json& d = j["driver"];
        // Both flags count as true when absent, so an empty "driver" object installs version 1.0.0
        // and loads it, while leaving out "driver" does neither.
        if (d.value("installed", true)) driver_install(d.value("version", std::string("1.0.0")));
        if (d.value("loaded", true)) driver_load();
    }
    // Records the ids so that the timeline can remove these players by name as well.
    for (const auto& p : players) (*names)[p.name] = add_player(p);
    set_capture_allowed(j.value("capture_allowed", true));
    // Scheduled last, when the devices, the defaults and the players' names that the actions look
    // up are in place.
    for (auto& [at, action] : timeline) schedule(at, std::move(action));
    return {};
}

velmo::Result<void, std::string> World::load_from_environment(const Config& config) {
    // An empty variable counts as unset. A scenario that fails to load is returned as an error and
    // does not fall back to the default world.
    if (const char* s = std::getenv("VELMO_SIM_SCENARIO"); s && *s) return load_scenario(s, config);
    return load_default(config);
}

}  // namespace hal::sim
