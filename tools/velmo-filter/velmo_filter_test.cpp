// Runs the velmo-filter program as a user would and checks its files and
// exit codes.
#include <fcntl.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Tests start the built program as a child process and judge it by its exit code, its captured
// output and the files it leaves. The fixture gives each test a folder of its own, and run() puts
// stdout.txt and stderr.txt there too, so a count of the folder's entries includes both. Sound
// files are written and read back with libsndfile, which lets a test compare samples and format
// with what went in.
extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Outcome {
    // Stays -1 when the child could not be started or was ended by a signal, a value no real exit
    // code (0 to 255) can take.
    int exit_code = -1;
    std::string out;
    std::string err;
};

// A file that cannot be opened reads as an empty string, so a stream that was never captured looks
// like a silent one.
std::string slurp(const fs::path& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class VelmoFilter : public testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs running at the same time apart, the test name keeps
        // the tests of one run apart.
        dir_ = fs::path(testing::TempDir()) /
               ("velmo-filter-" + std::to_string(getpid()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        // Leftovers from an earlier process with the same id would upset the tests that count the
        // folder's entries.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs the tool; `as_nobody` drops a root run to the unprivileged user
    // first (a child that cannot do so exits 126).
    Outcome run(std::vector<std::string> args, bool as_nobody = false) const {
        if (as_nobody) return run_as_nobody(std::move(args));
        static char program[] = VELMO_FILTER_PATH;
        std::vector<char*> argv{program};
        // The pointers lead into the strings of args, which must not change or go away before the
        // child has started.
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const fs::path out = dir_ / "stdout.txt";
        const fs::path err = dir_ / "stderr.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The files are opened in the child only, so the test program keeps its own streams.
        // O_TRUNC makes a second run in the same test start from empty files.
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        pid_t pid = 0;
        Outcome o;
        // posix_spawn returns an error number instead of setting errno; on failure there is no
        // child to wait for and exit_code stays -1.
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
            int status = 0;
            waitpid(pid, &status, 0);
            o.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        o.out = slurp(out);
        o.err = slurp(err);
        return o;
    }

    // Does the work of run() with fork and execv, because posix_spawn has no way to switch to
    // another user in between.
    Outcome run_as_nobody(std::vector<std::string> args) const {
        static char program[] = VELMO_FILTER_PATH;
        // Built before the fork, so that the child has no memory to allocate between fork and
        // execv.
        std::vector<char*> argv{program};
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const fs::path out = dir_ / "stdout.txt";
        const fs::path err = dir_ / "stderr.txt";
        Outcome o;
        const pid_t pid = fork();
        if (pid < 0) return o;
        if (pid == 0) {
            // Opened while still the original user; the descriptors stay usable after the switch,
            // whatever the new user may open.
            const int o_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            const int e_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            if (o_fd < 0 || e_fd < 0 || dup2(o_fd, 1) < 0 || dup2(e_fd, 2) < 0) _exit(126);
            // The group goes first: after setuid the process would no longer have the right to
            // change it. A test run that is not root skips both and keeps its own user.
            if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(126);
            execv(argv[0], argv.data());
            // Reached only when execv fails. _exit leaves out the exit handlers and the buffered
            // output that the child copied from the test program.
            _exit(126);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        o.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        o.out = slurp(out);
        o.err = slurp(err);
        return o;
    }

    fs::path dir_;
};

struct Sound {
    int rate = 0;
    int channels = 0;
    int format = 0;
    std::vector<float> samples;
};

// A file that cannot be opened gives a Sound with rate and channels 0 and no samples, for the
// caller's checks to catch.
Sound read_sound(const fs::path& p) {
    SF_INFO info{};
    SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
    Sound s;
    if (f == nullptr) return s;
    s.rate = info.samplerate;
    s.channels = info.channels;
    s.format = info.format;
    // libsndfile counts frames, the vector holds interleaved samples: 10007 frames of 3 channels
    // need 30021 floats.
    s.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_float(f, s.samples.data(), info.frames);
    sf_close(f);
    return s;
}

// Samples are interleaved and must make up whole frames, as the division by channels drops a
// remainder. Float WAV stores them without rounding, which the exact comparison in the alignment
// test relies on.
void write_sound(const fs::path& p, int rate, int channels, const std::vector<float>& samples) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    sf_writef_float(f, samples.data(), static_cast<sf_count_t>(samples.size()) / channels);
    sf_close(f);
}

TEST_F(VelmoFilter, FiltersTheDemoClip) {
    const fs::path in = fs::path(VELMO_SOURCE_DIR) / "assets/demo/speech-over-music.flac";
    const fs::path out = dir_ / "filtered.wav";
    const Outcome o = run({in.string(), out.string()});
    ASSERT_EQ(o.exit_code, 0) << o.err;
    EXPECT_TRUE(o.err.empty()) << o.err;
    // The clip's length is fixed (165120 frames are 3.44 s at 48000 Hz), but the mean depends on
    // the model, so only its leading digit is checked.
    EXPECT_TRUE(o.out.starts_with("processed 165120 frames, mean voice 0.") ||
                o.out.starts_with("processed 165120 frames, mean voice 1."))
        << o.out;
    const Sound original = read_sound(in);
    const Sound filtered = read_sound(out);
    EXPECT_EQ(filtered.rate, 48000);
    EXPECT_EQ(filtered.channels, original.channels);
    EXPECT_EQ(filtered.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    EXPECT_EQ(filtered.samples.size(), original.samples.size());
    // No temporary file is left beside the output.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3);
}

// Mode 0 plays the dry signal: with the delay trimmed the output equals the
// input sample for sample, in every channel, to the last frame.
TEST_F(VelmoFilter, OutputIsAlignedWithTheInput) {
    constexpr int kChannels = 3;
    // 10007 is prime, so no block size but 1 and 10007 itself divides it and the program has to
    // handle a short last block.
    constexpr std::size_t kFrames = 10007;
    std::vector<float> x(kFrames * kChannels);
    for (std::size_t i = 0; i < x.size(); ++i) {
        // An irregular signal within 0.5 of zero: a shift by one frame or two swapped channels
        // would show, and nothing comes near clipping.
        x[i] = 0.5f * static_cast<float>(std::sin(0.001 * double(i * i % 100003)));
    }
    const fs::path in = dir_ / "in.wav";
    const fs::path out = dir_ / "out.wav";
    write_sound(in, 48000, kChannels, x);
    const Outcome o = run({"--mode", "0", in.string(), out.string()});
    ASSERT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(o.out, "processed 10007 frames, mean voice 1.000\n");
    const Sound y = read_sound(out);
    EXPECT_EQ(y.channels, kChannels);
    EXPECT_EQ(y.samples, x);
}

// A header without frames is valid input: the program has to succeed, not report a read error.
TEST_F(VelmoFilter, EmptyInputGivesAnEmptyOutput) {
    const fs::path in = dir_ / "in.wav";
    const fs::path out = dir_ / "out.wav";
    write_sound(in, 48000, 2, {});
    const Outcome o = run({in.string(), out.string()});
    ASSERT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(read_sound(out).samples.size(), 0u);
}

// Covers two outputs that exist beforehand and must not be swapped for a new file: a device node,
// and a file whose mode forbids writing.
TEST_F(VelmoFilter, RenameDestroyedOutputsItMayNotReplace) {
    const fs::path in = dir_ / "in.wav";
    write_sound(in, 48000, 1, std::vector<float>(2000, 0.25f));

    // A device is written into; as root the rename used to put a regular
    // file in place of /dev/null.
    struct stat before {};
    ASSERT_EQ(stat("/dev/null", &before), 0);
    Outcome o = run({in.string(), "/dev/null"});
    EXPECT_EQ(o.exit_code, 0) << o.err;
    struct stat after {};
    ASSERT_EQ(stat("/dev/null", &after), 0);
    EXPECT_TRUE(S_ISCHR(after.st_mode));
    // The device number shows it is still the same device; the type check alone would accept any
    // other character device.
    EXPECT_EQ(after.st_rdev, before.st_rdev);

    // A read-only file in a folder the user may write stays as it was.
    const fs::path out = dir_ / "keep.wav";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // program runs.
    std::ofstream(out) << "precious";
    ASSERT_EQ(chmod(out.c_str(), 0444), 0);
    // With the folder open to everyone, the unprivileged user could create and rename files in it,
    // so only the mode of keep.wav stands in the way. Root would ignore that mode, hence the
    // switch of user.
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
    ASSERT_EQ(chmod(in.c_str(), 0644), 0);
    o = run({in.string(), out.string()}, /*as_nobody=*/true);
    // 126 comes from the child's set-up, so it is kept apart from the program's own refusal, which
    // is 1.
    ASSERT_NE(o.exit_code, 126) << "could not run as an unprivileged user";
    EXPECT_EQ(o.exit_code, 1) << o.err;
    EXPECT_EQ(o.err, "velmo-filter: cannot write " + out.string() + ": Permission denied\n");
    EXPECT_EQ(slurp(out), "precious");
    // in.wav, keep.wav and the two captured streams: no temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 4);
}

// Exit code 1 stands for a file or model that cannot be used, 2 for a command line that is refused
// with the usage text.
TEST_F(VelmoFilter, ErrorsAndUsage) {
    const fs::path ok = dir_ / "ok.wav";
    const fs::path slow = dir_ / "44k.wav";
    write_sound(ok, 48000, 1, std::vector<float>(1000, 0.1f));
    write_sound(slow, 44100, 1, std::vector<float>(1000, 0.1f));
    // Shared by the whole table and never to be created: a case that left it behind would make the
    // later ones fail as well.
    const std::string out = (dir_ / "out.wav").string();
    const struct {
        std::vector<std::string> args;
        int exit_code;
        const char* message;
    } cases[] = {
        {{slow.string(), out}, 1, "sample rate of 44100 Hz; only 48000 Hz is supported"},
        {{(dir_ / "missing.wav").string(), out}, 1, "cannot read"},
        {{"--model", "m.zkr", ok.string(), out}, 1, "cannot read m.zkr"},
        {{ok.string(), (dir_ / "no-such-dir" / "out.wav").string()}, 1, "cannot write"},
        {{}, 2, "usage: velmo-filter"},
        {{ok.string()}, 2, "usage: velmo-filter"},
        {{ok.string(), out, "extra"}, 2, "usage: velmo-filter"},
        {{"--mode", "x", ok.string(), out}, 2, "usage: velmo-filter"},
        {{"--mode", "-1", ok.string(), out}, 2, "usage: velmo-filter"},
        {{"--strength", "1.5", ok.string(), out}, 2, "usage: velmo-filter"},
        {{"--strength", "nan", ok.string(), out}, 2, "usage: velmo-filter"},
        {{"--bogus", ok.string(), out}, 2, "usage: velmo-filter"},
        {{ok.string(), out, "--mode"}, 2, "usage: velmo-filter"},
    };
    for (const auto& c : cases) {
        const Outcome o = run(c.args);
        std::string joined;
        // Names the failing case in the test's messages.
        for (const std::string& a : c.args) joined += a + " ";
        EXPECT_EQ(o.exit_code, c.exit_code) << joined << "\n" << o.err;
        // The message is only looked for within stderr, since the full text may hold paths that
        // change from run to run.
        EXPECT_NE(o.err.find(c.message), std::string::npos) << joined << "\n" << o.err;
        EXPECT_TRUE(o.out.empty()) << joined;
        EXPECT_FALSE(fs::exists(out)) << joined;
    }
}

}  // namespace
