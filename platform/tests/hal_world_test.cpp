// The world as other processes and scenario files see it.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "hal_test_util.hpp"

using namespace hal;

namespace {

// The result names shared worlds and scenario files, so two runs must not collide. The pid
// separates processes running at the same time, and the clock count separates calls within one
// process, giving for example "shared-4711-123456789".
std::string unique_id(const char* what) {
    return std::string(what) + "-" + std::to_string(getpid()) + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

// Builds the same two-microphone world in any process.
void build(const std::string& id) {
    auto& w = sim::World::get();
    // The reset comes first because it replaces the world and binds it to the shared id; devices
    // added before it would not belong to that world.
    w.reset(haltest::manual(id));
    w.add_device(haltest::output_device("spk"));
    auto a = w.add_device(haltest::input_device("mic-a"));
    w.add_device(haltest::input_device("mic-b"));
    w.add_device(haltest::input_device("usb-mic"));
    w.set_default_input(a);
    // Loading the driver also adds its own microphone, kDriverMicUid, which the child process
    // later expects to find gone.
    w.driver_install("1.0");
    w.driver_load();
}

// Reads through the property layer, as a client would, instead of asking World directly. A failed
// read and a device id of 0 both give an empty string, which matches none of the uids the tests
// expect.
std::string default_input_uid() {
    ObjectId d = 0;
    if (haltest::read(kSystemObject, kDefaultInputDevice, d) != kNoError || d == 0) return "";
    return haltest::read_string(d, kDeviceUid);
}

// A second process sees what the first changed, and the first sees the
// second's change in turn. The child is forked while this process runs no
// other thread (manual clock, no listener queue), so it may use the layer.
TEST(SharedWorld, ASecondProcessSeesDefaultInputChanges) {
    const std::string id = unique_id("shared");
    build(id);
    EXPECT_EQ(default_input_uid(), "mic-a");  // first use publishes this world
    auto b = *sim::World::get().find_device("mic-b");
    // The 4 is the byte size of the ObjectId being passed.
    ASSERT_EQ(set_property_data(kSystemObject, {kDefaultInputDevice}, 0, nullptr, 4, &b), kNoError);
    // The device list changes too: the driver goes, a microphone is unplugged.
    sim::World::get().driver_unload();
    sim::World::get().remove_device(*sim::World::get().find_device("usb-mic"));

    // The child starts with a copy of this process's memory, including its already changed world.
    // It therefore rebuilds from scratch, so that what it sees afterwards must have come through
    // the shared state.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        build(id);  // its own world says mic-a, the shared state says mic-b
        // The exit code carries the child's verdict: 0 for success, 1 for a wrong default input, 3
        // for a stale device list or driver, 2 for a refused change. Later checks overwrite
        // earlier ones, so a refused change hides the other two.
        int code = default_input_uid() == "mic-b" ? 0 : 1;
        auto& cw = sim::World::get();
        // build() has just added the usb microphone and loaded the driver in this process, so
        // their absence can only come from the parent's published changes. The check follows the
        // property read above, which is the child's first use of the layer.
        if (cw.find_device(sim::kDriverMicUid) || cw.find_device("usb-mic") || cw.driver().loaded)
            code = 3;
        auto a = *sim::World::get().find_device("mic-a");
        if (set_property_data(kSystemObject, {kDefaultInputDevice}, 0, nullptr, 4, &a) != kNoError)
            code = 2;
        // _exit skips exit handlers and the flushing of stdio buffers copied from the parent, and
        // it keeps the child from running on into the remaining tests.
        _exit(code);
    }
    int status = 0;
    // Waiting for the child also orders the test: its change to mic-a is complete before the
    // parent reads the default again.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent itself last chose mic-b, so reading mic-a here proves that the child's change
    // came back.
    EXPECT_EQ(default_input_uid(), "mic-a");
    // Moves the process off the shared world before its file is unlinked. The file under /dev/shm
    // would otherwise outlive both processes.
    sim::World::get().reset(haltest::manual());
    unlink(("/dev/shm/velmo-sim-" + id).c_str());
}

// Started as the helper process of the next test (the environment names the
// world), this binary switches the shared default input to mic-b and exits
// before any test runs, so the helper never shows up as a test of its own.
const bool g_ran_as_helper = [] {
    // This initializer runs before main. An ordinary run lacks the variable and gets false, while
    // a helper never returns from the lambda, since both of its outcomes end in _Exit.
    const char* id = std::getenv("VELMO_HAL_TEST_HELPER_WORLD");
    if (!id) return false;
    build(id);
    const auto b = sim::World::get().find_device("mic-b");
    // The 0 is only a filler: when mic-b is missing, the test of b below short-circuits and the
    // property call is not made.
    ObjectId device = b ? *b : 0;
    const bool ok = b && set_property_data(kSystemObject, {kDefaultInputDevice}, 0, nullptr, 4,
                                           &device) == kNoError;
    // _Exit runs no destructors or exit handlers, which matters while static initialization is
    // still under way. The parent test asserts on this code, so a missing device or a refused
    // change fails there.
    std::_Exit(ok ? 0 : 1);
}();

// With realtime clocks a change made by another process fires this
// process's default-input listeners without any call on our side.
TEST(SharedWorld, AnotherProcessesChangeFiresOurListeners) {
    const std::string id = unique_id("watch");
    auto& w = sim::World::get();
    sim::Config c = haltest::realtime();
    // The helper builds its world under the same id but with a manual clock. Only this process
    // needs realtime, because it is the one that has to notice a change unprompted.
    c.world_id = id;
    w.reset(c);
    w.add_device(haltest::output_device("spk"));
    auto a = w.add_device(haltest::input_device("mic-a"));
    w.add_device(haltest::input_device("mic-b"));
    w.set_default_input(a);
    auto queue = dispatch::Queue::create("test.shared");
    std::atomic<int> fired{0};
    // The block captures the counter by reference and runs on the queue, hence the atomic. The
    // listener must be removed before the counter goes out of scope.
    ListenerBlock block([&](std::uint32_t, const PropertyAddress*) { fired.fetch_add(1); });
    ASSERT_EQ(add_property_listener(kSystemObject, {kDefaultInputDevice}, queue, block), kNoError);

    const std::string env = "VELMO_HAL_TEST_HELPER_WORLD=" + id;
    std::string self(4096, '\0');
    // readlink writes no terminator and returns the path length, so the resize trims the 4096-byte
    // buffer to the path itself. The string then supplies the terminator that argv[0] needs.
    self.resize(static_cast<std::size_t>(readlink("/proc/self/exe", self.data(), self.size())));
    char* argv[] = {self.data(), nullptr};
    // The helper gets this one variable and nothing else from the environment.
    char* envp[] = {const_cast<char*>(env.c_str()), nullptr};
    pid_t child = 0;
    // A fresh program is started instead of a bare fork, because a forked child would hold only
    // the calling thread of a process that now uses a listener queue and a realtime clock.
    ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // The listener fires asynchronously, possibly after the helper has exited, so this polls for
    // up to 500 × 10 ms = 5 s and stops at the first call.
    for (int i = 0; i < 500 && fired.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(fired.load(), 1);
    EXPECT_EQ(default_input_uid(), "mic-b");
    ASSERT_EQ(remove_property_listener(kSystemObject, {kDefaultInputDevice}, queue, block),
              kNoError);
    w.reset(haltest::manual());
    unlink(("/dev/shm/velmo-sim-" + id).c_str());
}

// Each test gets its own file path. write() uses a temporary stream that closes at the end of the
// statement, so the text is complete on disk before load_scenario opens it. TearDown removes the
// file even when an ASSERT ends the test early.
class Scenario : public ::testing::Test {
protected:
    void TearDown() override { std::remove(path.c_str()); }
    void write(const std::string& text) { std::ofstream(path) << text; }
    std::string path = ::testing::TempDir() + unique_id("scenario") + ".json";
};

TEST_F(Scenario, DevicesPlayersDriverAndTimeline) {
    write(R"({
      "clock": "manual",
      "devices": [
        {"uid": "spk", "name": "Speakers", "output_channels": 2, "buffer_frames": 480,
         "data_source": "ispk"},
        {"uid": "hp", "name": "Headphones", "output_channels": 2, "transport": "usb"},
        {"uid": "mic", "name": "Mic", "input_channels": 1, "output_channels": 0,
         "input": {"kind": "sine", "frequency_hz": 1000}}
      ],
      "default_output": "spk",
      "driver": {"installed": true, "loaded": true, "version": "2.1"},
      "players": [{"name": "radio", "source": {"kind": "noise", "amplitude": 0.5}}],
      "timeline": [
        {"at_ms": 100, "do": "set_default_output", "uid": "hp"},
        {"at_ms": 200, "do": "remove_player", "name": "radio"}
      ]
    })");
    auto& w = sim::World::get();
    auto loaded = w.load_scenario(path);
    ASSERT_TRUE(loaded) << loaded.error();
    auto spk = *w.find_device("spk");
    auto hp = *w.find_device("hp");
    EXPECT_TRUE(w.find_device(sim::kDriverMicUid));
    EXPECT_EQ(w.driver().version, "2.1");
    std::uint32_t v = 0;
    EXPECT_EQ(haltest::read(hp, kTransportType, v), kNoError);
    EXPECT_EQ(v, kTransportUsb);
    ObjectId d = 0;
    EXPECT_EQ(haltest::read(kSystemObject, kDefaultInputDevice, d), kNoError);
    // The scenario names no default input, and a loaded driver adds a second microphone, so this
    // pins down that the listed "mic" takes the role.
    EXPECT_EQ(d, *w.find_device("mic"));

    // Recording is switched on for both outputs before time moves, because the timeline shifts the
    // default from one to the other midway.
    w.record(spk, true);
    w.record(hp, true);
    // 150 ms falls between the switch to the headphones at 100 ms and the player's removal at 200
    // ms.
    w.advance(std::chrono::milliseconds(150));
    EXPECT_EQ(haltest::read(kSystemObject, kDefaultOutputDevice, d), kNoError);
    EXPECT_EQ(d, hp);
    EXPECT_FALSE(w.recorded(spk).empty());
    w.advance(std::chrono::milliseconds(100));
    // After 200 ms the player is gone: the headphones fall silent.
    w.clear_recording(hp);
    w.advance(std::chrono::milliseconds(50));
    auto heard = w.recorded(hp);
    // An empty recording would let the loop below pass without checking a single sample.
    ASSERT_FALSE(heard.empty());
    for (float s : heard) ASSERT_EQ(s, 0.0f);
}

TEST_F(Scenario, BadFilesAreRefusedWithAReasonAndChangeNothing) {
    auto& w = sim::World::get();
    w.reset(haltest::manual());
    // This device is the witness: a refused file that had already reset or rebuilt the world would
    // lose it.
    auto keep = w.add_device(haltest::output_device("keep"));
    struct Case {
        const char* text;
        // A fragment of the expected message, searched for as a substring, so the wording around
        // it may change.
        const char* reason;
    } cases[] = {
        {"not json", "is not a JSON object"},
        {R"({"devices": [{"name": "x"}]})", "needs a \"uid\""},
        {R"({"devices": [{"uid": "x", "transport": "toolong"}]})", "four-character"},
        {R"({"players": [{"source": {"kind": "file", "path": "/no/such.wav"}}]})", "cannot open"},
        {R"({"timeline": [{"do": "explode"}]})", "unknown timeline action"},
        {R"({"clock": "sometimes"})", "\"clock\""},
        {R"({"devices": [{"uid": "x", "rate": "fast"}]})", "type must be number"},
        {R"({"timeline": [{"do": "set_rate", "uid": "x", "rate": [1]}]})", "type must be number"},
    };
    for (const auto& c : cases) {
        write(c.text);
        auto r = w.load_scenario(path);
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().find(c.reason), std::string::npos) << r.error();
    }
    // Compares the object id as well as the presence of the uid, after all the refusals have run
    // against the same world.
    EXPECT_EQ(w.find_device("keep"), keep);
    EXPECT_FALSE(w.load_scenario("/no/such/scenario.json"));
}

TEST_F(Scenario, OutOfRangeNumbersAbortedOrExhaustedMemory) {
    auto& w = sim::World::get();
    w.reset(haltest::manual());
    auto keep = w.add_device(haltest::output_device("keep"));
    // Wraps one setting in an otherwise valid device, so the setting is the sole reason for
    // refusal: "rate": 0 becomes {"devices": [{"uid": "x", "rate": 0}]}.
    auto device = [](const std::string& key_value) {
        return R"({"devices": [{"uid": "x", )" + key_value + "}]}";
    };
    // Builds 65 devices, d0 to d64, one more than the limit of 64.
    std::string many_devices = R"({"devices": [)";
    for (int i = 0; i < 65; ++i) {
        if (i) many_devices += ',';
        many_devices += R"({"uid": "d)";
        many_devices += std::to_string(i);
        many_devices += "\"}";
    }
    many_devices += "]}";
    // Several values would look harmless after a careless conversion. 4294967297 is 2^32 + 1 and
    // would wrap to 1 in 32 bits, 2.5 would truncate to 2, and -1e40 lies beyond the range of a
    // float. The checks must therefore look at the number as written, before narrowing it.
    struct Case {
        std::string text;
        const char* reason;
    } cases[] = {
        {device(R"("output_channels": -1)"),
         "\"output_channels\" must be a whole number from 0 to 64"},
        {device(R"("output_channels": 100000)"), "\"output_channels\""},
        {device(R"("input_channels": 4294967297)"), "\"input_channels\""},
        {device(R"("input_channels": 2.5)"), "\"input_channels\""},
        {device(R"("buffer_frames": 0)"), "\"buffer_frames\""},
        {device(R"("buffer_frames": 1e30)"), "\"buffer_frames\""},
        {device(R"("max_buffer_frames": 100000)"), "\"max_buffer_frames\""},
        {device(R"("output_latency": -5)"), "\"output_latency\""},
        {device(R"("rate": 0)"), "\"rate\" must be a number from 1000 to 768000"},
        {device(R"("rate": 1e300)"), "\"rate\""},
        {device(R"("rate": -48000)"), "\"rate\""},
        {device(R"("input": {"kind": "sine", "frequency_hz": 1e300})"), "\"frequency_hz\""},
        {device(R"("input": {"kind": "sine", "amplitude": 1e300})"), "\"amplitude\""},
        {device(R"("input": {"kind": "impulse", "period_frames": 0})"), "\"period_frames\""},
        {device(R"("input": {"kind": "noise", "seed": 1.5})"), "\"seed\""},
        {R"({"players": [{"pid": 1e20}]})", "\"pid\""},
        {R"({"players": [{"gain": -1e40}]})", "\"gain\""},
        {R"({"timeline": [{"at_ms": 1e30, "do": "driver_load"}]})", "\"at_ms\""},
        {R"({"timeline": [{"at_ms": -1, "do": "driver_load"}]})", "\"at_ms\""},
        {R"({"timeline": [{"do": "set_rate", "uid": "x", "rate": 1e30}]})", "\"rate\""},
        {many_devices, "\"devices\" holds more than 64"},
    };
    for (const auto& c : cases) {
        write(c.text);
        auto r = w.load_scenario(path);
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().find(c.reason), std::string::npos) << r.error();
    }
    EXPECT_EQ(w.find_device("keep"), keep);
    // The bounds themselves load.
    write(R"({"clock": "manual", "devices": [{"uid": "wide", "input_channels": 64,
              "output_channels": 64, "rate": 768000, "buffer_frames": 8192}],
              "timeline": [{"at_ms": 86400000, "do": "driver_load"}]})");
    // The timeline entry sits at 86400000 ms, which is 24 hours. It only has to be accepted; the
    // clock is not advanced here, so it does not run.
    auto r = w.load_scenario(path);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(w.channels(*w.find_device("wide"), kScopeOutput), 64u);
}

}  // namespace
