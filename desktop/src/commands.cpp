/*
 * Dispatches named commands with JSON arguments to the application. handle_command looks the name
 * up in kCommands, checks that there is an app, parses the arguments and wraps name, arguments and
 * app in a Call, which the handler reads through typed getters. A getter that cannot deliver
 * throws ArgError, which handle_command turns into a BadArgument reply. Handlers act through App,
 * its mic and its ports; cmd_state returns a state view as JSON, and the others answer null or an
 * error text.
 */
#include "velmo_desktop/commands.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>

#include "json_text.hpp"
#include "velmo_desktop/status_view.hpp"

namespace velmo_desktop {
namespace {

using nlohmann::json;
using Outcome = CommandReply::Outcome;

constexpr const char* kPrivacyCapturePane =
    "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_AudioCapture";
constexpr const char* kPrivacyMicPane =
    "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_Microphone";
// The maker's pages: deployment configuration. The reserved ".invalid"
// domain keeps a development build from reaching any real host.
constexpr const char* kSiteAddress = "https://velmo.invalid/";
constexpr const char* kDownloadAddress = "https://velmo.invalid/download";

// An argument that cannot be had ends the command with this text.
struct ArgError {
    std::string text;
};

// One decoded call: the command's name and its arguments.
class Call {
public:
    Call(std::string_view name, const json& args, std::shared_ptr<App> app)
        : name_(name), args_(args), app_(std::move(app)) {}

    std::string_view name() const { return name_; }
    App& app() const { return *app_; }
    // For work that outlives the command: a copy of this pointer keeps the App alive.
    const std::shared_ptr<App>& handle() const { return app_; }

    bool on() const { return boolean("on"); }

    // Strict about type: 1 or "true" is refused, not converted.
    bool boolean(const char* key) const {
        const json& v = require(key);
        if (!v.is_boolean()) throw wrong(key, "a boolean", v);
        return v.get<bool>();
    }

    // A strength, clamped to 0..1 (an overflowing number is infinite as
    // f32 and clamps too).
    float strength(const char* key) const {
        const json& v = require(key);
        if (!v.is_number()) throw wrong(key, "a number", v);
        const float f = json_text::to_f32(v.get<double>());
        // clamp would hand a NaN back, since its comparisons with one are false, so NaN is made 0
        // first. Otherwise 1.7 becomes 1 and -0.2 becomes 0.
        return std::isnan(f) ? 0.0f : std::clamp(f, 0.0f, 1.0f);
    }

    std::string text(const char* key) const {
        const json& v = require(key);
        if (!v.is_string()) throw wrong(key, "a string", v);
        return v.get<std::string>();
    }

    // null or absent: none.
    std::optional<std::string> optional_text(const char* key) const {
        const auto it = args_.find(key);
        if (it == args_.end() || it->is_null()) return std::nullopt;
        if (!it->is_string()) throw wrong(key, "a string or null", *it);
        return it->get<std::string>();
    }

private:
    // A key that is present but null passes here and then fails the getter's type check, so a
    // missing key and a null one give different messages.
    const json& require(const char* key) const {
        const auto it = args_.find(key);
        if (it == args_.end()) {
            throw ArgError{"command " + std::string(name_) + " missing required key " + key};
        }
        return *it;
    }
    // Only builds the error; the getter throws it. Sending 1 for "on" to set_mic reads: invalid
    // args `on` for command `set_mic`: expected a boolean, got number.
    ArgError wrong(const char* key, const char* expected, const json& got) const {
        return ArgError{"invalid args `" + std::string(key) + "` for command `" +
                        std::string(name_) + "`: expected " + expected + ", got " +
                        std::string(got.type_name())};
    }

    std::string_view name_;
    // Borrowed from handle_command's local value, so a Call must not be kept past the handler;
    // work that runs later copies what it needs.
    const json& args_;
    std::shared_ptr<App> app_;
};

CommandReply null_reply() {
    return {Outcome::Ok, "null", {}};
}

// Success becomes the JSON null reply, and an error's text is moved into a Failed one.
CommandReply result_of(velmo::Result<void, std::string> r) {
    if (r) return null_reply();
    return {Outcome::Failed, {}, std::move(r).error()};
}

void set_mic_was_on(App& app) {
    app.change_settings([](Settings& s) { s.mic_was_on = true; });
}

// ---- The commands ------------------------------------------------------------
// Each reads its arguments first (an error there changes nothing), then acts.

CommandReply cmd_state(const Call& c) {
    return {Outcome::Ok, to_json(build_state_view(c.app(), *c.app().ports().updates)), {}};
}

CommandReply cmd_set_filter(const Call& c) {
    const bool on = c.on();
    c.app().set_filter(on);
    return null_reply();
}

CommandReply cmd_set_strength(const Call& c) {
    const float value = c.strength("value");
    // The shared atomic gets the new value directly and the settings record it as well. Relaxed
    // order fits because the store publishes this one number and no other data along with it.
    c.app().service().shared()->strength.store(value, std::memory_order_relaxed);
    c.app().change_settings([&](Settings& s) { s.strength = value; });
    return null_reply();
}

CommandReply cmd_set_original(const Call& c) {
    const bool on = c.on();
    // Inverted: on = true stores enabled = false. The settings are not touched, unlike with the
    // strength.
    c.app().service().shared()->enabled.store(!on, std::memory_order_relaxed);
    return null_reply();
}

CommandReply cmd_set_mic(const Call& c) {
    const bool on = c.on();
    c.app().set_mic(on);
    return null_reply();
}

CommandReply cmd_set_mic_input(const Call& c) {
    std::optional<std::string> uid = c.optional_text("uid");
    // An empty uid counts as none, just like null or an absent key, so neither the mic nor the
    // settings get an empty string from here.
    if (uid && uid->empty()) uid.reset();
    c.app().mic().set_input(uid);
    c.app().change_settings([&](Settings& s) { s.mic_input = uid; });
    return null_reply();
}

CommandReply cmd_set_mic_monitor(const Call& c) {
    const bool on = c.on();
    c.app().mic().set_monitor(on);
    return null_reply();
}

CommandReply cmd_set_mic_quality(const Call& c) {
    const std::string word = c.text("quality");
    // Both "hq" and kQualityHigh select high; any other string selects standard without an error.
    // The settings receive one of the two constants, not the word that came in.
    const bool high = word == "hq" || word == kQualityHigh;
    (void)c.app().mic().send(mic::Cmd::set_quality(high));
    c.app().change_settings([&](Settings& s) {
        s.mic_quality = std::string(high ? kQualityHigh : kQualityStandard);
        // Making a choice also clears the notice, as the dismiss command does.
        s.mic_quality_notice = false;
    });
    return null_reply();
}

CommandReply cmd_dismiss_mic_quality_notice(const Call& c) {
    c.app().change_settings([](Settings& s) { s.mic_quality_notice = false; });
    return null_reply();
}

CommandReply cmd_set_mic_default_input(const Call& c) {
    const bool on = c.on();
    c.app().change_settings([&](Settings& s) { s.mic_default_input = on; });
    // Cleared before the worker starts, so this call cannot wipe a note set after that point.
    c.app().set_note(std::nullopt);
    // Read before the worker is spawned, so the worker gets the mic's state as it was when the
    // command came in.
    const bool running = c.app().mic().status().running;
    auto handle = c.handle();
    // The captures are copies and leave out c, whose arguments are gone once handle_command
    // returns.
    c.app().spawn_worker([handle, on, running] { set_mic_default_input(handle, on, running); });
    return null_reply();
}

CommandReply cmd_set_mic_strength(const Call& c) {
    const float value = c.strength("value");
    c.app().mic().set_strength(value);
    c.app().change_settings([&](Settings& s) { s.mic_strength = value; });
    return null_reply();
}

// Shared by the five driver commands. With start_mic, mic_was_on is set before the port runs, and
// nothing here takes it back if the port returns an error.
CommandReply run_driver(const Call& c, DriverPlan plan, bool start_mic) {
    if (start_mic) set_mic_was_on(c.app());
    return result_of(c.app().ports().driver->run(c.handle(), plan, start_mic));
}

CommandReply cmd_install_driver(const Call& c) {
    return run_driver(c, DriverPlan::Install, false);
}
CommandReply cmd_install_driver_and_start(const Call& c) {
    return run_driver(c, DriverPlan::Install, true);
}
CommandReply cmd_uninstall_driver(const Call& c) {
    return run_driver(c, DriverPlan::Uninstall, false);
}
CommandReply cmd_restart_audio(const Call& c) {
    return run_driver(c, DriverPlan::Restart, false);
}
CommandReply cmd_restart_audio_and_start(const Call& c) {
    return run_driver(c, DriverPlan::Restart, true);
}

CommandReply cmd_set_check_updates(const Call& c) {
    const bool on = c.on();
    c.app().change_settings([&](Settings& s) { s.check_updates = on; });
    // Switching on also asks for a check right away; switching off only changes the setting.
    if (on) c.app().ports().updates->check(c.handle());
    return null_reply();
}

CommandReply cmd_install_update(const Call& c) {
    return result_of(c.app().ports().updates->install(c.handle()));
}

CommandReply cmd_open_page(const Call& c) {
    // The caller sends a keyword and not an address, so this command opens nothing but the two
    // fixed pages. An unknown keyword opens nothing and is still answered with null.
    const std::string page = c.text("page");
    if (page == "download") return result_of(c.app().ports().opener->open(kDownloadAddress));
    if (page == "site") return result_of(c.app().ports().opener->open(kSiteAddress));
    return null_reply();
}

CommandReply cmd_open_permission_settings(const Call& c) {
    return result_of(c.app().ports().opener->open(kPrivacyCapturePane));
}

CommandReply cmd_open_mic_settings(const Call& c) {
    return result_of(c.app().ports().opener->open(kPrivacyMicPane));
}

// A plain function pointer is enough, since a handler takes everything it needs from the Call.
struct Command {
    std::string_view name;
    CommandReply (*run)(const Call&);
};

constexpr Command kCommands[] = {
    {"state", cmd_state},
    {"set_filter", cmd_set_filter},
    {"set_strength", cmd_set_strength},
    {"set_original", cmd_set_original},
    {"set_mic", cmd_set_mic},
    {"set_mic_input", cmd_set_mic_input},
    {"set_mic_monitor", cmd_set_mic_monitor},
    {"set_mic_quality", cmd_set_mic_quality},
    {"dismiss_mic_quality_notice", cmd_dismiss_mic_quality_notice},
    {"set_mic_default_input", cmd_set_mic_default_input},
    {"set_mic_strength", cmd_set_mic_strength},
    {"install_driver", cmd_install_driver},
    {"install_driver_and_start", cmd_install_driver_and_start},
    {"uninstall_driver", cmd_uninstall_driver},
    {"restart_audio", cmd_restart_audio},
    {"restart_audio_and_start", cmd_restart_audio_and_start},
    {"set_check_updates", cmd_set_check_updates},
    {"install_update", cmd_install_update},
    {"open_page", cmd_open_page},
    {"open_permission_settings", cmd_open_permission_settings},
    {"open_mic_settings", cmd_open_mic_settings},
};
// Adding or removing a command stops the build until this count is changed too.
static_assert(std::size(kCommands) == 21);

}  // namespace

CommandReply handle_command(const CommandContext& context, std::string_view name,
                            std::string_view args_json) {
    // Names must match exactly. The order of the checks decides the reply: an unknown name is
    // NotFound even without an app, and bad JSON without an app is MissingState.
    const auto it = std::find_if(std::begin(kCommands), std::end(kCommands),
                                 [&](const Command& c) { return c.name == name; });
    if (it == std::end(kCommands)) {
        return {Outcome::NotFound, {}, "command " + std::string(name) + " not found"};
    }
    if (!context.app) return {Outcome::MissingState, {}, "the application state is not ready"};

    json args = json::object();
    // Empty or blank text stands for an empty object, so commands without arguments can be sent
    // with none.
    if (args_json.find_first_not_of(" \t\r\n") != std::string_view::npos) {
        // The final false turns parse exceptions off: malformed text yields a discarded value,
        // which the next test refuses together with valid JSON that is not an object, such as []
        // or 3.
        args = json::parse(args_json.begin(), args_json.end(), nullptr, false);
    }
    if (args.is_discarded() || !args.is_object()) {
        return {Outcome::BadArgument,
                {},
                "invalid args for command `" + std::string(name) + "`: not a valid JSON object"};
    }
    // Only ArgError is turned into a reply; any other exception goes on to the caller.
    try {
        return it->run(Call(it->name, args, context.app));
    } catch (const ArgError& e) {
        return {Outcome::BadArgument, {}, e.text};
    }
}

}  // namespace velmo_desktop
