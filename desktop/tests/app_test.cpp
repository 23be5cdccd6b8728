// App, the status view and the command handler on the stand-in hardware
// (manual clocks), with a scripted device directory and clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "hal/sim.hpp"
#include "privacy/privacy.hpp"
#include "velmo_desktop/app.hpp"
#include "velmo_desktop/commands.hpp"
#include "velmo_desktop/status_view.hpp"
#include "velmo_system/error.hpp"
#include "velmo_system/tcc.hpp"

namespace velmo_desktop {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hal::sim::World;
using nlohmann::ordered_json;
using Outcome = CommandReply::Outcome;

// Reads in binary so that a comparison with serialize_settings is byte for byte. A file that
// cannot be opened gives an empty string.
std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// A device directory whose answers the test sets, counting refreshes.
class ScriptedDirectory final : public mic::MicDirectory {
public:
    std::uint8_t driver_state() override { return state; }
    // Fixed, so the "mic" part of the state reports "granted" whatever the simulated privacy
    // script says.
    velmo_system::Permission mic_permission() override { return velmo_system::Permission::Granted; }
    std::vector<mic::InputDevice> inputs() override {
        // Counts on the listing of inputs, which the cache tests use as the sign that a refresh
        // took place.
        ++refreshes;
        return list;
    }
    // Starts as 1, which the state shows as "missing"; a test that needs the driver sets 0.
    // Atomic, because workers of the app may read it while a test writes.
    std::atomic<std::uint8_t> state{1};
    // Has no lock, so it must not be changed while an app may be reading it.
    std::vector<mic::InputDevice> list{{"usb", "USB Mic", 44100, true},
                                       {"builtin", "Built-in", 48000, false}};
    std::atomic<int> refreshes{0};
};

// Records the handover operations in the order they were asked for.
class RecordingHandover final : public HandoverPort {
public:
    // The handover methods ignore the app and change nothing; tests look at which were called and
    // in what order.
    void prepare_capture(App&) override { add("prepare"); }
    void engage_default(App&) override { add("engage"); }
    void release_default(App&) override { add("release"); }
    void undo_capture_override(App&) override { add("undo"); }
    // Returns a copy made under the lock, since a worker may still be adding calls.
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    void add(const char* what) {
        std::lock_guard lock(mutex_);
        calls_.emplace_back(what);
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

// Time for the app's cache logic, which stands still until a test adds to t.
struct ManualClock {
    std::chrono::steady_clock::time_point t{std::chrono::seconds(1000)};
    Clock clock() {
        // The function points back at this object, so the clock must outlive every app that was
        // given it.
        return [this] { return t; };
    }
};

// Polls a condition every 5 ms for up to 5 seconds of real time, for results that come from
// another thread. It does not use ManualClock, so waiting here leaves the app's time unchanged.
bool eventually(const std::function<bool()>& f) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One last look after the deadline, in case the condition came true during the final sleep.
    return f();
}

// Gives each test a fresh simulated audio world, a home directory of its own and an app with fresh
// settings. Tests act through call(), as the page would, or directly on app_, and then compare the
// three places a change may show: the live services, state() and the saved file.
class AppTest : public testing::Test {
protected:
    void SetUp() override {
        // Clears scripted permission answers and request counts left by an earlier test in the
        // same process.
        privacy::testing::reset();
        World::get().reset({.mode = hal::sim::ClockMode::Manual, .world_id = {}});
        hal::sim::DeviceSpec spk;
        spk.uid = "spk";
        spk.name = "Speakers";
        // The filter needs an output to work on; its test later expects this device's name in the
        // state.
        World::get().set_default_output(World::get().add_device(spk));
        // Process id and test name together keep tests that run at the same time out of each
        // other's files.
        home_ = fs::temp_directory_path() /
                ("velmo-app-" + std::to_string(getpid()) + "-" +
                 testing::UnitTest::GetInstance()->current_test_info()->name());
        // Removes leftovers but does not create the directory, so a test that writes its own files
        // there must create it first.
        fs::remove_all(home_);
        make_app(Settings::fresh());
    }
    void TearDown() override {
        if (app_) {
            // EXPECT, not ASSERT, so that the clean-up below still runs when a worker hangs.
            EXPECT_TRUE(app_->wait_workers(10s));
        }
        // The app goes before the world is reset, because its services work on the simulated
        // devices.
        app_.reset();
        World::get().reset({.mode = hal::sim::ClockMode::Manual, .world_id = {}});
        fs::remove_all(home_);
    }

    // Builds the app, and also replaces a running one in the middle of a test, keeping the same
    // home, clock, directory and handover recorder.
    void make_app(Settings settings, std::optional<fs::path> hq = std::nullopt) {
        if (app_) {
            // Workers of the old app must finish first, or they could still write to the settings
            // file both apps share. On a timeout this leaves make_app with the old app in place.
            ASSERT_TRUE(app_->wait_workers(10s));
        }
        AppParts parts;
        parts.model_label = "voice mask";
        parts.mic_model_label = "mic model";
        parts.paths = settings_paths(home_);
        // The same archive path also goes to the mic service below: the app decides from it
        // whether to offer high quality, the service loads from it.
        parts.hq_path = hq;
        parts.service = std::make_shared<velmo_system::Service>(std::nullopt);
        // Takes the strength from settings, so this must come before settings is moved into parts.
        parts.mic = mic::make_mic_service({.input = std::nullopt,
                                           .model = std::nullopt,
                                           .hq_path = hq,
                                           .high_quality = false,
                                           .strength = settings.mic_strength});
        parts.directory = directory_;
        parts.settings = std::move(settings);
        parts.clock = clock_.clock();
        parts.ports.handover = handover_;
        app_ = App::create(std::move(parts));
    }

    // Runs one command as the page would send it. The context holds the app and nothing else, so
    // update commands find no update component.
    CommandReply call(std::string_view name, std::string_view args = "{}") {
        return handle_command(CommandContext{app_}, name, args);
    }
    // Parsing throws on malformed text, so each use also checks that the answer is valid JSON. The
    // ordered type keeps the keys as written.
    ordered_json state() {
        const auto r = call("state");
        EXPECT_EQ(r.outcome, Outcome::Ok) << r.error;
        return ordered_json::parse(r.json);
    }
    fs::path file() const { return app_->paths()->settings; }
    // Empty while nothing has been saved. Tests dereference it directly, so they must first make a
    // change that saves.
    std::optional<Settings> saved() const {
        if (!fs::exists(file())) return std::nullopt;
        return parse_settings(slurp(file()));
    }

    fs::path home_;
    // Declared before app_, so that it is destroyed after it; the app holds a function pointing at
    // this clock.
    ManualClock clock_;
    std::shared_ptr<ScriptedDirectory> directory_ = std::make_shared<ScriptedDirectory>();
    std::shared_ptr<RecordingHandover> handover_ = std::make_shared<RecordingHandover>();
    std::shared_ptr<App> app_;
};

// Lists the keys in document order, which lets one vector comparison check names, order and
// completeness together.
std::vector<std::string> keys(const ordered_json& object) {
    std::vector<std::string> k;
    for (const auto& [key, value] : object.items()) k.push_back(key);
    return k;
}

// ---- The status view --------------------------------------------------------

TEST_F(AppTest, StateKeysInTheirOrderWithNullsWithoutASession) {
    const auto s = state();
    // A new field in to_json breaks this list until it is added at the same place.
    EXPECT_EQ(keys(s),
              (std::vector<std::string>{"wanted", "running", "error", "permission", "device",
                                        "backend", "sample_rate", "latency_ms", "device_latency_ms",
                                        "strength", "original", "meters", "model", "platform",
                                        "version", "check_updates", "update", "mic"}));
    EXPECT_EQ(keys(s["meters"]),
              (std::vector<std::string>{"voice", "in_db", "out_db", "load", "silent_ms"}));
    EXPECT_EQ(keys(s["update"]),
              (std::vector<std::string>{"status", "version", "progress", "error", "in_place"}));
    EXPECT_EQ(keys(s["mic"]), (std::vector<std::string>{"wanted",
                                                        "running",
                                                        "error",
                                                        "driver",
                                                        "driver_notice",
                                                        "driver_route",
                                                        "driver_offer_restart",
                                                        "mic_pending",
                                                        "permission",
                                                        "inputs",
                                                        "input",
                                                        "device",
                                                        "latency_ms",
                                                        "engine_latency_ms",
                                                        "quality",
                                                        "quality_running",
                                                        "quality_note",
                                                        "quality_note_code",
                                                        "quality_hq_available",
                                                        "quality_notice",
                                                        "strength",
                                                        "in_db",
                                                        "out_db",
                                                        "underruns",
                                                        "monitor_wanted",
                                                        "monitor",
                                                        "monitor_detail",
                                                        "model",
                                                        "beta",
                                                        "monitor_supported",
                                                        "driver_bundled",
                                                        "driver_action",
                                                        "driver_phase",
                                                        "driver_starting_mic",
                                                        "driver_message",
                                                        "driver_error",
                                                        "driver_stale",
                                                        "filter_on",
                                                        "default_input"}));
    EXPECT_EQ(keys(s["mic"]["default_input"]),
              (std::vector<std::string>{"supported", "wanted", "managing", "note"}));
    EXPECT_EQ(keys(s["mic"]["inputs"][0]), (std::vector<std::string>{"uid", "name", "is_default"}));
    // These depend on a session or a failure, and no feature has been switched on yet.
    for (const char* k :
         {"error", "device", "backend", "sample_rate", "latency_ms", "device_latency_ms"}) {
        EXPECT_TRUE(s[k].is_null()) << k;
    }
    EXPECT_EQ(s["platform"], "macos");
    // Comes from config::kVersion, so the literal has to change together with it.
    EXPECT_EQ(s["version"], "0.11.3");
    EXPECT_EQ(s["model"], "voice mask");
    EXPECT_EQ(s["permission"], "granted");
    // Nothing has played, so the peak lies below the quiet limit and the floor is shown.
    EXPECT_EQ(s["meters"]["in_db"], -120.0);
    EXPECT_EQ(s["update"]["status"], "idle");
    EXPECT_EQ(s["mic"]["driver"], "missing");
    EXPECT_EQ(s["mic"]["monitor"], "off");
    EXPECT_TRUE(s["mic"]["monitor_detail"].is_null());
    EXPECT_EQ(s["mic"]["quality"], "standard");
    EXPECT_TRUE(s["mic"]["beta"].get<bool>());
    // Compact, whole values with ".0".
    const std::string text = call("state").json;
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.find("\": "), std::string::npos);
    EXPECT_EQ(text.find(", \""), std::string::npos);
    // The trailing comma pins the exact form: neither "1" nor "1.00" would match.
    EXPECT_NE(text.find("\"strength\":1.0,"), std::string::npos);
    EXPECT_NE(text.find("\"in_db\":-120.0,"), std::string::npos);
}

TEST_F(AppTest, LevelsAndSilenceDuration) {
    // The limit itself still counts as quiet, because level_db compares with a strict "greater
    // than".
    EXPECT_EQ(level_db(0.000001f), -120.0f);
    EXPECT_EQ(level_db(1.0f), 0.0f);
    EXPECT_NEAR(level_db(0.5f), -6.0206f, 1e-3f);
    // Without a session the rate is taken as 48000: 4800 / 10 = 480 frames, or 10 ms a block, and
    // 100 silent blocks make 1000 ms.
    auto& shared = *app_->service().shared();
    shared.callbacks = 10;
    shared.frames = 4800;
    shared.silent_blocks = 100;
    EXPECT_EQ(state()["meters"]["silent_ms"], 1000.0);
}

TEST_F(AppTest, NonFiniteMeterIsWrittenAsNull) {
    // JSON has no way to write NaN or infinity; a bare "nan" would make the whole answer
    // unreadable to the page.
    app_->service().shared()->voice = std::numeric_limits<float>::quiet_NaN();
    app_->service().shared()->load = std::numeric_limits<float>::infinity();
    const auto s = state();  // still parses
    EXPECT_TRUE(s["meters"]["voice"].is_null());
    EXPECT_TRUE(s["meters"]["load"].is_null());
}

TEST_F(AppTest, TwoPollsHalfASecondApartRefreshTheDeviceCacheOnce) {
    // The first poll finds an empty cache and fills it, which accounts for the single refresh
    // counted below.
    state();
    clock_.t += 500ms;
    state();
    EXPECT_EQ(directory_->refreshes, 1);
    clock_.t += 500ms;  // exactly one second: not yet due
    state();
    EXPECT_EQ(directory_->refreshes, 1);
    // One nanosecond past the second makes the cache due, which fixes the limit as "more than one
    // second".
    clock_.t += 1ns;
    state();
    EXPECT_EQ(directory_->refreshes, 2);
    // Refreshes at once whatever the age, and the poll that follows uses the result: the count
    // goes from 2 to 3, not 4.
    app_->refresh_devices();
    const auto s = state();
    EXPECT_EQ(directory_->refreshes, 3);
    EXPECT_EQ(s["mic"]["inputs"][0]["uid"], "usb");
    EXPECT_TRUE(s["mic"]["inputs"][0]["is_default"].get<bool>());
}

TEST_F(AppTest, DriverDevicesPresentClearTheRestartState) {
    directory_->state = 0;
    // Set before the first poll, so that the refresh made by state() has a restart state to clear.
    app_->set_restart(1);
    EXPECT_EQ(state()["mic"]["driver"], "installed");
    EXPECT_EQ(app_->devices_for_view().status_code, 2);
    // With the devices gone again (no driver folder either: code 4), the
    // reason shows the restart state, which the first refresh cleared.
    directory_->state = 1;
    app_->refresh_devices();
    EXPECT_EQ(state()["mic"]["driver"], "missing");
    EXPECT_EQ(app_->devices_for_view().status_code, 4);
    EXPECT_EQ(app_->devices_for_view().status_reason, 0);
    // While the devices are absent a refresh leaves the restart state alone, so 3 comes through as
    // the reason.
    app_->set_restart(3);
    app_->refresh_devices();
    EXPECT_EQ(app_->devices_for_view().status_reason, 3);
}

TEST_F(AppTest, HighQualityIsUnavailableWithoutAnArchive) {
    // The fixture passes no archive path, and without a path nothing is offered, whatever the note
    // says.
    EXPECT_FALSE(state()["mic"]["quality_hq_available"].get<bool>());
    // A known path is enough for the offer; at this point nobody has tried to open the file.
    make_app(Settings::fresh(), fs::path("/nowhere/mic-hq.dfn3.tar.gz"));
    EXPECT_TRUE(state()["mic"]["quality_hq_available"].get<bool>());
    ASSERT_EQ(call("set_mic_quality", R"({"quality":"hq"})").outcome, Outcome::Ok);
    // The archive's place is known but nothing is there: Standard runs, and
    // the choice stays offered for when the archive comes back.
    ASSERT_TRUE(eventually([&] { return app_->mic().status().quality_note.has_value(); }));
    const auto s = state();
    // The wish stays as chosen while the running quality shows what is really in use.
    EXPECT_EQ(s["mic"]["quality"], "high-quality");
    EXPECT_EQ(s["mic"]["quality_running"], "standard");
    EXPECT_EQ(s["mic"]["quality_note_code"], "missing");
    EXPECT_TRUE(s["mic"]["quality_hq_available"].get<bool>());
}

TEST_F(AppTest, DamagedHighQualityArchiveIsNoLongerOffered) {
    const fs::path archive = home_ / "mic-hq.dfn3.tar.gz";
    // SetUp only removes the home directory, so it has to exist before the archive can be written.
    fs::create_directories(home_);
    // The temporary stream closes at the end of the statement, so the bytes are on file before the
    // new app starts.
    std::ofstream(archive) << "not an archive";
    make_app(Settings::fresh(), archive);
    ASSERT_EQ(call("set_mic_quality", R"({"quality":"hq"})").outcome, Outcome::Ok);
    ASSERT_TRUE(eventually([&] { return app_->mic().status().quality_note.has_value(); }));
    const auto s = state();
    EXPECT_EQ(s["mic"]["quality_running"], "standard");
    EXPECT_EQ(s["mic"]["quality_note_code"], "checksum");
    // Unlike a missing file, a failed checksum is not among the notes that keep the offer open.
    EXPECT_FALSE(s["mic"]["quality_hq_available"].get<bool>());
}

TEST_F(AppTest, StateDoesNotWaitForTheDefaultInputLock) {
    // held tells the test that the thread owns the lock, done tells the thread to let go. Without
    // the first, the poll might run before the lock is taken and prove nothing.
    std::promise<void> held;
    std::promise<void> done;
    std::thread holder([&] {
        std::lock_guard lock(app_->default_input_lock());
        held.set_value();
        done.get_future().wait();
    });
    held.get_future().wait();
    // Polls on a thread of its own, so that a state call stuck on the lock shows as a timeout and
    // not as a hanging test.
    auto poll = std::async(std::launch::async, [&] { return call("state").outcome; });
    const bool answered = poll.wait_for(30s) == std::future_status::ready;
    // Releases the lock before anything is asserted; leaving the test with a joinable thread would
    // end the whole process.
    done.set_value();
    holder.join();
    EXPECT_TRUE(answered);
    EXPECT_EQ(poll.get(), Outcome::Ok);
}

// ---- Commands -----------------------------------------------------------------

TEST_F(AppTest, UnknownNamesAreNotFound) {
    // Names must match exactly: upper case, trailing blanks and line breaks are not forgiven.
    for (const char* name : {"State", "foo", "", "state ", "set_filter\n"}) {
        const auto r = call(name);
        EXPECT_EQ(r.outcome, Outcome::NotFound) << name;
        EXPECT_NE(r.error.find("not found"), std::string::npos);
    }
    // A known name without an app gets its own outcome, not NotFound.
    EXPECT_EQ(handle_command(CommandContext{}, "state", "{}").outcome, Outcome::MissingState);
}

TEST_F(AppTest, BadOrMissingArgumentsChangeNothing) {
    // Covers a wrong type, a missing or misspelt key, null, an array in place of an object, and
    // text cut off before its closing brace. Numbers are not taken as booleans, nor strings as
    // numbers.
    const std::pair<const char*, const char*> cases[] = {
        {"set_filter", R"({"on":"x"})"},
        {"set_filter", "{}"},
        {"set_filter", R"({"on":null})"},
        {"set_filter", "[true]"},
        {"set_filter", "{\"on\":true"},
        {"set_strength", R"({"value":"0.5"})"},
        {"set_strength", R"({"val":0.5})"},
        {"set_original", R"({"on":1})"},
        {"set_mic", R"({"on":"true"})"},
        {"set_mic_input", R"({"uid":5})"},
        {"set_mic_monitor", "{}"},
        {"set_mic_quality", R"({"quality":null})"},
        {"set_mic_default_input", R"({"on":0})"},
        {"set_mic_strength", R"({"value":true})"},
        {"set_check_updates", R"({"on":"false"})"},
        {"open_page", R"({"page":1})"},
    };
    for (const auto& [name, args] : cases) {
        const auto r = call(name, args);
        EXPECT_EQ(r.outcome, Outcome::BadArgument) << name << " " << args;
        EXPECT_FALSE(r.error.empty());
    }
    // Wait first, so that a worker started by mistake has had time to leave its traces.
    ASSERT_TRUE(app_->wait_workers(10s));
    EXPECT_FALSE(fs::exists(file())) << "nothing may be saved";
    EXPECT_EQ(app_->settings(), Settings::fresh());
    EXPECT_EQ(app_->service().shared()->strength.load(), 1.0f);
    EXPECT_TRUE(app_->service().shared()->enabled.load());
    EXPECT_FALSE(app_->service().status().wanted);
    EXPECT_FALSE(app_->mic().status().wanted);
}

TEST_F(AppTest, FirstChangeWritesTheWholeFile) {
    ASSERT_EQ(call("set_strength", R"({"value":0.3})").outcome, Outcome::Ok);
    Settings want = Settings::fresh();
    // One changed field over fresh settings: the file must hold every setting, not just the one
    // that was set.
    want.strength = 0.3f;
    EXPECT_EQ(slurp(file()), serialize_settings(want));
}

TEST_F(AppTest, StrengthsAreClampedInTheSharedBlockAndTheFile) {
    // 1e39 is beyond the float range of about 3.4e38, so it has to end as 1.0 and not as infinity.
    // The last case is a JSON integer, which is accepted too.
    const std::tuple<const char*, float> cases[] = {
        {R"({"value":1.7})", 1.0f},   {R"({"value":-0.2})", 0.0f}, {R"({"value":1e39})", 1.0f},
        {R"({"value":0.25})", 0.25f}, {R"({"value":1})", 1.0f},
    };
    for (const auto& [args, want] : cases) {
        ASSERT_EQ(call("set_strength", args).outcome, Outcome::Ok);
        EXPECT_EQ(app_->service().shared()->strength.load(), want) << args;
        EXPECT_EQ(saved()->strength, want) << args;
        EXPECT_EQ(state()["strength"].get<float>(), want) << args;
        ASSERT_EQ(call("set_mic_strength", args).outcome, Outcome::Ok);
        EXPECT_EQ(app_->mic().strength(), want) << args;
        EXPECT_EQ(saved()->mic_strength, want) << args;
    }
}

TEST_F(AppTest, OriginalSwitchesProcessingOffWithoutSaving) {
    ASSERT_EQ(call("set_original", R"({"on":true})").outcome, Outcome::Ok);
    // "Original" is stored the other way round, as enabled = false, and the state turns it back.
    EXPECT_FALSE(app_->service().shared()->enabled.load());
    EXPECT_TRUE(state()["original"].get<bool>());
    ASSERT_EQ(call("set_original", R"({"on":false})").outcome, Outcome::Ok);
    EXPECT_TRUE(app_->service().shared()->enabled.load());
    // No file at all shows that neither switch caused a save.
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(AppTest, MicInputEmptyTextIsTheSystemDefault) {
    ASSERT_EQ(call("set_mic_input", R"({"uid":"usb"})").outcome, Outcome::Ok);
    EXPECT_EQ(saved()->mic_input, "usb");
    EXPECT_EQ(state()["mic"]["input"], "usb");
    // Empty text, null and a missing key all mean the system default. Here a missing key is valid,
    // unlike in most other commands.
    for (const char* args : {R"({"uid":""})", R"({"uid":null})", "{}"}) {
        // Chooses a device again each round, so that the empty value found below comes from this
        // round's call.
        ASSERT_EQ(call("set_mic_input", R"({"uid":"usb"})").outcome, Outcome::Ok);
        ASSERT_EQ(call("set_mic_input", args).outcome, Outcome::Ok) << args;
        EXPECT_EQ(saved()->mic_input, std::nullopt) << args;
        // The key stays in the file with null and is not left out.
        EXPECT_NE(slurp(file()).find("\"mic_input\": null"), std::string::npos);
    }
}

TEST_F(AppTest, MicQualityWordsAreNormalisedAndClearTheNotice) {
    // Just the two exact spellings select high quality; anything else, "HQ" and empty text
    // included, is stored as "standard".
    const std::pair<const char*, const char*> cases[] = {
        {"hq", "high-quality"}, {"high-quality", "high-quality"},
        {"HQ", "standard"},     {"standard", "standard"},
        {"", "standard"},
    };
    for (const auto& [word, stored] : cases) {
        // Raises the notice in each round, so that every word is shown to clear it.
        app_->change_settings([](Settings& s) { s.mic_quality_notice = true; });
        const std::string args = std::string(R"({"quality":")") + word + "\"}";
        ASSERT_EQ(call("set_mic_quality", args).outcome, Outcome::Ok);
        EXPECT_EQ(saved()->mic_quality, stored) << word;
        EXPECT_FALSE(saved()->mic_quality_notice) << word;
        // The service takes the choice on its own thread.
        const bool high = std::string(stored) == "high-quality";
        EXPECT_TRUE(eventually([&] { return app_->mic().status().quality_wanted == high; }))
            << word;
    }
    // The notice can also be dismissed alone, without choosing a quality.
    app_->change_settings([](Settings& s) { s.mic_quality_notice = true; });
    EXPECT_TRUE(state()["mic"]["quality_notice"].get<bool>());
    ASSERT_EQ(call("dismiss_mic_quality_notice").outcome, Outcome::Ok);
    EXPECT_FALSE(saved()->mic_quality_notice);
}

TEST_F(AppTest, MonitorWishIsKeptButNotSaved) {
    ASSERT_EQ(call("set_mic_monitor", R"({"on":true})").outcome, Outcome::Ok);
    EXPECT_TRUE(state()["mic"]["monitor_wanted"].get<bool>());
    // The wish lives in the mic service only, so a restart begins without monitoring.
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(AppTest, DefaultInputSwitchWhileTheMicIsOffOnlySavesAndClearsTheNote) {
    // Gives the command a note to clear; a fresh app might have none, and the null check below
    // would show nothing.
    app_->set_note("an old note");
    ASSERT_EQ(call("set_mic_default_input", R"({"on":true})").outcome, Outcome::Ok);
    // The handover calls may come from a worker, so an empty list means something only after this
    // wait.
    ASSERT_TRUE(app_->wait_workers(10s));
    EXPECT_TRUE(saved()->mic_default_input);
    const auto s = state();
    EXPECT_TRUE(s["mic"]["default_input"]["wanted"].get<bool>());
    EXPECT_FALSE(s["mic"]["default_input"]["managing"].get<bool>());
    EXPECT_TRUE(s["mic"]["default_input"]["note"].is_null());
    EXPECT_TRUE(handover_->calls().empty()) << "the default input is left alone";
}

TEST_F(AppTest, UpdateChecksSwitch) {
    ASSERT_EQ(call("set_check_updates", R"({"on":false})").outcome, Outcome::Ok);
    EXPECT_FALSE(saved()->check_updates);
    EXPECT_FALSE(state()["check_updates"].get<bool>());
    ASSERT_EQ(call("set_check_updates", R"({"on":true})").outcome, Outcome::Ok);
    EXPECT_TRUE(saved()->check_updates);
}

TEST_F(AppTest, WithoutTheUpdateComponentInstallingIsAnErrorThatSaysSo) {
    // call() builds a context without updates, so the command has to fail with its fixed text.
    const auto r = call("install_update");
    EXPECT_EQ(r.outcome, Outcome::Failed);
    EXPECT_EQ(r.error, kUpdateNotBuilt);
}

// The system's "open" (its stand-in writes each address to VELMO_OPEN_LOG)
// gets exactly the address the command stands for, and nothing for a page
// it does not know.
TEST_F(AppTest, OpenCommandsHandTheirAddressToTheSystemOpen) {
    fs::create_directories(home_);
    const fs::path log = home_ / "opened.txt";
    // Set before the commands run, because a started process takes its environment from this one
    // at that moment.
    setenv("VELMO_OPEN_LOG", log.c_str(), 1);
    // "Site" differs from "site" by its capital and is unknown. It still answers Ok with null but
    // opens nothing, so five commands give four addresses.
    const std::pair<const char*, const char*> cases[] = {
        {"open_page", R"({"page":"site"})"},
        {"open_page", R"({"page":"download"})"},
        {"open_page", R"({"page":"Site"})"},
        {"open_permission_settings", "{}"},
        {"open_mic_settings", "{}"},
    };
    for (const auto& [name, args] : cases) {
        const auto r = call(name, args);
        EXPECT_EQ(r.outcome, Outcome::Ok) << name << args;
        EXPECT_EQ(r.json, "null") << name << args;
    }
    // "open" runs on its own; its lines come in as it gets to them.
    std::vector<std::string> lines;
    // Waits up to 500 × 10 ms = 5 seconds and stops as soon as four lines are there.
    for (int i = 0; i < 500 && lines.size() < 4; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Each pass reads the log from its beginning, so lines from the pass before must go.
        lines.clear();
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    unsetenv("VELMO_OPEN_LOG");
    // The opened processes run independently and may write in any order; sorting makes the
    // comparison stable.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "https://velmo.invalid/",
                         "https://velmo.invalid/download",
                         "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?"
                         "Privacy_AudioCapture",
                         "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?"
                         "Privacy_Microphone",
                     }));
    // Opening pages and settings panes changes no setting, so no file may appear.
    EXPECT_FALSE(fs::exists(file()));
}

// ---- Switching the features -------------------------------------------------

TEST_F(AppTest, FilterOnRunsTheSystemFilterAndTheStateShowsItsSession) {
    ASSERT_EQ(call("set_filter", R"({"on":true})").outcome, Outcome::Ok);
    // The wish is on file as soon as the command returns, while the start itself is waited for
    // below.
    EXPECT_TRUE(saved()->was_on);
    ASSERT_TRUE(eventually([&] { return app_->service().status().running; }))
        << app_->service().status().error.value_or("");
    const auto s = state();
    EXPECT_TRUE(s["wanted"].get<bool>());
    EXPECT_TRUE(s["running"].get<bool>());
    // The name and the rate below come from the session on the output added in SetUp.
    EXPECT_EQ(s["device"], "Speakers");
    EXPECT_EQ(s["sample_rate"], 48000);
    EXPECT_GT(s["latency_ms"].get<double>(), 0.0);
    EXPECT_TRUE(s["mic"]["filter_on"].get<bool>());
    ASSERT_EQ(call("set_filter", R"({"on":false})").outcome, Outcome::Ok);
    EXPECT_FALSE(saved()->was_on);
    // Stopping takes effect on the service's side a little later, so it is polled for.
    ASSERT_TRUE(eventually([&] { return !app_->service().status().running; }));
}

TEST_F(AppTest, PermissionWorkerDoesNotStartAFilterSwitchedOffDuringThePrompt) {
    // The scripted user agrees after 200 ms, which leaves the prompt open while the filter is
    // switched on and off again.
    privacy::testing::set_script(velmo_system::macos::kAudioCaptureService,
                                 privacy::testing::Script::answered_after(true, 200ms));
    app_->set_filter(true);
    app_->set_filter(false);
    ASSERT_TRUE(app_->wait_workers(10s));
    // One request shows that the prompt really was made, so the result below is not due to a
    // worker that never ran.
    EXPECT_EQ(privacy::testing::request_count(velmo_system::macos::kAudioCaptureService), 1u);
    // Permission was granted in the end, yet the worker has to look at the wish again before it
    // starts anything.
    EXPECT_FALSE(app_->service().status().wanted);
    EXPECT_FALSE(saved()->was_on);
}

TEST_F(AppTest, PermissionWorkerDoesNotStartAMicSwitchedOffDuringThePrompt) {
    privacy::testing::set_script(velmo_system::macos::kMicrophoneService,
                                 privacy::testing::Script::answered_after(true, 200ms));
    // Both calls return without waiting for the answer, so the second arrives while the prompt is
    // open.
    app_->set_mic(true);
    app_->set_mic(false);
    ASSERT_TRUE(app_->wait_workers(10s));
    EXPECT_FALSE(app_->mic().status().wanted);
    EXPECT_FALSE(saved()->mic_was_on);
}

TEST_F(AppTest, MicWithoutTheDriverReportsItMissing) {
    // Set by hand, so that the check below proves switching on clears it.
    app_->set_mic_pending(true);
    ASSERT_EQ(call("set_mic", R"({"on":true})").outcome, Outcome::Ok);
    ASSERT_TRUE(app_->wait_workers(10s));
    // The wish is saved although the start fails, as the user did ask for the microphone.
    EXPECT_TRUE(saved()->mic_was_on);
    // The service answers the Start on its own thread.
    EXPECT_TRUE(app_->mic().wait_until(true, 6s).error);
    auto s = state();
    EXPECT_FALSE(s["mic"]["mic_pending"].get<bool>());
    // Wanted without running, together with an error text, is how the state shows a failed start.
    EXPECT_TRUE(s["mic"]["wanted"].get<bool>());
    EXPECT_FALSE(s["mic"]["running"].get<bool>());
    EXPECT_EQ(s["mic"]["error"], std::string(velmo_system::Error::kDriverMissingText));
    ASSERT_EQ(call("set_mic", R"({"on":false})").outcome, Outcome::Ok);
    ASSERT_TRUE(app_->wait_workers(10s));
    ASSERT_TRUE(eventually([&] { return !app_->mic().status().wanted; }));
    s = state();
    EXPECT_FALSE(s["mic"]["wanted"].get<bool>());
    // Switching off also takes the error away, so an old failure does not stay on the page.
    EXPECT_TRUE(s["mic"]["error"].is_null());
}

TEST_F(AppTest, MicRunsOnTheDriverAndStopsAgain) {
    auto& w = World::get();
    // Both steps are needed in the simulation: the driver is put in place and then loaded, which
    // lets the mic service find it.
    w.driver_install("1.0.0");
    w.driver_load();
    hal::sim::DeviceSpec usb;
    usb.uid = "usb-mic";
    usb.name = "USB Mic";
    // One input channel and no output make this a pure microphone, and as the default input it is
    // what the app uses when no device is chosen.
    usb.input_channels = 1;
    usb.output_channels = 0;
    usb.transport = hal::kTransportUsb;
    w.set_default_input(w.add_device(usb));
    // The scripted directory knows nothing of the simulated world, so it has to be told separately
    // that the driver is there.
    directory_->state = 0;
    ASSERT_EQ(call("set_mic", R"({"on":true})").outcome, Outcome::Ok);
    ASSERT_TRUE(app_->wait_workers(10s));
    EXPECT_TRUE(saved()->mic_was_on);
    EXPECT_TRUE(app_->mic().wait_until(true, 6s).running);
    auto s = state();
    // ASSERT with the dumped state, because the checks below make no sense unless the mic runs.
    ASSERT_TRUE(s["mic"]["running"].get<bool>()) << s["mic"].dump();
    EXPECT_TRUE(s["mic"]["error"].is_null());
    EXPECT_EQ(s["mic"]["device"], "USB Mic");
    ASSERT_TRUE(s["mic"]["latency_ms"].is_number());
    EXPECT_GT(s["mic"]["latency_ms"].get<double>(), 0.0);
    ASSERT_EQ(call("set_mic", R"({"on":false})").outcome, Outcome::Ok);
    ASSERT_TRUE(app_->wait_workers(10s));
    // Running and wanted are waited for separately, since they need not change in the same
    // instant.
    EXPECT_FALSE(app_->mic().wait_until(false, 6s).running);
    ASSERT_TRUE(eventually([&] { return !app_->mic().status().wanted; }));
    s = state();
    EXPECT_FALSE(s["mic"]["wanted"].get<bool>());
    EXPECT_FALSE(s["mic"]["running"].get<bool>());
    // The device name belongs to the session and disappears with it.
    EXPECT_TRUE(s["mic"]["device"].is_null());
    EXPECT_FALSE(saved()->mic_was_on);
}

TEST_F(AppTest, MicThatDoesNotRunLeavesTheDefaultInputAlone) {
    app_->change_settings([](Settings& s) { s.mic_default_input = true; });
    app_->set_mic(true);
    ASSERT_TRUE(app_->wait_workers(10s));
    // No driver is installed, so the start fails: the preparation is taken back and "engage" is
    // missing from the list.
    EXPECT_EQ(handover_->calls(), (std::vector<std::string>{"prepare", "undo"}));
    app_->set_mic(false);
    ASSERT_TRUE(app_->wait_workers(10s));
    // Switching off asks for a release even though the default input had not been taken over.
    EXPECT_EQ(handover_->calls(), (std::vector<std::string>{"prepare", "undo", "release"}));
    ASSERT_EQ(call("set_mic_default_input", R"({"on":false})").outcome, Outcome::Ok);
    ASSERT_TRUE(app_->wait_workers(10s));
    EXPECT_EQ(handover_->calls().back(), "release");
}

TEST_F(AppTest, MicOffAlwaysClearsThePendingFlag) {
    app_->set_mic_pending(true);
    app_->set_mic(false);
    // Checked without waiting for workers, so the flag has to be cleared within set_mic itself.
    EXPECT_FALSE(app_->mic_pending());
}

TEST_F(AppTest, ResumeFilterOnlyWhenStillWanted) {
    EXPECT_FALSE(resume_filter(*app_, false));
    EXPECT_FALSE(resume_filter(*app_, true));  // the user switched it off meanwhile
    EXPECT_FALSE(app_->service().status().wanted);
}

TEST_F(AppTest, UnknownKeysVanishAtTheNextSave) {
    fs::create_directories(file().parent_path());
    // Holds one known setting, one key the app does not know, and a version that the migration
    // below leaves as it is.
    std::ofstream(file()) << R"({"strength": 0.5, "later": 1, "settings_version": 2})";
    auto read = read_settings(file());
    EXPECT_FALSE(migrate_settings(read, false));
    make_app(read);
    // Serves as the counter-example: a command that saves nothing must leave the file, unknown key
    // included, untouched.
    ASSERT_EQ(call("set_original", R"({"on":true})").outcome, Outcome::Ok);
    EXPECT_NE(slurp(file()).find("later"), std::string::npos) << "not a saved setting: no save";
    // Saving writes the file anew from the settings in memory, where "later" has no place. The
    // strength survives because it was read at the start.
    ASSERT_EQ(call("set_check_updates", R"({"on":true})").outcome, Outcome::Ok);
    EXPECT_EQ(slurp(file()).find("later"), std::string::npos);
    EXPECT_EQ(saved()->strength, 0.5f);
}

}  // namespace
}  // namespace velmo_desktop
