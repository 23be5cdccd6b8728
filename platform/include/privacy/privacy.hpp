// The privacy framework: permission preflight and request for protected
// services (system-audio capture, microphone), loaded at run time through a
// dynamic-loader style interface, as the system's private framework is.
//
//   privacy::Library* lib = privacy::open(path, privacy::kLazy);   // null: no framework
//   auto preflight = reinterpret_cast<privacy::PreflightFn>(privacy::symbol(lib, name));
//
// The simulated framework answers from a script per service: the preflight
// code (0 granted, 1 denied, other undecided) and what the user answers to a
// request (granted, denied, or nothing) after how long. A request's answer,
// once given, is what later preflights report. Completions run on the
// framework's own serial queue, never on the caller's thread; a request the
// user never answers keeps its completion until the world is reset.
//
// The script comes from the scenario file named by VELMO_SIM_SCENARIO (read
// once, on first use; a file that cannot be read or parsed is fatal), or
// from `testing::` calls. Scenario keys:
//   "privacy_framework": false | true | {"preflight": bool, "request": bool}
//   "permissions": {"<service>": "granted" | "denied" | "undecided" | "never"
//                   | {"answer": "granted"|"denied"|null, "after_ms": N,
//                      "preflight": "granted"|"denied"|"undecided"|<int>}}
// "undecided" and "never": preflight undecided, the prompt is never answered.
// The object form's preflight defaults to undecided. Without a scenario the
// framework is present and every service is granted.
//
// Every call is thread-safe; none is for audio threads (locks, allocation).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dispatch/dispatch.hpp"

namespace privacy {

struct Library;  // opaque; never closed

inline constexpr int kLazy = 1;

// Opens the library at `path`; null when there is none.
Library* open(const char* path, int mode);
// Any entry point's type; cast to the real one (as with a dynamic loader).
using Symbol = void (*)();
// The entry point `name` of `library`, or null.
Symbol symbol(Library* library, const char* name);

// The framework's entry points. Options are always null here.
using Options = const void*;
using Completion = dispatch::SharedBlock<void(bool)>;
using PreflightFn = std::int32_t (*)(const char* service, Options options);
using RequestFn = void (*)(const char* service, Options options, Completion completion);

namespace testing {

struct Script {
    std::int32_t preflight = 0;         // code before any answer
    std::optional<bool> answer = true;  // the user's answer to a request; none: never
    std::chrono::milliseconds after{0};

    static Script granted() { return {0, true, {}}; }
    static Script denied() { return {1, false, {}}; }
    static Script undecided() { return {2, std::nullopt, {}}; }
    static Script answered_after(bool granted, std::chrono::milliseconds after) {
        return {2, granted, after};
    }
};

struct Framework {
    bool loadable = true;
    bool preflight = true;  // entry point present
    bool request = true;
};

// Framework present, nothing scripted (every service granted), no requests
// counted. Answers still pending are dropped undelivered and unanswered
// completions are released. The scenario variable is not read afterwards.
void reset();
void set_framework(Framework framework);
void set_script(std::string_view service, Script script);
// Replaces the whole privacy world (as `reset`) by the privacy keys of a
// scenario file; returns an error text, empty on success (nothing changes
// on an error).
std::string load_scenario(const std::string& path);
// Requests made for `service` since the last reset.
std::size_t request_count(std::string_view service);
// Waits until every answer that is due has been delivered.
void drain();

}  // namespace testing
}  // namespace privacy
