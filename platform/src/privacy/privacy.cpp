/*
 * Simulates a system permission framework that is reached like a loaded library: open() checks a
 * path and yields a handle, symbol() turns a name into one of two entry points, and those report
 * or ask for a service's answer. The state sits in one world behind one mutex, filled on first use
 * from the scenario file that an environment variable names, unless reset() or load_scenario()
 * came first. Scripted answers arrive later on a dispatch queue, with the lock released before the
 * completion runs. The testing functions replace parts of that world or all of it.
 */
#include "privacy/privacy.hpp"

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>
#include <vector>

#include "velmo/fatal.hpp"

namespace privacy {

// Carries no data; callers hold just its address, which symbol() compares with the one instance in
// the world.
struct Library {};

namespace {

// Where the simulated system keeps the framework, and its entry names.
constexpr std::string_view kInstallPath =
    "/System/Library/PrivateFrameworks/TCC.framework/Versions/A/TCC";
constexpr std::string_view kPreflightName = "TCCAccessPreflight";
constexpr std::string_view kRequestName = "TCCAccessRequest";
constexpr const char* kScenarioVariable = "VELMO_SIM_SCENARIO";

using testing::Framework;
using testing::Script;

// A delivered answer outranks the script: from then on both preflight and new requests go by it.
struct ServiceState {
    Script script;
    std::optional<bool> answered;  // the user's answer once delivered
    std::size_t requests = 0;
};

// The mutex guards everything here except the queue and the library's address, which are used
// without it.
struct World {
    std::mutex mutex;
    bool initialised = false;
    Framework framework;
    std::map<std::string, ServiceState, std::less<>> services;
    // Completions of prompts that have no scripted answer. They are kept alive, uncalled, until
    // the world is cleared.
    std::vector<Completion> unanswered;
    std::uint64_t generation = 0;  // bumped by reset: older answers are dropped
    dispatch::Queue queue = dispatch::Queue::create("velmo.sim.privacy");
    Library library;
};

// Never destroyed: answers may still be due while the process exits.
World& world() {
    static World* const instance = new World;
    return *instance;
}

// Holds a whole scenario before the world is touched, so a bad file changes nothing. No framework
// here means the world keeps the one it has.
struct Parsed {
    std::optional<Framework> framework;
    std::map<std::string, Script, std::less<>> scripts;
};

// Integers pass through unchanged, so a scenario can also script codes that have no text form.
std::optional<std::int32_t> preflight_code(const nlohmann::json& v) {
    if (v.is_number_integer()) return v.get<std::int32_t>();
    if (!v.is_string()) return std::nullopt;
    const auto& s = v.get_ref<const std::string&>();
    if (s == "granted") return 0;
    if (s == "denied") return 1;
    if (s == "undecided") return 2;
    return std::nullopt;
}

// Returns an error text, empty on success. On failure `out` may be half filled and must be
// discarded. As an example, {"answer": "denied", "after_ms": 50} starts from undecided, then gets
// the answer false and a delay of 50 ms, and keeps undecided's preflight code.
std::string parse_script(const std::string& service, const nlohmann::json& v, Script& out) {
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        if (s == "granted") {
            out = Script::granted();
        } else if (s == "denied") {
            out = Script::denied();
        } else if (s == "undecided" || s == "never") {
            out = Script::undecided();
        } else {
            return "permissions." + service + ": unknown answer \"" + s + "\"";
        }
        return {};
    }
    if (!v.is_object()) return "permissions." + service + ": expected a text or an object";
    out = Script::undecided();
    if (auto a = v.find("answer"); a != v.end()) {
        if (a->is_null()) {
            out.answer.reset();
        } else if (a->is_string() && (*a == "granted" || *a == "denied")) {
            out.answer = *a == "granted";
        } else {
            return "permissions." + service + ".answer: expected \"granted\", \"denied\" or null";
        }
    }
    if (auto ms = v.find("after_ms"); ms != v.end()) {
        if (!ms->is_number_unsigned()) {
            return "permissions." + service + ".after_ms: expected a whole number of ms";
        }
        out.after = std::chrono::milliseconds(ms->get<std::uint32_t>());
    }
    if (auto p = v.find("preflight"); p != v.end()) {
        auto code = preflight_code(*p);
        if (!code) return "permissions." + service + ".preflight: expected an answer or a code";
        out.preflight = *code;
    }
    return {};
}

std::string parse_scenario(const std::string& path, Parsed& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "cannot read scenario " + path;
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions turned off, malformed text comes back as a discarded value, which the next
    // line turns into an error.
    const auto doc = nlohmann::json::parse(text.str(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return "scenario " + path + " is not a JSON object";
    if (auto f = doc.find("privacy_framework"); f != doc.end()) {
        Framework fw;
        if (f->is_boolean()) {
            fw.loadable = f->get<bool>();
        } else if (f->is_object()) {
            // A key left out keeps the default from Framework; other keys in the object are
            // ignored.
            for (auto [key, field] :
                 {std::pair{"preflight", &fw.preflight}, std::pair{"request", &fw.request}}) {
                auto e = f->find(key);
                if (e == f->end()) continue;
                if (!e->is_boolean())
                    return std::string("privacy_framework.") + key + ": expected true or false";
                *field = e->get<bool>();
            }
        } else {
            return "privacy_framework: expected true, false or an object";
        }
        out.framework = fw;
    }
    if (auto p = doc.find("permissions"); p != doc.end()) {
        if (!p->is_object()) return "permissions: expected an object";
        for (const auto& [service, value] : p->items()) {
            Script script;
            if (auto err = parse_script(service, value, script); !err.empty()) return err;
            out.scripts[service] = script;
        }
    }
    return {};
}

// Needs the lock. A service named in the scenario is replaced whole, so its earlier answer and
// request count go too.
void apply(World& w, Parsed parsed) {
    if (parsed.framework) w.framework = *parsed.framework;
    for (auto& [service, script] : parsed.scripts)
        w.services[service] = ServiceState{script, {}, 0};
}

// Back to the default world, with the lock held; pending completions move
// to `dropped` so the caller releases them after unlocking.
void clear(World& w, std::vector<Completion>& dropped) {
    // Marks the world as set up, so a later first use does not load the environment's scenario
    // over it.
    w.initialised = true;
    w.framework = Framework{};
    w.services.clear();
    dropped.swap(w.unanswered);
    ++w.generation;
}

// Called with the lock held.
void ensure_initialised(World& w) {
    if (w.initialised) return;
    w.initialised = true;
    const char* path = std::getenv(kScenarioVariable);
    if (path == nullptr || *path == '\0') return;
    Parsed parsed;
    if (auto err = parse_scenario(path, parsed); !err.empty()) {
        velmo::fatal("privacy: " + err);
    }
    apply(w, std::move(parsed));
}

// A service without any state reports 0, in line with request_entry, which grants such a service.
// A null name counts as the empty one.
std::int32_t preflight_entry(const char* service, Options /*options*/) {
    World& w = world();
    std::lock_guard lock(w.mutex);
    ensure_initialised(w);
    auto it = w.services.find(std::string_view(service ? service : ""));
    if (it == w.services.end()) return 0;
    if (it->second.answered) return *it->second.answered ? 0 : 1;
    return it->second.script.preflight;
}

// With a script of denied after 50 ms, the first completion gets false after 50 ms; from then on
// preflight gives 1 and a new request gets false with no delay. A service without a script is
// entered as granted, so its requests are counted as well.
void request_entry(const char* service, Options /*options*/, Completion completion) {
    World& w = world();
    std::unique_lock lock(w.mutex);
    ensure_initialised(w);
    const std::string name(service ? service : "");
    ServiceState& state =
        w.services.try_emplace(name, ServiceState{Script::granted(), {}, 0}).first->second;
    ++state.requests;
    std::optional<bool> answer = state.answered ? state.answered : state.script.answer;
    if (!answer) {
        w.unanswered.push_back(std::move(completion));  // the prompt stays open
        return;
    }
    // A decided service answers again at once; a prompt answers after its delay.
    const auto delay = state.answered ? std::chrono::milliseconds(0) : state.script.after;
    const std::uint64_t generation = w.generation;
    lock.unlock();
    // The task takes copies of the name and answer: once the lock is gone, a reset may destroy the
    // state they came from.
    w.queue.async_after(delay, [&w, name, generation, granted = *answer, completion] {
        {
            std::lock_guard inner(w.mutex);
            if (w.generation != generation) return;
            w.services[name].answered = granted;
        }
        // Runs after the inner lock has ended, so a completion may call back in here without
        // deadlocking on the mutex.
        completion(granted);
    });
}

}  // namespace

Library* open(const char* path, int /*mode*/) {
    World& w = world();
    std::lock_guard lock(w.mutex);
    ensure_initialised(w);
    if (!w.framework.loadable || path == nullptr || std::string_view(path) != kInstallPath) {
        return nullptr;
    }
    return &w.library;
}

// The caller must cast the result back to the entry's own signature before calling it. An entry
// switched off in the framework gives null, as an unknown name does.
Symbol symbol(Library* library, const char* name) {
    World& w = world();
    if (library != &w.library || name == nullptr) return nullptr;
    std::lock_guard lock(w.mutex);
    const std::string_view n(name);
    if (n == kPreflightName && w.framework.preflight) {
        return reinterpret_cast<Symbol>(&preflight_entry);
    }
    if (n == kRequestName && w.framework.request) {
        return reinterpret_cast<Symbol>(&request_entry);
    }
    return nullptr;
}

namespace testing {

void reset() {
    World& w = world();
    std::vector<Completion> dropped;
    {
        std::lock_guard lock(w.mutex);
        clear(w, dropped);
    }
    // Released outside the lock: a completion's owner may react to its release.
    dropped.clear();
}

void set_framework(Framework framework) {
    World& w = world();
    std::lock_guard lock(w.mutex);
    ensure_initialised(w);
    w.framework = framework;
}

// Starts the service afresh, but does not cancel an answer already on its way from an earlier
// request; clearing the world does that.
void set_script(std::string_view service, Script script) {
    World& w = world();
    std::lock_guard lock(w.mutex);
    ensure_initialised(w);
    w.services[std::string(service)] = ServiceState{script, {}, 0};
}

// Parses before taking the lock, so an error leaves the current world and its pending answers as
// they were.
std::string load_scenario(const std::string& path) {
    Parsed parsed;
    if (auto err = parse_scenario(path, parsed); !err.empty()) return err;
    World& w = world();
    std::vector<Completion> dropped;
    {
        std::lock_guard lock(w.mutex);
        clear(w, dropped);
        apply(w, std::move(parsed));
    }
    dropped.clear();
    return {};
}

std::size_t request_count(std::string_view service) {
    World& w = world();
    std::lock_guard lock(w.mutex);
    auto it = w.services.find(service);
    return it == w.services.end() ? 0 : it->second.requests;
}

void drain() {
    world().queue.barrier();
}

}  // namespace testing
}  // namespace privacy
