// Default-input management: the state file's reader and atomic writer (also
// under kill -9), engage and release on the stand-in, and the default input
// as another process sees it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "hal/sim.hpp"
#include "testsupport/temp_dir.hpp"
#include "velmo_system/default_input.hpp"
#include "velmo_system/mic_devices.hpp"

namespace fs = std::filesystem;
namespace sim = hal::sim;
using namespace velmo_system;
using namespace velmo_system::default_input;
using namespace std::chrono_literals;

namespace {

// The first line save is expected to write, compared byte for byte below. It starts with '#', so
// the reader skips it and a file without it still loads.
constexpr const char* kHeaderLine =
    "# velmo: the default input to put back if velmo exits without restoring it.\n";

// Each test's own folder.
class TempDir : public velmo::testing::TempDir {
public:
    TempDir() : velmo::testing::TempDir("velmo-default-input") {}
};

// The stream is a temporary that flushes and closes at the end of the statement, so a load right
// after it sees the whole text. An existing file is truncated first.
void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Looks at this folder alone, not below it, and throws if the folder does not exist. That is
// enough here because the temporary file of a save lies beside the state file.
std::vector<std::string> temporaries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().ends_with(".tmp"))
            names.push_back(entry.path().filename().string());
    return names;
}

// ---- Reading -----------------------------------------------------------------

struct ReadCase {
    const char* name;
    std::string text;
    Loaded::Kind kind;
    // With kind Saved, nullopt means a well-formed file that names no input to put back. The cases
    // that expect Invalid leave this and the pid at their defaults, since neither is compared for
    // them.
    std::optional<std::string> previous = std::nullopt;
    std::uint32_t pid = 0;
};

// Covers both sides of each limit. For instance pid 4294967295 still fits 32 bits and loads, while
// 4294967296 makes the whole file Invalid instead of wrapping to 0.
TEST(StateFile, ReaderAcceptsOnlyWellFormedFiles) {
    TempDir dir;
    const std::string uid512(512, 'u');
    // Repeated keys are judged by their last value, so "version=2" followed by "version=1" loads,
    // and so does "pid=x" followed by "pid=3". Velmo's own UID as the previous input loads as
    // nullopt. The limit of 512 counts bytes: 512 load, and one more 'u' is refused.
    const ReadCase cases[] = {
        {"as written", std::string(kHeaderLine) + "version=1\npid=42\nprevious=usb-mic\n",
         Loaded::Kind::Saved, "usb-mic", 42},
        {"no final line feed", "version=1\npid=42\nprevious=usb-mic", Loaded::Kind::Saved,
         "usb-mic", 42},
        {"version 2", "version=2\npid=42\nprevious=a\n", Loaded::Kind::Invalid},
        {"version with a space", "version= 1\npid=42\nprevious=a\n", Loaded::Kind::Invalid},
        {"key with a space", "version =1\npid=42\nprevious=a\n", Loaded::Kind::Invalid},
        {"no version", "pid=42\nprevious=a\n", Loaded::Kind::Invalid},
        {"no pid", "version=1\nprevious=a\n", Loaded::Kind::Invalid},
        {"negative pid", "version=1\npid=-1\nprevious=a\n", Loaded::Kind::Invalid},
        {"pid beyond u32", "version=1\npid=4294967296\nprevious=a\n", Loaded::Kind::Invalid},
        {"pid u32 max", "version=1\npid=4294967295\nprevious=a\n", Loaded::Kind::Saved, "a",
         4294967295u},
        {"pid with plus", "version=1\npid=+7\nprevious=a\n", Loaded::Kind::Saved, "a", 7},
        {"pid plus only", "version=1\npid=+\nprevious=a\n", Loaded::Kind::Invalid},
        {"pid empty", "version=1\npid=\nprevious=a\n", Loaded::Kind::Invalid},
        {"pid with space", "version=1\npid= 7\nprevious=a\n", Loaded::Kind::Invalid},
        {"pid hex", "version=1\npid=0x10\nprevious=a\n", Loaded::Kind::Invalid},
        {"no previous line", "version=1\npid=42\n", Loaded::Kind::Invalid},
        {"previous empty", "version=1\npid=42\nprevious=\n", Loaded::Kind::Saved, std::nullopt,
         42},
        {"previous is ours", "version=1\npid=42\nprevious=ca.durnix.velmo.mic\n",
         Loaded::Kind::Saved, std::nullopt, 42},
        {"previous 512 bytes", "version=1\npid=42\nprevious=" + uid512 + "\n",
         Loaded::Kind::Saved, uid512, 42},
        {"previous 513 bytes", "version=1\npid=42\nprevious=" + uid512 + "u\n",
         Loaded::Kind::Invalid},
        {"previous with a tab", "version=1\npid=42\nprevious=a\tb\n", Loaded::Kind::Invalid},
        {"previous with DEL", "version=1\npid=42\nprevious=a\x7f\n", Loaded::Kind::Invalid},
        {"previous with U+0085", "version=1\npid=42\nprevious=a\xc2\x85\n",
         Loaded::Kind::Invalid},
        {"previous with U+00E9", "version=1\npid=42\nprevious=caf\xc3\xa9\n",
         Loaded::Kind::Saved, "caf\xc3\xa9", 42},
        {"previous keeps '=' and spaces", "version=1\npid=42\nprevious= a=b \n",
         Loaded::Kind::Saved, " a=b ", 42},
        {"not UTF-8", "version=1\npid=42\nprevious=\xff\n", Loaded::Kind::Invalid},
        {"comments, blanks, unknown keys, CRLF",
         "# note\r\n\r\n   \r\n\t\nversion=1\r\nextra=whatever\r\npid=42\r\nprevious=usb\r\n",
         Loaded::Kind::Saved, "usb", 42},
        {"line without '='", "version=1\npid=42\nprevious=a\nstray\n", Loaded::Kind::Invalid},
        {"indented comment is a line", "version=1\npid=42\nprevious=a\n #x\n",
         Loaded::Kind::Invalid},
        {"last repeat wins", "version=2\nversion=1\npid=1\npid=9\nprevious=a\nprevious=b\n",
         Loaded::Kind::Saved, "b", 9},
        {"a bad pid repeated away", "version=1\npid=x\npid=3\nprevious=a\n", Loaded::Kind::Saved,
         "a", 3},
        {"empty file", "", Loaded::Kind::Invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir.path() / "default-input.state";
        write_file(path, c.text);
        const Loaded loaded = load(path);
        EXPECT_EQ(loaded.kind, c.kind);
        // For other kinds the contents of saved are left unchecked; a caller has to look at kind
        // first.
        if (c.kind == Loaded::Kind::Saved) {
            EXPECT_EQ(loaded.saved.previous, c.previous);
            EXPECT_EQ(loaded.saved.pid, c.pid);
        }
    }
}

// Missing covers an absent file and an absent parent folder alike. Something that exists at the
// path but cannot be read as a file, here a directory, counts as Invalid.
TEST(StateFile, MissingIsNotInvalidButAnUnreadableFileIs) {
    TempDir dir;
    EXPECT_EQ(load(dir.path() / "default-input.state").kind, Loaded::Kind::Missing);
    EXPECT_EQ(load(dir.path() / "no-folder" / "default-input.state").kind, Loaded::Kind::Missing);
    fs::create_directory(dir.path() / "default-input.state");
    EXPECT_EQ(load(dir.path() / "default-input.state").kind, Loaded::Kind::Invalid);
}

// ---- Writing -----------------------------------------------------------------

TEST(StateFile, SaveWritesTheFourLinesAndCreatesTheFolder) {
    TempDir dir;
    const fs::path path = dir.path() / "a" / "b" / "default-input.state";
    ASSERT_TRUE(save(path, Saved{"usb-mic", 4242}));
    EXPECT_EQ(read_file(path),
              std::string(kHeaderLine) + "version=1\npid=4242\nprevious=usb-mic\n");
    // The second save is shorter than the first, so an exact match also shows that nothing of the
    // old text is left behind. No previous input is written as the key with nothing after '='.
    ASSERT_TRUE(save(path, Saved{std::nullopt, 7}));
    EXPECT_EQ(read_file(path), std::string(kHeaderLine) + "version=1\npid=7\nprevious=\n");
    const Loaded loaded = load(path);
    ASSERT_EQ(loaded.kind, Loaded::Kind::Saved);
    EXPECT_EQ(loaded.saved, (Saved{std::nullopt, 7}));
    EXPECT_TRUE(temporaries(path.parent_path()).empty());
}

TEST(StateFile, SaveErrorsLeaveNoTemporaryFile) {
    TempDir dir;
    // A bare file name has no parent path, hence no folder in which to put the temporary file.
    auto no_dir = save("default-input.state", Saved{"a", 1});
    ASSERT_FALSE(no_dir);
    EXPECT_EQ(no_dir.error(), "state path has no directory");

    // The rename cannot replace a folder: the write fails after the
    // temporary file exists.
    const fs::path folder = dir.path() / "default-input.state";
    fs::create_directory(folder);
    fs::create_directory(folder / "keep");
    EXPECT_FALSE(save(folder, Saved{"a", 1}));
    EXPECT_TRUE(temporaries(dir.path()).empty());

    // A file where the folder should be.
    write_file(dir.path() / "plain", "x");
    EXPECT_FALSE(save(dir.path() / "plain" / "default-input.state", Saved{"a", 1}));
}

TEST(StateFile, SaveRefusesAPreviousInputTheReaderWouldReject) {
    TempDir dir;
    const fs::path path = dir.path() / "default-input.state";
    ASSERT_TRUE(save(path, Saved{"old", 1}));
    // A line feed in a UID would let it write keys of its own.
    EXPECT_FALSE(save(path, Saved{"x\nprevious=evil", 2}));
    EXPECT_FALSE(save(path, Saved{std::string(513, 'u'), 2}));
    EXPECT_TRUE(save(path, Saved{std::string(512, 'u'), 2}));
    // A UID of the greatest length passes the writer and comes back unchanged from the reader, so
    // the two agree on the limit.
    EXPECT_EQ(load(path).saved.previous, std::string(512, 'u'));
}

// A temporary file is named after the state file and the writer's pid:
// ".default-input.state.<pid>.tmp". Those of dead processes and of the calling process go, and
// those that belong to another file stay.
TEST(StateFile, StaleTemporariesOfDeadWritersAreRemoved) {
    TempDir dir;
    const fs::path path = dir.path() / "default-input.state";
    // A child that has exited: its pid is free (or reused, then kept).
    const pid_t child = fork();
    // _exit skips the exit handlers and the stdio buffers copied by fork, so the child neither
    // runs the test program's shutdown nor prints its pending output twice.
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    // Reaping comes first: an exited child that has not been waited for still holds its pid, and
    // would look alive to a check by signal.
    waitpid(child, nullptr, 0);
    const std::string dead = ".default-input.state." + std::to_string(child) + ".tmp";
    // This pid is alive, yet its file must go as well: no save is running in this process at the
    // time of the call, so the file can only be a leftover.
    const std::string mine = ".default-input.state." + std::to_string(getpid()) + ".tmp";
    const std::string other = ".settings.json.1.tmp";
    for (const auto& name : {dead, mine, other}) write_file(dir.path() / name, "partial");
    remove_stale_temporaries(path);
    EXPECT_FALSE(fs::exists(dir.path() / mine));
    EXPECT_TRUE(fs::exists(dir.path() / other));
    // Signal 0 sends nothing and just tests whether the pid exists. If another process has taken
    // the number meanwhile, keeping the file is correct and nothing is checked.
    if (kill(child, 0) != 0) {
        EXPECT_FALSE(fs::exists(dir.path() / dead));
    }
}

// A system without inputs: release only tidies up.
class NoDevices final : public DeviceApi {
public:
    // Without a default and without any present input, release has nothing to switch to, which
    // leaves its handling of the files as the part under test.
    std::optional<std::string> default_input() override { return std::nullopt; }
    bool input_present(const std::string&) override { return false; }
    std::optional<std::string> fallback_input() override { return std::nullopt; }
    velmo::Result<void, std::string> set_default_input(const std::string& uid) override {
        return velmo::Err("no device " + uid);
    }
};

// A helper process saves in a loop and is killed at random points: every
// kill leaves the old or a new complete file, and what a killed save left
// beside it is cleaned up by the next start.
TEST(StateFile, KillDuringSaveLeavesTheOldOrTheNewFile) {
    TempDir dir;
    const fs::path path = dir.path() / "default-input.state";
    // Pid 1 marks the old file. The helper counts from 2, so a loaded file can be told to be the
    // old one or one of the helper's.
    ASSERT_TRUE(save(path, Saved{"old", 1}));
    int trials = 100;
    if (const char* e = std::getenv("VELMO_KILL_TRIALS")) trials = std::atoi(e);
    // The fixed seed repeats the same sequence of delays in each run, though where a kill lands in
    // the helper's loop still depends on scheduling.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> delay_us(0, 10000);
    int new_files = 0;
    int leftovers = 0;
    for (int trial = 0; trial < trials; ++trial) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        if (child == 0) {
            // The helper reports on its standard output, so the pipe's write end is put there
            // before exec. Both original descriptors are closed afterwards and the copy survives
            // the exec.
            dup2(ready[1], STDOUT_FILENO);
            close(ready[0]);
            close(ready[1]);
            execl(VELMO_DEFAULT_INPUT_HELPER, VELMO_DEFAULT_INPUT_HELPER, "save-loop",
                  path.c_str(), static_cast<char*>(nullptr));
            // Reached only when exec fails. The pipe then closes without a byte, started becomes
            // false, and the assertion below shows the status.
            _exit(127);
        }
        ASSERT_GT(child, 0);
        // The parent must drop its own write end. Otherwise the read below would never see the end
        // of the pipe if the helper died before writing, and the test would hang.
        close(ready[1]);
        // Killed only once it is saving, at a random point of its loop.
        char byte = 0;
        const bool started = read(ready[0], &byte, 1) == 1;
        close(ready[0]);
        if (started) std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
        // SIGKILL cannot be caught, so the helper gets no chance to tidy up. It is sent even when
        // the helper never reported, so that waitpid returns.
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        // WIFSIGNALED tells a killed helper from one that returned 1 after a failed save; the
        // latter would mean the loop had stopped before the kill.
        ASSERT_TRUE(started && WIFSIGNALED(status))
            << "the helper ended on its own, status " << status;

        const Loaded loaded = load(path);
        ASSERT_EQ(loaded.kind, Loaded::Kind::Saved) << "trial " << trial;
        const Saved& s = loaded.saved;
        const bool old_file = s == Saved{"old", 1};
        // Both fields come from the same counter, so pid 37 must come with "new-37". A file mixed
        // from two saves matches neither this nor the old file and fails the trial.
        const bool new_file = s.pid >= 2 && s.previous == "new-" + std::to_string(s.pid);
        ASSERT_TRUE(old_file || new_file) << "trial " << trial << ": pid " << s.pid;
        new_files += new_file ? 1 : 0;
        // Counted for the printed summary and not asserted, because a kill between two saves
        // leaves no temporary file.
        leftovers += temporaries(dir.path()).empty() ? 0 : 1;

        // The next start's repair: a release with nothing to hand back.
        NoDevices devices;
        (void)release(path, devices);
        ASSERT_TRUE(temporaries(dir.path()).empty()) << "trial " << trial;
        // Puts the known old file back, so a new file seen in the next trial was written by that
        // trial's helper.
        ASSERT_TRUE(save(path, Saved{"old", 1}));
    }
    std::printf("%d kills: %d left a new file, %d left a temporary file\n", trials, new_files,
                leftovers);
}

// ---- Engaging and releasing on the stand-in --------------------------------

constexpr const char* kBuiltIn = "BuiltInMicrophoneDevice";
constexpr const char* kUsb = "usb-mic";
constexpr const char* kOurs = "ca.durnix.velmo.mic";

// Runs the real device code against the simulated world, which is one object for the whole
// process. SetUp reloads it and leaves the driver loaded and the USB microphone as the default;
// tests that loop over cases call SetUp again to get back to this state.
class DefaultInput : public ::testing::Test {
protected:
    void SetUp() override {
        sim::Config config;
        // Time moves only when the test or the polling code advances it, which makes the time
        // limits below exact and quick to check.
        config.mode = sim::ClockMode::Manual;
        ASSERT_TRUE(w.load_default(config));
        sim::DeviceSpec usb;
        usb.uid = kUsb;
        usb.name = "USB Mic";
        usb.input_channels = 1;
        usb.output_channels = 0;
        usb.transport = hal::kTransportUsb;
        w.add_device(usb);
        w.driver_install("1.0.0");
        w.driver_load();
        // The USB input is chosen over the built-in one because the fallback prefers the built-in.
        // A release that ends on USB has therefore restored the saved input and not fallen back.
        make_default(kUsb);
        path = dir.path() / "default-input.state";
    }

    // Changes the world directly, past the device code and its wait. A failed assertion in here
    // ends this helper alone; the calling test carries on.
    void make_default(const std::string& uid) {
        const auto id = w.find_device(uid);
        ASSERT_TRUE(id.has_value()) << uid;
        w.set_default_input(*id);
    }
    std::optional<std::string> current() { return devices.default_input(); }
    // Gives 0 for an unknown UID, so a misspelt one is not reported here.
    hal::ObjectId id(const std::string& uid) { return w.find_device(uid).value_or(0); }

    sim::World& w = sim::World::get();
    TempDir dir;
    fs::path path;
    // Polls on the world's clock: waiting 1.5 s costs nothing.
    macos_mic::CoreAudioDevices devices{macos_mic::CoreAudioDevices::Pacing{
        [this] { return std::chrono::nanoseconds(w.now_ns()); },
        [this](std::chrono::nanoseconds d) { w.advance(d); }}};
};

using RK = ReleaseOutcome::Kind;

TEST_F(DefaultInput, EngageRecordsThePreviousInputAndSwitches) {
    auto engaged = engage(path, 77, devices);
    ASSERT_TRUE(engaged) << engaged.error();
    EXPECT_EQ(*engaged, (Engaged{Engaged::Kind::Switched, kUsb}));
    EXPECT_EQ(current(), kOurs);
    EXPECT_EQ(load(path).saved, (Saved{kUsb, 77}));

    // Released while ours is the default: the saved input comes back.
    EXPECT_EQ(release(path, devices), (ReleaseOutcome{RK::Restored, kUsb}));
    EXPECT_EQ(current(), kUsb);
    EXPECT_FALSE(fs::exists(path));
    // The first release removed the file, so repeating it is harmless: without a file it reports
    // Nothing and leaves the default alone.
    EXPECT_EQ(release(path, devices), (ReleaseOutcome{RK::Nothing, {}}));
}

// With velmo's device already the default, the system can no longer tell which input came before
// it. The state file is the only source for that, and the three parts cover no file, a good one
// and an unreadable one.
TEST_F(DefaultInput, EngageWhenOursIsAlreadyTheDefault) {
    make_default(kOurs);
    auto engaged = engage(path, 5, devices);
    ASSERT_TRUE(engaged);
    EXPECT_EQ(engaged->kind, Engaged::Kind::AlreadyOurs);
    // No file is made up when the earlier input is unknown.
    EXPECT_FALSE(fs::exists(path));

    // A file left by a crashed instance is adopted with the new pid.
    ASSERT_TRUE(save(path, Saved{kUsb, 1}));
    engaged = engage(path, 6, devices);
    ASSERT_TRUE(engaged);
    EXPECT_EQ(*engaged, (Engaged{Engaged::Kind::Adopted, kUsb}));
    // Adoption keeps the saved input and replaces just the pid, 1 by 6. Recording the current
    // default instead would lose the user's microphone.
    EXPECT_EQ(load(path).saved, (Saved{kUsb, 6}));

    write_file(path, "garbage\n");
    engaged = engage(path, 8, devices);
    ASSERT_TRUE(engaged);
    // The unreadable file still counts as adopted, but nothing in it is used: it is replaced by a
    // valid one without a previous input.
    EXPECT_EQ(*engaged, (Engaged{Engaged::Kind::Adopted, std::nullopt}));
    EXPECT_EQ(load(path).saved, (Saved{std::nullopt, 8}));
}

TEST_F(DefaultInput, EngageErrors) {
    w.driver_unload();
    auto engaged = engage(path, 1, devices);
    ASSERT_FALSE(engaged);
    EXPECT_EQ(engaged.error(), "velmo Microphone is not available (is the driver installed?)");
    EXPECT_FALSE(fs::exists(path));

    w.driver_load();
    make_default(kUsb);
    fs::create_directory(path);  // the file cannot be written
    engaged = engage(path, 1, devices);
    ASSERT_FALSE(engaged);
    EXPECT_TRUE(engaged.error().starts_with("cannot save the default input: ")) << engaged.error();
    // The default is untouched because a failed save stops engage before it switches. Switching
    // first would leave velmo's device in place with no record of what to put back.
    EXPECT_EQ(current(), kUsb);
    // Clears the folder out of the way, so the next part gets past saving and fails at the switch.
    fs::remove(path);

    // The system refuses the write: nothing engaged, the file goes.
    w.inject_fault({sim::Operation::Set, hal::kDefaultInputDevice, 0, hal::kPermissions, 1});
    engaged = engage(path, 1, devices);
    ASSERT_FALSE(engaged);
    EXPECT_EQ(engaged.error(),
              "macOS did not accept velmo Microphone as the default input: set default input "
              "failed ('!hog')");
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(DefaultInput, AWriteThatNeverShowsFailsAfterTheLimitAndEngageKeepsTheFile) {
    // With no delay value, a write is accepted but the new default never becomes visible, unlike
    // an injected fault, which refuses the write.
    w.set_default_write_delay(std::nullopt);
    const std::uint64_t t0 = w.now_ns();
    auto set = devices.set_default_input(kBuiltIn);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), "the default input did not change");
    EXPECT_GE(w.now_ns() - t0, 1'500'000'000u);
    // The wait gives up at 1.5 s of simulated time. The extra 0.1 s leaves room for the last
    // polling step to overshoot.
    EXPECT_LT(w.now_ns() - t0, 1'600'000'000u);

    auto engaged = engage(path, 3, devices);
    ASSERT_TRUE(engaged);
    // A write that was accepted but not seen counts as switched, whereas a refused one is an
    // error. The change may still show later, and release then needs the saved input, so the file
    // must stay.
    EXPECT_EQ(*engaged, (Engaged{Engaged::Kind::Switched, kUsb}));
    EXPECT_EQ(load(path).saved, (Saved{kUsb, 3}));
}

TEST_F(DefaultInput, ADelayedWriteIsWaitedFor) {
    w.set_default_write_delay(std::chrono::milliseconds(100));
    const std::uint64_t t0 = w.now_ns();
    ASSERT_TRUE(devices.set_default_input(kBuiltIn));
    EXPECT_EQ(current(), kBuiltIn);
    // The lower bound shows that success is not reported before the change is visible, the upper
    // one that the wait ends soon after it and not at the 1.5 s limit.
    EXPECT_GE(w.now_ns() - t0, 100'000'000u);
    EXPECT_LT(w.now_ns() - t0, 150'000'000u);
}

TEST_F(DefaultInput, SetDefaultInputErrors) {
    auto set = devices.set_default_input("nope");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), "no device nope");
    // This device exists but has no input side, so it gets a different error from an unknown UID.
    set = devices.set_default_input("BuiltInSpeakerDevice");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), "BuiltInSpeakerDevice is not an input");
}

TEST_F(DefaultInput, FallbackPrefersABuiltInInputThenTheFirstUsableOne) {
    EXPECT_EQ(devices.fallback_input(), kBuiltIn);
    EXPECT_TRUE(devices.input_present(kUsb));
    // Velmo's device is loaded at this point and still does not count as a present input, so it
    // cannot be taken as the one to go back to.
    EXPECT_FALSE(devices.input_present(kOurs));
    EXPECT_FALSE(devices.input_present("BuiltInSpeakerDevice"));
    w.remove_device(id(kBuiltIn));
    EXPECT_EQ(devices.fallback_input(), kUsb);
    // The device stays in the world but is no longer alive, and is treated like an unplugged one.
    // With the built-in gone too, no fallback is left.
    w.set_alive(id(kUsb), false);
    EXPECT_FALSE(devices.input_present(kUsb));
    EXPECT_EQ(devices.fallback_input(), std::nullopt);
}

// The saved UID belongs to no device in the world, so release has to pick another input: the
// built-in, then any usable one, then a failure.
TEST_F(DefaultInput, ReleaseWithOursAsTheDefaultFallsBackWhenThePreviousIsGone) {
    struct Case {
        const char* name;
        bool remove_built_in;
        bool remove_usb;
        ReleaseOutcome expected;
        bool file_stays;
    } cases[] = {
        {"built-in first", false, false, {RK::FellBack, kBuiltIn}, false},
        {"else the first usable", true, false, {RK::FellBack, kUsb}, false},
        {"none at all", true, true, {RK::Failed, "there is no other microphone to switch back to"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases remove devices, so the world is rebuilt before each one.
        SetUp();
        ASSERT_TRUE(save(path, Saved{"unplugged-mic", 1}));
        make_default(kOurs);
        if (c.remove_built_in) w.remove_device(id(kBuiltIn));
        if (c.remove_usb) w.remove_device(id(kUsb));
        EXPECT_EQ(release(path, devices), c.expected);
        // The file goes even when no microphone is left, in contrast to a failed switch with
        // velmo's device as the default, where it stays.
        EXPECT_EQ(fs::exists(path), c.file_stays);
    }
}

// A fallback input whose UID cannot be read used to be written as "" and
// fail with "no device ", the file staying for an endless retry; it is a
// failure that says why, and the file stays for a later attempt.
TEST_F(DefaultInput, FallbackWithAnUnreadableUidIsAReportedFailure) {
    ASSERT_TRUE(save(path, Saved{"unplugged-mic", 1}));
    make_default(kOurs);
    w.remove_device(id(kUsb));
    w.set_name_missing(id(kBuiltIn), true);
    // A value without text means a device was found but its UID could not be read; nullopt would
    // mean there is no device. Release reports the two as different failures.
    EXPECT_EQ(devices.fallback_input(), std::string());
    const ReleaseOutcome out = release(path, devices);
    EXPECT_EQ(out.kind, RK::Failed);
    EXPECT_EQ(out.text, "cannot read the UID of the microphone to switch back to");
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(current(), kOurs);
}

TEST_F(DefaultInput, ReleaseWhileTheDriverIsLoaded) {
    // The user picked a third input meanwhile: left alone.
    ASSERT_TRUE(save(path, Saved{kBuiltIn, 1}));
    make_default(kUsb);
    // The default is neither velmo's device nor the saved input, so someone chose it while velmo
    // was engaged. Restoring the built-in would override that choice.
    EXPECT_EQ(release(path, devices), (ReleaseOutcome{RK::UserChoice, {}}));
    EXPECT_EQ(current(), kUsb);
    EXPECT_FALSE(fs::exists(path));

    // Nothing saved, or a file that cannot be trusted.
    for (const char* text : {"version=1\npid=1\nprevious=\n", "garbage\n"}) {
        // A valid file without a previous input and an unreadable one end alike: the current
        // default stays and the file goes.
        write_file(path, text);
        EXPECT_EQ(release(path, devices), (ReleaseOutcome{RK::UserChoice, {}}));
        EXPECT_FALSE(fs::exists(path));
    }
}

// The saved input already being the default used to be written again (every
// default-input listener fired, then a 1.5 s wait when the write does not
// show) and reported as the user's choice; nothing is written now and the
// file goes.
TEST_F(DefaultInput, ReleaseWhenTheSavedInputIsAlreadyTheDefaultDoesNotWrite) {
    // The driver's state decides how release reads a foreign default, so both states are tried; a
    // default equal to the saved input must end the same way in each.
    for (const bool driver_loaded : {true, false}) {
        SCOPED_TRACE(driver_loaded ? "driver loaded" : "driver unloaded");
        SetUp();
        if (!driver_loaded) w.driver_unload();
        ASSERT_TRUE(save(path, Saved{kUsb, 1}));
        // A write would never show: writing at all would fail the release.
        w.set_default_write_delay(std::nullopt);
        w.inject_fault({sim::Operation::Set, hal::kDefaultInputDevice, 0, hal::kPermissions, -1});
        EXPECT_EQ(release(path, devices), (ReleaseOutcome{RK::Nothing, {}}));
        EXPECT_FALSE(fs::exists(path));
        EXPECT_EQ(current(), kUsb);
        // The world outlives this test, so the fault is removed by hand before another write can
        // meet it.
        w.clear_faults();
    }
}

// The same mismatch that counts as the user's choice while the driver is loaded is handled
// differently here. With velmo's device gone, the built-in default may be the system's
// replacement, so the saved input is put back.
TEST_F(DefaultInput, ReleaseWithoutTheDriver) {
    ASSERT_TRUE(save(path, Saved{kUsb, 1}));
    make_default(kBuiltIn);
    w.driver_unload();
    EXPECT_EQ(release(path, devices), (ReleaseOutcome{RK::Restored, kUsb}));
    EXPECT_EQ(current(), kUsb);
    EXPECT_FALSE(fs::exists(path));

    // A failed write still removes the file.
    ASSERT_TRUE(save(path, Saved{kBuiltIn, 1}));
    w.inject_fault({sim::Operation::Set, hal::kDefaultInputDevice, 0, hal::kPermissions, 1});
    EXPECT_EQ(release(path, devices),
              (ReleaseOutcome{RK::Failed, "set default input failed ('!hog')"}));
    // A later attempt is not prepared for in this state, unlike a failed hand-back while velmo's
    // device is still the default.
    EXPECT_FALSE(fs::exists(path));

    // The previous input is not usable: nothing to do.
    ASSERT_TRUE(save(path, Saved{"unplugged-mic", 1}));
    EXPECT_EQ(release(path, devices), (ReleaseOutcome{RK::Nothing, {}}));
    EXPECT_FALSE(fs::exists(path));
}

// Velmo's device is still the default after the failure, so the saved input remains needed. The
// fault hits one write, which lets the second release succeed from the same file.
TEST_F(DefaultInput, AFailedHandBackKeepsTheFileForALaterAttempt) {
    ASSERT_TRUE(save(path, Saved{kUsb, 1}));
    make_default(kOurs);
    w.inject_fault({sim::Operation::Set, hal::kDefaultInputDevice, 0, hal::kPermissions, 1});
    EXPECT_EQ(release(path, devices),
              (ReleaseOutcome{RK::Failed, "set default input failed ('!hog')"}));
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(release(path, devices), (ReleaseOutcome{RK::Restored, kUsb}));
    EXPECT_FALSE(fs::exists(path));
}

// ---- Another process -------------------------------------------------------

TEST(DefaultInputShared, ASecondProcessSeesTheDefaultInputThisOneEngaged) {
    // The pid in the name keeps test processes running at the same time out of each other's shared
    // world.
    const std::string world_id = "default-input-test-" + std::to_string(getpid());
    auto& w = sim::World::get();
    sim::Config config;
    config.mode = sim::ClockMode::Manual;
    // The helper joins by this same id and so reads the default from the shared world, not from a
    // private copy.
    config.world_id = world_id;
    ASSERT_TRUE(w.load_default(config));
    w.driver_install("1.0.0");
    w.driver_load();
    TempDir dir;
    macos_mic::CoreAudioDevices devices{macos_mic::CoreAudioDevices::Pacing{
        [&w] { return std::chrono::nanoseconds(w.now_ns()); },
        [&w](std::chrono::nanoseconds d) { w.advance(d); }}};
    auto engaged = engage(dir.path() / "default-input.state", 1, devices);
    ASSERT_TRUE(engaged) << engaged.error();

    const std::string command = std::string(VELMO_DEFAULT_INPUT_HELPER) + " default-input " +
                                world_id;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[256] = {};
    const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
    const int status = pclose(pipe);
    // The results are held in variables and the shared world is dropped before they are asserted,
    // because a failing ASSERT returns at once and would leave the shared memory file behind.
    w.reset();
    unlink(("/dev/shm/velmo-sim-" + world_id).c_str());
    ASSERT_TRUE(got);
    EXPECT_EQ(status, 0);
    // The helper ends its output with a line feed and fgets keeps it, so the expected text has one
    // too.
    EXPECT_EQ(std::string(line), std::string(kOurs) + "\n");
}

}  // namespace
