// The default-input guard: its loop with a scripted application process and
// pauses, and the program's guard mode as a real process.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "hal/sim.hpp"
#include "velmo_desktop/handover.hpp"
#include "velmo_system/mic_devices.hpp"

extern char** environ;

namespace velmo_desktop {
namespace {
namespace fs = std::filesystem;
namespace di = velmo_system::default_input;
using namespace std::chrono_literals;
using hal::sim::World;

constexpr const char* kUsb = "usb-mic";
constexpr const char* kOurs = "ca.durnix.velmo.mic";

// Reads in binary so that texts compare byte for byte. A file that cannot be opened gives an empty
// string, not an error.
std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Says yes to every device question and fails every switch.
class FailingDevices final : public velmo_system::DeviceApi {
public:
    std::optional<std::string> default_input() override { return kOurs; }
    bool input_present(const std::string&) override { return true; }
    std::optional<std::string> fallback_input() override { return kUsb; }
    velmo::Result<void, std::string> set_default_input(const std::string&) override {
        // The callback gets the number of the attempt, counted from 1, before the refusal is
        // returned, so a test can change the file in the middle of the retries.
        if (on_switch) on_switch(++switches);
        return velmo::Err(std::string("refused"));
    }
    std::function<void(int)> on_switch;
    int switches = 0;
};

class GuardTest : public testing::Test {
protected:
    void SetUp() override {
        // With the manual clock, simulated time moves only when advanced, which the pacing
        // functions set up below do in place of waiting.
        ASSERT_TRUE(w.load_default({.mode = hal::sim::ClockMode::Manual, .world_id = {}}));
        hal::sim::DeviceSpec usb;
        usb.uid = kUsb;
        usb.input_channels = 1;
        usb.output_channels = 0;
        w.add_device(usb);
        // The driver must be installed and loaded before its microphone can be looked up, since
        // the lookup result is dereferenced unchecked. The world then looks as if process 42 had
        // taken over the default input, with the USB microphone saved as the one to give back.
        w.driver_install("1.0.0");
        w.driver_load();
        w.set_default_input(*w.find_device(kOurs));
        // The process id and the test name keep parallel runs apart. Clearing the folder first
        // removes what an earlier run with the same id may have left.
        dir = fs::temp_directory_path() /
              ("velmo-guard-" + std::to_string(getpid()) + "-" +
               testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        file = dir / "default-input.state";
        ASSERT_TRUE(di::save(file, {kUsb, 42}));
        env.alive = [this](std::uint32_t pid) { return pid == app_pid && app_alive; };
        env.parent = [this] { return parent; };
        // No real time passes: each pause is recorded and then reported with its number, counted
        // from 1. This is where a test changes the world while the guard is waiting.
        env.sleep = [this](std::chrono::milliseconds d) {
            pauses.push_back(d);
            if (on_pause) on_pause(pauses.size());
        };
        env.devices = std::make_shared<velmo_system::macos_mic::CoreAudioDevices>(
            velmo_system::macos_mic::CoreAudioDevices::Pacing{
                [this] { return std::chrono::nanoseconds(w.now_ns()); },
                [this](std::chrono::nanoseconds d) { w.advance(d); }});
    }
    void TearDown() override {
        // The simulated world is one object shared by all tests in the process, so it must be
        // reset for the next one.
        w.reset({.mode = hal::sim::ClockMode::Manual, .world_id = {}});
        fs::remove_all(dir);
    }
    // Asks the simulated system through a fresh object and not through env.devices, so the answer
    // is the real default whatever device object a test has put there.
    std::optional<std::string> current() {
        return velmo_system::macos_mic::CoreAudioDevices().default_input();
    }

    World& w = World::get();
    fs::path dir;
    fs::path file;
    std::uint32_t app_pid = 42;
    bool app_alive = true;
    std::uint32_t parent = 42;
    std::vector<std::chrono::milliseconds> pauses;
    std::function<void(std::size_t)> on_pause;
    GuardEnv env;
};

TEST_F(GuardTest, RemovingTheFileEndsTheGuardWithZero) {
    // The file vanishes during the third pause and the guard sees it right after, hence exactly
    // three pauses of 250 ms. It then ends without switching the input.
    on_pause = [&](std::size_t n) {
        if (n == 3) fs::remove(file);
    };
    EXPECT_EQ(default_input_guard(42, file, env), 0);
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(3, 250ms));
    EXPECT_EQ(current(), kOurs) << "the application handed back itself";
}

TEST_F(GuardTest, HandsBackAtOnceWhenTheApplicationIsGone) {
    struct Row {
        const char* name;
        std::int32_t pid;
        bool alive;
        std::uint32_t parent;
    };
    // The first two rows lose the application: the process is dead, or it is alive but no longer
    // the parent, as when its number has been reused. In the last two the process looks alive and
    // the parent is 42, so the unusable pid alone causes the hand-back; -2 read as unsigned is
    // 4294967294.
    const Row rows[] = {
        {"killed", 42, false, 1},
        {"re-parented", 42, true, 1},
        {"pid 0", 0, true, 42},
        {"pid above 2147483647", -2, true, 42},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The previous row removed the file and moved the default input, so both are set up again.
        ASSERT_TRUE(di::save(file, {kUsb, 42}));
        w.set_default_input(*w.find_device(kOurs));
        app_alive = row.alive;
        parent = row.parent;
        pauses.clear();
        EXPECT_EQ(default_input_guard(row.pid, file, env), 0);
        EXPECT_TRUE(pauses.empty());
        EXPECT_EQ(current(), kUsb);
        EXPECT_FALSE(fs::exists(file));
    }
}

TEST_F(GuardTest, TenFailedRetriesEndWithOneAndKeepTheFile) {
    app_alive = false;
    env.devices = std::make_shared<FailingDevices>();
    EXPECT_EQ(default_input_guard(42, file, env), 1);
    // Each failed retry follows a pause of 300 ms, against 250 ms while watching. After ten the
    // guard gives up and keeps the file, which still names the microphone to restore.
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(10, 300ms));
    EXPECT_TRUE(fs::exists(file)) << "left for the next start-up's repair";
}

TEST_F(GuardTest, AFileRemovedDuringTheRetriesEndsWithOne) {
    app_alive = false;
    auto devices = std::make_shared<FailingDevices>();
    // The third attempt comes after two pauses, so removing the file there ends the guard with no
    // further pause. The result is 1 because the input was not handed back, unlike a removal while
    // watching, which gives 0.
    devices->on_switch = [&](int n) {
        if (n == 3) fs::remove(file);
    };
    env.devices = devices;
    EXPECT_EQ(default_input_guard(42, file, env), 1);
    EXPECT_EQ(pauses.size(), 2u);
}

// The guard used to delete whatever file it was given when that was not a
// valid state file.
TEST_F(GuardTest, GuardLeavesAnyFileButAStateFileUntouched) {
    const std::string state_text = slurp(file);
    struct Row {
        const char* name;
        const char* file_name;
        std::string text;
    };
    // Name and content must both fit: valid state text under another name is refused, and so are
    // the right name with foreign text and the right name with version 2.
    const Row rows[] = {
        {"any file", "notes.txt", "my notes\n"},
        {"a state file by another name", "copy.state", state_text},
        {"not a state file", "default-input.state", "my notes\n"},
        {"a state file of another version", "default-input.state",
         "version=2\npid=42\nprevious=usb-mic\n"},
    };
    app_alive = false;  // it would hand back at once
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path target = dir / "other" / row.file_name;
        fs::create_directories(target.parent_path());
        std::ofstream(target, std::ios::binary) << row.text;
        EXPECT_TRUE(guard_refusal(target));
        EXPECT_EQ(default_input_guard(42, target, env), 1);
        EXPECT_EQ(slurp(target), row.text);
        EXPECT_EQ(current(), kOurs);
    }
    // A missing file with the right name is not refused, in keeping with the rule that a removed
    // file is a normal end for the guard.
    EXPECT_FALSE(guard_refusal(file));
    EXPECT_FALSE(guard_refusal(dir / "missing" / "default-input.state"));
}

TEST_F(GuardTest, AFileReplacedByAnotherWhileWatchingIsLeftAlone) {
    // The content is checked again while watching, not just at the start, so a foreign text
    // written during the second pause ends the guard with 1 and stays as it is.
    on_pause = [&](std::size_t n) {
        if (n == 2) std::ofstream(file, std::ios::binary) << "not ours\n";
    };
    EXPECT_EQ(default_input_guard(42, file, env), 1);
    EXPECT_EQ(slurp(file), "not ours\n");
}

// ---- The program's guard mode ----------------------------------------------------

struct Ran {
    // Stays -1 if the command could not be started or did not exit normally, so no real exit code
    // can be mistaken for it.
    int code = -1;
    std::string err;
};

// Runs velmo with `args`, its standard error captured; up to 30 s.
Ran run_velmo(const std::vector<std::string>& args) {
    std::string command = std::string(VELMO_EXE);
    // Arguments are put in single quotes without escaping, so they must not contain one
    // themselves.
    for (const auto& a : args) command += " '" + a + "'";
    // The order matters: standard error is pointed at the pipe first, and only then is standard
    // output dropped. The other way round both would be dropped.
    command += " 2>&1 >/dev/null";
    Ran r;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return r;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) r.err += buf;
    const int status = pclose(p);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

TEST_F(GuardTest, TheProgramRefusesAnyOtherFileWithOneLine) {
    const fs::path anything = dir / "anything";
    std::ofstream(anything) << "precious\n";
    // A pid of 0 would make the guard hand back at once, so this shows that the file is checked
    // before anything is done with it.
    const Ran r = run_velmo({"--default-input-guard", "0", anything.string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "default-input guard: " + anything.string() +
                         " is not named default-input.state\n");
    EXPECT_EQ(slurp(anything), "precious\n");
}

TEST_F(GuardTest, TheProgramEndsWithZeroOnceTheFileIsRemoved) {
    // The real program checks real processes, so the saved pid 42 is replaced by this test's own
    // id, which is both alive and the parent of the guard.
    ASSERT_TRUE(di::save(file, {kUsb, process::self_id()}));
    auto guard = process::Child::spawn(
        VELMO_EXE, {VELMO_EXE, "--default-input-guard", std::to_string(process::self_id()),
                    file.string()});
    ASSERT_TRUE(guard) << guard.error();
    // Watching: it does not end while the file is there and this process
    // lives.
    std::this_thread::sleep_for(300ms);
    // The 300 ms wait is longer than one watching pause of 250 ms, which gives the guard time to
    // look at the file more than once.
    EXPECT_EQ(guard->try_wait(), process::Child::State::Running);
    fs::remove(file);
    ASSERT_TRUE(guard->wait());
    EXPECT_EQ(guard->exit_code(), 0);
}

}  // namespace
}  // namespace velmo_desktop
