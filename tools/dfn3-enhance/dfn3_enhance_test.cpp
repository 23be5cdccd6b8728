// Runs dfn3-enhance as a user would, on inputs and outputs that are not
// plain files.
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

// Passed to posix_spawn so that the tool runs with the test's own environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string kArchive =
    std::string(VELMO_SOURCE_DIR) + "/velmo-dfn3/tests/data/transparent.dfn3.tar.gz";

// A file that cannot be opened reads as empty text.
std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

struct Outcome {
    // Stays -1 when the program could not be started or was ended by a signal.
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Gives each test its own folder, named after the process and the test, so parallel runs do not
// share files.
class Dfn3Enhance : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::path(testing::TempDir()) /
               ("dfn3-enhance-" + std::to_string(getpid()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an interrupted run with the same process id may have left.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    Outcome run(const std::string& in, const std::string& out) const {
        // argv needs writable character pointers, so the texts are copied into locals that outlive
        // the spawn call.
        std::string program = DFN3_ENHANCE_PATH, archive = kArchive, a = in, b = out;
        char* argv[] = {program.data(), archive.data(), a.data(), b.data(), nullptr};
        const fs::path so = dir_ / "stdout.txt";
        const fs::path se = dir_ / "stderr.txt";
        // Output goes to files, not pipes: the test can wait for the exit first, and the tool
        // cannot block on a full pipe that nobody reads.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, so.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, se.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        Outcome o;
        pid_t pid = 0;
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) == 0) {
            int status = 0;
            waitpid(pid, &status, 0);
            o.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        o.out = slurp(so);
        o.err = slurp(se);
        return o;
    }

    // A 48 kHz mono FLAC of a second of tone.
    fs::path flac() const {
        const fs::path p = dir_ / "tone.flac";
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 1;
        info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
        SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
        EXPECT_NE(f, nullptr);
        std::vector<float> x(48000);
        // 0.0575 radians per sample at 48 kHz is a tone of about 439 Hz.
        for (std::size_t i = 0; i < x.size(); ++i)
            x[i] = 0.3f * static_cast<float>(std::sin(0.0575 * static_cast<double>(i)));
        sf_writef_float(f, x.data(), static_cast<sf_count_t>(x.size()));
        sf_close(f);
        return p;
    }

    fs::path dir_;
};

TEST_F(Dfn3Enhance, ACorruptFlacIsAnErrorNotItsEnd) {
    const fs::path good = flac();
    const fs::path out = dir_ / "out.wav";
    // Shows that the tool accepts the intact file, so the later failure comes from the damage.
    ASSERT_EQ(run(good.string(), out.string()).exit_code, 0);

    std::string bytes = slurp(good);
    ASSERT_GT(bytes.size(), 4000u);
    // XOR with a non-zero value changes every byte it touches. With more than 4000 bytes, the 300
    // from the middle on lie well inside the file, past its start and before its end.
    for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 300; ++i) bytes[i] ^= 0x5a;
    const fs::path bad = dir_ / "bad.flac";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // tool reads it.
    std::ofstream(bad, std::ios::binary) << bytes;
    // The good run left its output here; without this, the last check could not tell whether the
    // failed run wrote one.
    fs::remove(out);
    const Outcome o = run(bad.string(), out.string());
    EXPECT_EQ(o.exit_code, 1) << o.out;
    EXPECT_TRUE(o.err.starts_with("dfn3-enhance: " + bad.string() + ": ")) << o.err;
    EXPECT_FALSE(fs::exists(out));
}

// Writing to /dev/null must leave the node in place: still a character device, with the same
// device number. A rename over it would leave a regular file there.
TEST_F(Dfn3Enhance, RenameDestroyedDeviceNodes) {
    const fs::path in = flac();
    struct stat before {};
    ASSERT_EQ(stat("/dev/null", &before), 0);
    const Outcome o = run(in.string(), "/dev/null");
    EXPECT_EQ(o.exit_code, 0) << o.err;
    struct stat after {};
    ASSERT_EQ(stat("/dev/null", &after), 0);
    EXPECT_TRUE(S_ISCHR(after.st_mode));
    EXPECT_EQ(after.st_rdev, before.st_rdev);

    // A folder is refused by name.
    const Outcome folder = run(in.string(), dir_.string());
    EXPECT_EQ(folder.exit_code, 1);
    EXPECT_EQ(folder.err, "dfn3-enhance: " + dir_.string() + ": is a folder\n");
}

}  // namespace
