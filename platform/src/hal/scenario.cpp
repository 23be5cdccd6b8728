// Building worlds: the default world and scenario files.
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

std::string assets_dir() {
    if (const char* e = std::getenv("VELMO_SIM_ASSETS"); e && *e) return e;
#ifdef VELMO_SOURCE_DIR
    return std::string(VELMO_SOURCE_DIR) + "/assets";
#else
    return "assets";
#endif
}

// "bltn" -> 'bltn'; four characters exactly (pad with spaces).
std::optional<std::uint32_t> code(const json& j) {
    if (j.is_number_unsigned()) return j.get<std::uint32_t>();
    if (!j.is_string()) return std::nullopt;
    std::string s = j.get<std::string>();
    if (s.size() > 4 || s.empty()) return std::nullopt;
    s.resize(4, ' ');
    return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
           (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}

// Relative paths in a scenario are relative to the scenario file.
std::string resolve(const std::string& path, const std::string& base_dir) {
    if (path.empty() || path[0] == '/' || base_dir.empty()) return path;
    return base_dir + "/" + path;
}

velmo::Result<Source, std::string> parse_source(const json& j, const std::string& base_dir) {
    Source s;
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
    s.frequency_hz = j.value("frequency_hz", s.frequency_hz);
    s.amplitude = j.value("amplitude", s.amplitude);
    s.period_frames = j.value("period_frames", s.period_frames);
    s.seed = j.value("seed", s.seed);
    s.loop = j.value("loop", s.loop);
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
    d.uid = j["uid"].get<std::string>();
    d.name = j.value("name", d.uid);
    d.rate_hz = j.value("rate", d.rate_hz);
    d.input_channels = j.value("input_channels", d.input_channels);
    d.output_channels = j.value("output_channels", d.output_channels);
    d.buffer_frames = j.value("buffer_frames", d.buffer_frames);
    d.min_buffer_frames = j.value("min_buffer_frames", d.min_buffer_frames);
    d.max_buffer_frames = j.value("max_buffer_frames", d.max_buffer_frames);
    d.input_latency = j.value("input_latency", d.input_latency);
    d.output_latency = j.value("output_latency", d.output_latency);
    d.input_safety_offset = j.value("input_safety_offset", d.input_safety_offset);
    d.output_safety_offset = j.value("output_safety_offset", d.output_safety_offset);
    d.clock = j.value("clock", std::string());
    if (j.contains("transport")) {
        auto c = code(j["transport"]);
        if (!c) return Err("device " + d.uid + ": transport must be a four-character code");
        d.transport = *c;
    }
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
    if (d.rate_hz <= 0) return Err("device " + d.uid + ": rate must be positive");
    return d;
}

velmo::Result<PlayerSpec, std::string> parse_player(const json& j, const std::string& base_dir) {
    if (!j.is_object()) return Err(std::string("a player must be an object"));
    PlayerSpec p;
    p.name = j.value("name", std::string("player"));
    p.pid = j.value("pid", 0);
    p.gain = j.value("gain", 1.0f);
    auto s = parse_source(j.value("source", json()), base_dir);
    if (!s) return Err("player " + p.name + ": " + s.error());
    p.source = *s;
    return p;
}

// A file source must decode now, not turn silent later.
Res check_clip(const Source& s) {
    if (s.kind != SourceKind::Wav) return {};
    auto clip = load_clip(s.path);
    if (!clip) return Err(clip.error());
    return {};
}

// One timeline entry turned into an action on the world.
velmo::Result<std::function<void()>, std::string> parse_action(
    const json& e, const std::string& base_dir,
    const std::shared_ptr<std::map<std::string, ObjectId>>& players) {
    World& w = World::get();
    const std::string what = e.value("do", std::string());
    const std::string uid = e.value("uid", std::string());
    auto on_device = [&w, uid](auto fn) {
        return [&w, uid, fn] {
            if (auto id = w.find_device(uid)) fn(*id);
        };
    };
    if (what == "add_device") {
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
        const double rate = e.value("rate", 48000.0);
        return std::function<void()>(
            on_device([&w, rate](ObjectId id) { w.set_nominal_rate(id, rate); }));
    }
    if (what == "set_alive") {
        const bool alive = e.value("alive", true);
        return std::function<void()>(
            on_device([&w, alive](ObjectId id) { w.set_alive(id, alive); }));
    }
    if (what == "set_data_source") {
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
    if (what == "set_capture_allowed") {
        const bool allowed = e.value("allowed", true);
        return std::function<void()>([&w, allowed] { w.set_capture_allowed(allowed); });
    }
    if (what == "add_player") {
        auto p = parse_player(e.value("player", json()), base_dir);
        if (!p) return Err(p.error());
        PlayerSpec spec = *p;
        return std::function<void()>(
            [&w, spec, players] { (*players)[spec.name] = w.add_player(spec); });
    }
    if (what == "remove_player") {
        const std::string name = e.value("name", std::string());
        return std::function<void()>([&w, name, players] {
            auto it = players->find(name);
            if (it == players->end()) return;
            w.remove_player(it->second);
            players->erase(it);
        });
    }
    return Err("unknown timeline action \"" + what + "\"");
}

}  // namespace

velmo::Result<void, std::string> World::load_default(const Config& config) {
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
    const ObjectId out = add_device(spk);
    const ObjectId in = add_device(mic);
    set_default_output(out);
    set_default_input(in);
    PlayerSpec player;
    player.name = "demo";
    player.source.kind = SourceKind::Wav;
    player.source.path = assets_dir() + "/demo/speech-over-music.flac";
    player.source.loop = true;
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
    json j = json::parse(f, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Err(path + " is not a JSON object");
    const auto slash = path.find_last_of('/');
    const std::string base_dir = slash == std::string::npos ? "" : path.substr(0, slash);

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
    for (const auto& d : j.value("devices", json::array())) {
        auto spec = parse_device(d, base_dir);
        if (!spec) return Err(path + ": " + spec.error());
        if (auto ok = check_clip(spec->input); !ok) return Err(path + ": " + ok.error());
        devices.push_back(*spec);
    }
    std::vector<PlayerSpec> players;
    for (const auto& p : j.value("players", json::array())) {
        auto spec = parse_player(p, base_dir);
        if (!spec) return Err(path + ": " + spec.error());
        if (auto ok = check_clip(spec->source); !ok) return Err(path + ": " + ok.error());
        players.push_back(*spec);
    }
    auto names = std::make_shared<std::map<std::string, ObjectId>>();
    std::vector<std::pair<std::chrono::nanoseconds, std::function<void()>>> timeline;
    for (const auto& e : j.value("timeline", json::array())) {
        auto action = parse_action(e, base_dir, names);
        if (!action) return Err(path + ": " + action.error());
        timeline.emplace_back(std::chrono::milliseconds(e.value("at_ms", 0)), *action);
    }
    const std::string err = privacy::testing::load_scenario(path);
    if (!err.empty()) return Err(err);

    reset(c);
    for (const auto& d : devices) add_device(d);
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
        if (d.value("installed", true)) driver_install(d.value("version", std::string("1.0.0")));
        if (d.value("loaded", true)) driver_load();
    }
    for (const auto& p : players) (*names)[p.name] = add_player(p);
    set_capture_allowed(j.value("capture_allowed", true));
    for (auto& [at, action] : timeline) schedule(at, std::move(action));
    return {};
}

velmo::Result<void, std::string> World::load_from_environment(const Config& config) {
    if (const char* s = std::getenv("VELMO_SIM_SCENARIO"); s && *s) return load_scenario(s, config);
    return load_default(config);
}

}  // namespace hal::sim
