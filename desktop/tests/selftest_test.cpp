// Runs the built velmo program's system-audio self-test on the stand-in
// hardware (the default world, real-time clocks) in a child process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "velmo_desktop/selftest.hpp"

// Each program test writes an optional scenario file, starts the program through the fixture, and
// judges it by its exit code, its two output streams and the files in the folder it was given. One
// further test calls the meter formatter directly, without a child. The fixture gives each test
// its own temporary folder, where the captured streams also land, so a second run inside a test
// overwrites the first run's streams. Runs are sequential and block until the child ends, so a
// test lasts at least as long as its recordings.
extern char** environ;

namespace {
namespace fs = std::filesystem;

// What one child run left behind. A code of -1 stands for a failed spawn or death by a signal, so
// it can match neither the 0 nor the 1 that the tests expect.
struct Outcome {
    int code = -1;
    std::string out;
    std::string err;
};

// Reads in binary, so sizes and bytes compare exactly. A file that cannot be opened gives an empty
// string, not an error.
std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// A final newline adds no empty element: "a\nb\n" gives two lines. The line counts and the use of
// the last line below depend on this.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

class Selftest : public testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep tests that run at the same time apart; clearing first
        // removes leftovers from an earlier process with the same id.
        tmp_ = fs::temp_directory_path() /
               ("velmo-selftest-" + std::to_string(getpid()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(tmp_);
        fs::create_directories(tmp_);
    }
    void TearDown() override { fs::remove_all(tmp_); }

    // Runs the program to its end with the given arguments and, if named, a scenario file. There
    // is no time limit here: a child that hangs hangs the test.
    Outcome run(const std::vector<std::string>& args, const std::string& scenario = {}) {
        std::vector<std::string> env;
        // Added outside the copying loop, because that loop drops every VELMO_ variable and would
        // drop this one too.
        if (!scenario.empty()) env.push_back("VELMO_SIM_SCENARIO=" + scenario);
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string kv = *e;
            // The child sees the default world and no model of the caller's.
            if (kv.rfind("VELMO_", 0) == 0) continue;
            env.push_back(kv);
        }
        // The pointers lead into the strings of env, so env must be complete before they are
        // taken: growing it could move the strings. The same holds for argv_s and argv below.
        std::vector<char*> envp;
        for (auto& kv : env) envp.push_back(kv.data());
        envp.push_back(nullptr);
        std::vector<std::string> argv_s{VELMO_EXE};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);

        const fs::path out = tmp_ / "stdout";
        const fs::path err = tmp_ / "stderr";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // Files, not pipes: the parent reads only after the child has ended, and a full pipe would
        // block the child for good. O_TRUNC keeps a shorter second run from ending in the first
        // run's text.
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = 0;
        const int rc = posix_spawn(&pid, VELMO_EXE, &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        Outcome o;
        // posix_spawn returns the error number itself. Without a child there is nothing to wait
        // for, and the code stays -1.
        if (rc != 0) return o;
        int status = 0;
        waitpid(pid, &status, 0);
        o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        o.out = slurp(out);
        o.err = slurp(err);
        return o;
    }
    fs::path tmp_;
};

TEST_F(Selftest, ThreeSecondsGiveThreeLinesAndTheThreeFiles) {
    // Neither folder exists yet, so the program has to create both levels.
    const fs::path dir = tmp_ / "out" / "nested";
    const auto o = run({"--selftest", dir.string(), "3"});
    ASSERT_EQ(o.code, 0) << o.err;
    const auto ls = lines(o.out);
    // Three opening lines, three meter lines and the closing count make seven. This is an ASSERT
    // because the lines are indexed up to 6 below.
    ASSERT_EQ(ls.size(), 7u) << o.out;
    EXPECT_EQ(ls[0], "permission: Granted");
    EXPECT_EQ(ls[1], "model: voice mask");  // the shipped model beside the program
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
    // device name after the arrow is left open.
    EXPECT_EQ(ls[2].rfind("session: Core Audio process tap \u2192 ", 0), 0u) << ls[2];
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ls[3 + i].rfind("t=", 0), 0u) << ls[3 + i];
        EXPECT_NE(ls[3 + i].find(" callbacks "), std::string::npos);
    }
    // The last line names the frame count the files hold.
    unsigned long frames = 0;
    unsigned rate = 0;
    // sscanf returns the number of values it filled, so 2 means both the frame count and the rate
    // were read.
    ASSERT_EQ(
        std::sscanf(ls[6].c_str(), "recorded %lu frames at %u Hz (stereo f32le)", &frames, &rate),
        2)
        << ls[6];
    EXPECT_EQ(rate, 48000u);
    // The world's clock is real time: a loaded machine (sanitisers) delivers
    // fewer callbacks in the three seconds, so no floor beyond "some".
    EXPECT_GT(frames, 0u);
    // 384000 frames, eight seconds' worth for a three-second run: room for a slow machine, yet a
    // runaway count still fails.
    EXPECT_LE(frames, 48000u * 8);
    // A frame is two 4-byte floats, so 1000 frames take 8000 bytes. Input and output must hold the
    // same number of frames.
    EXPECT_EQ(fs::file_size(dir / "input.f32"), frames * 2 * sizeof(float));
    EXPECT_EQ(fs::file_size(dir / "output.f32"), frames * 2 * sizeof(float));
    EXPECT_EQ(slurp(dir / "report.txt"), o.out);
    // The default world plays music: the capture is not silence.
    const std::string input = slurp(dir / "input.f32");
    // Copied into real floats, since the string's bytes need not be aligned for float access.
    std::vector<float> samples(input.size() / sizeof(float));
    std::memcpy(samples.data(), input.data(), samples.size() * sizeof(float));
    float peak = 0.0f;
    for (float s : samples) peak = std::max(peak, std::abs(s));
    EXPECT_GT(peak, 0.01f);
}

TEST_F(Selftest, ZeroOrNegativeSecondsRecordNothing) {
    // "nan" compares false with everything, so a plain test for "less than or equal to zero" would
    // let it through; it must count as no time at all.
    for (const char* secs : {"0", "-2", "nan"}) {
        const fs::path dir = tmp_ / secs;
        const auto o = run({"--selftest", dir.string(), secs});
        ASSERT_EQ(o.code, 0) << secs << o.err;
        EXPECT_EQ(o.out.find("t="), std::string::npos);
        EXPECT_NE(o.out.find("recorded 0 frames at "), std::string::npos) << o.out;
        // The files are still created, only empty; file_size would throw if one were missing.
        EXPECT_EQ(fs::file_size(dir / "input.f32"), 0u);
        EXPECT_EQ(fs::file_size(dir / "output.f32"), 0u);
    }
}

TEST_F(Selftest, EndlessOrHugeDurationsFailCleanly) {
    // Infinity and two finite values: 1e12 seconds is over thirty thousand years. The runs can
    // share one folder because none may leave a report in it.
    for (const char* secs : {"inf", "1e30", "1e12"}) {
        const fs::path dir = tmp_ / "x";
        const auto o = run({"--selftest", dir.string(), secs});
        EXPECT_EQ(o.code, 1) << secs;
        EXPECT_EQ(o.err.rfind("selftest failed: ", 0), 0u) << o.err;
        // Exactly one newline: the failure is a single line, with no further text after it.
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1);
        EXPECT_FALSE(fs::exists(dir / "report.txt"));
    }
}

TEST_F(Selftest, RunsTheScenarioTheEnvironmentNames) {
    const fs::path scenario = tmp_ / "hifi.json";
    std::ofstream(scenario) << R"({"devices": [{"uid": "dac", "name": "USB DAC", "rate": 44100,
                                                "transport": "usb"}],
                                  "players": [{"name": "tone", "source": {"kind": "sine",
                                               "frequency_hz": 1000, "amplitude": 0.25}}]})";
    const fs::path dir = tmp_ / "out";
    const auto o = run({"--selftest", dir.string(), "1"}, scenario.string());
    ASSERT_EQ(o.code, 0) << o.err;
    // 44100 differs from the default world's 48000, so finding it here and in the closing line
    // shows that the scenario was loaded and that its rate reached the recording.
    EXPECT_NE(o.out.find("session: Core Audio process tap → USB DAC @ 44100 Hz"), std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find(" at 44100 Hz (stereo f32le)"), std::string::npos) << o.out;
}

TEST_F(Selftest, ARefusedCaptureFailsWithItsTextAndNoReport) {
    const fs::path scenario = tmp_ / "refused.json";
    std::ofstream(scenario) << R"({"privacy_framework": false, "capture_allowed": false,
                                  "devices": [{"uid": "spk", "name": "Speakers"}]})";
    const fs::path dir = tmp_ / "out";
    const auto o = run({"--selftest", dir.string(), "1"}, scenario.string());
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "selftest failed: velmo is not allowed to capture system audio\n");
    // The permission line is already on stdout when the capture is refused, so this failure comes
    // after the run has begun, unlike that of an unusable folder.
    EXPECT_NE(o.out.find("permission: Unknown"), std::string::npos) << o.out;
    EXPECT_FALSE(fs::exists(dir / "report.txt"));
}

TEST_F(Selftest, AFolderThatCannotBeMadeFailsWithoutAReport) {
    std::ofstream(tmp_ / "file") << "x";
    // A path below a regular file cannot be created by any user, so this also holds for root.
    const fs::path dir = tmp_ / "file" / "sub";
    const auto o = run({"--selftest", dir.string(), "0"});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err.rfind("selftest failed: ", 0), 0u) << o.err;
    EXPECT_FALSE(fs::exists(dir / "report.txt"));
}

TEST_F(Selftest, AnUnwritableFolderWasFoundOnlyAfterTheWholeRun) {
    // A run of a minute would show the old fault as a minute's wait; the
    // check comes before anything runs, so nothing is printed at all.
    std::ofstream(tmp_ / "file") << "x";
    std::vector<fs::path> dirs{tmp_ / "file" / "sub", tmp_ / "file"};
    if (geteuid() != 0) {
        // Permission bits do not hold back the superuser.
        fs::create_directories(tmp_ / "locked");
        // Without the write bit nothing can be created inside. The execute bit stays so that the
        // exists() check below can look into the folder and get "no" instead of a permission
        // error.
        fs::permissions(tmp_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
        dirs.push_back(tmp_ / "locked" / "new" / "deeper");
        dirs.push_back(tmp_ / "locked");
    }
    for (const auto& dir : dirs) {
        const auto o = run({"--selftest", dir.string(), "60"});
        EXPECT_EQ(o.code, 1) << dir;
        EXPECT_EQ(o.out, "") << dir;
        // The message names the folder that was asked for, even where a parent is what blocks it.
        EXPECT_EQ(o.err.rfind("selftest failed: " + dir.string() + ": ", 0), 0u) << o.err;
        EXPECT_FALSE(fs::exists(dir / "report.txt"));
    }
    // Gives back the write bit so that TearDown can delete whatever a run left inside. The checks
    // in the loop are EXPECTs, so a failed one does not skip this.
    if (fs::exists(tmp_ / "locked"))
        fs::permissions(tmp_ / "locked", fs::perms::owner_all, fs::perm_options::add);
}

TEST_F(Selftest, ALostOutputDeviceWentOnWithNoCallbacksAndExitZero) {
#if defined(__SANITIZE_THREAD__)
    // The timeline runs in real time from the world's loading; the
    // sanitized program takes longer than its first event to start.
    GTEST_SKIP() << "real-time timeline: not under the thread sanitizer";
#endif
    const fs::path scenario = tmp_ / "lost.json";
    std::ofstream(scenario) << R"({"devices": [{"uid": "spk", "name": "Speakers"}],
        "players": [{"name": "tone", "source": {"kind": "sine", "frequency_hz": 440}}],
        "timeline": [{"at_ms": 1000, "do": "remove_device", "uid": "spk"}]})";
    // A second after the world is loaded the session runs; the loss shows
    // at a later meter line or at the end.
    const fs::path dir = tmp_ / "out";
    const auto o = run({"--selftest", dir.string(), "3"}, scenario.string());
    EXPECT_EQ(o.code, 1) << o.out;
    // The newlines on both sides require a whole line of its own. The same text then ends the run
    // on stderr, with code 1 and no report.
    EXPECT_NE(o.out.find("\noutput device lost: there is no output device\n"), std::string::npos)
        << o.out;
    EXPECT_EQ(o.err, "selftest failed: output device lost: there is no output device\n");
    EXPECT_FALSE(fs::exists(dir / "report.txt"));
}

TEST_F(Selftest, ADeviceThatComesBackIsReportedWithItsNewSession) {
#if defined(__SANITIZE_THREAD__)
    // The timeline runs in real time from the world's loading; the
    // sanitized program takes longer than its first event to start.
    GTEST_SKIP() << "real-time timeline: not under the thread sanitizer";
#endif
    const fs::path scenario = tmp_ / "back.json";
    // The device goes at 1000 ms, another arrives at 3000 and becomes the default at 3050, which
    // leaves nearly two of the five seconds for the new session. Its own name and rate tell that
    // session's line from the first one.
    std::ofstream(scenario) << R"({"devices": [{"uid": "spk", "name": "Speakers"}],
        "players": [{"name": "tone", "source": {"kind": "sine", "frequency_hz": 440}}],
        "timeline": [{"at_ms": 1000, "do": "remove_device", "uid": "spk"},
                     {"at_ms": 3000, "do": "add_device",
                      "device": {"uid": "hp", "name": "Headphones", "rate": 44100}},
                     {"at_ms": 3050, "do": "set_default_output", "uid": "hp"}]})";
    // Gone for two seconds: at least one meter line sees it lost.
    const fs::path dir = tmp_ / "out";
    const auto o = run({"--selftest", dir.string(), "5"}, scenario.string());
    ASSERT_EQ(o.code, 0) << o.err;
    const auto lost = o.out.find("\noutput device lost: there is no output device\n");
    const auto back = o.out.find("\nsession: Core Audio process tap \u2192 Headphones @ 44100 Hz");
    ASSERT_NE(lost, std::string::npos) << o.out;
    ASSERT_NE(back, std::string::npos) << o.out;
    // Order matters: the loss has to be printed before the session that replaces it.
    EXPECT_LT(lost, back);
    EXPECT_EQ(slurp(dir / "report.txt"), o.out);
}

TEST_F(Selftest, NotANumberInTheCaptureWasNeitherShownNorReported) {
    // A float WAV whose first half-second is NaN, played by the only player.
    const fs::path wav = tmp_ / "nan.wav";
    {
        // One second of mono sound: 48000 frames, the first 24000 NaN and the rest 0.25, so the
        // capture holds both kinds.
        const std::uint32_t rate = 48000, frames = rate;
        std::vector<float> samples(frames, 0.25f);
        for (std::uint32_t i = 0; i < frames / 2; ++i) samples[i] = std::nanf("");
        // Writes the bytes in the machine's own order, which matches WAV's little-endian fields on
        // a little-endian host.
        auto u32 = [](std::ofstream& f, std::uint32_t v) {
            f.write(reinterpret_cast<const char*>(&v), 4);
        };
        auto u16 = [](std::ofstream& f, std::uint16_t v) {
            f.write(reinterpret_cast<const char*>(&v), 2);
        };
        std::ofstream f(wav, std::ios::binary);
        const std::uint32_t data_bytes = frames * 4;
        f.write("RIFF", 4);
        // Everything after this field: "WAVE" (4), the fmt chunk (8 + 16), the fact chunk (8 + 4),
        // the data header (8) and the samples, 48 + 192000 = 192048.
        u32(f, 4 + 8 + 16 + 8 + 4 + 8 + data_bytes);
        f.write("WAVEfmt ", 8);
        u32(f, 16);
        u16(f, 3);  // IEEE float
        u16(f, 1);
        u32(f, rate);
        // Bytes per second, then bytes per frame (4) and bits per sample (32); all three follow
        // from one 4-byte channel.
        u32(f, rate * 4);
        u16(f, 4);
        u16(f, 32);
        f.write("fact", 4);
        u32(f, 4);
        u32(f, frames);
        f.write("data", 4);
        u32(f, data_bytes);
        f.write(reinterpret_cast<const char*>(samples.data()), data_bytes);
    }
    const fs::path scenario = tmp_ / "nan.json";
    // The sound file is named by a relative path, and run() does not change the working directory,
    // so it has to be found from the scenario's own folder.
    std::ofstream(scenario) << R"({"devices": [{"uid": "spk", "name": "Speakers"}],
        "players": [{"name": "bad", "source": {"kind": "file", "path": "nan.wav"}}]})";
    const fs::path dir = tmp_ / "out";
    const auto o = run({"--selftest", dir.string(), "2"}, scenario.string());
    ASSERT_EQ(o.code, 0) << o.err;
    // Searches the whole output, so the scenario's file names, which contain "nan", must not be
    // printed either.
    EXPECT_EQ(o.out.find("nan"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("\ninput.f32 holds "), std::string::npos) << o.out;
    const auto ls = lines(o.out);
    EXPECT_EQ(ls.back().rfind("recorded ", 0), 0u) << o.out;
}

TEST(SelftestMeters, ValuesThatAreNotFiniteNumbersShowAsTheFloorOrZero) {
    const float nan = std::nanf(""), inf = INFINITY;
    struct Case {
        // The initialisers run voice, input, output, load, callbacks. In the first case 0.5 shows
        // as 50%, 1.0 as 0.0 dB and 0.1 as -20.0 dB. In the last, 0.000001 lands exactly on the
        // -120 dB floor, while 0.0000011 lies just above it at -119.2.
        velmo_desktop::MeterReading m;
        const char* line;
    } cases[] = {
        {{0.5f, 1.0f, 0.1f, 0.02f, 7},
         "t= 1.0s in    0.0 dB out  -20.0 dB voice  50% load  2.0% callbacks 7"},
        {{nan, nan, nan, nan, 0},
         "t= 1.0s in -120.0 dB out -120.0 dB voice   0% load  0.0% callbacks 0"},
        {{inf, inf, -inf, -inf, 3},
         "t= 1.0s in -120.0 dB out -120.0 dB voice   0% load  0.0% callbacks 3"},
        {{-nan, 0.000001f, 0.0000011f, 0.0f, 1},
         "t= 1.0s in -120.0 dB out -119.2 dB voice   0% load  0.0% callbacks 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(velmo_desktop::meter_line(1.0, c.m), c.line);
}

TEST_F(Selftest, RenameDestroyedDeviceNodesAndTheFilesKeepTheirOrder) {
    const fs::path dir = tmp_ / "out";
    fs::create_directories(dir);
    // A file that leads to a device is written into; the link and the device stay.
    fs::create_symlink("/dev/null", dir / "input.f32");
    // Zero seconds is enough here: the files are written even when nothing was recorded.
    auto o = run({"--selftest", dir.string(), "0"});
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_TRUE(fs::is_symlink(dir / "input.f32"));
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    EXPECT_TRUE(fs::exists(dir / "report.txt"));

    // The first file that cannot be written stops the run: nothing after it.
    fs::remove_all(dir);
    // A folder stands where the second file belongs. input.f32 comes before it and is written;
    // report.txt comes after it and must not appear.
    fs::create_directories(dir / "output.f32");
    o = run({"--selftest", dir.string(), "0"});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "selftest failed: " + (dir / "output.f32").string() + ": is a folder\n");
    EXPECT_TRUE(fs::exists(dir / "input.f32"));
    EXPECT_FALSE(fs::exists(dir / "report.txt"));
    // No temporary file is left beside them.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

}  // namespace
