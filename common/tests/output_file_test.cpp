/*
 * Runs OutputFile against real files, a device, a pipe and links, and compares the outcome text,
 * the content and the number of folder entries. Each test gets its own folder, made in SetUp and
 * removed in TearDown. write_all runs open, write and commit in one go; the first test also stops
 * before commit to see what an abandoned output leaves.
 */
#include "velmo/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using velmo::OutputFile;

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void put(const fs::path& p, const std::string& text) {
    // The stream is a temporary, so it is flushed and closed by the end of this statement, before
    // the test looks at the file.
    std::ofstream(p, std::ios::binary) << text;
}

// Gives the first error text or "ok", so one comparison checks a whole run. After a failed write
// or commit the local OutputFile is destroyed on return, which removes its temporary file.
std::string write_all(const std::string& path, const std::string& text) {
    auto out = OutputFile::open(path);
    if (!out) return out.error();
    if (auto r = out->write(text.data(), text.size()); !r) return r.error();
    if (auto r = out->commit(); !r) return r.error();
    return "ok";
}

class OutputFileTest : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::path(testing::TempDir()) /
               ("velmo-output-" + std::to_string(getpid()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        // A process id can come round again, so a folder left by an earlier run is cleared first.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Names in the folder: a temporary file left behind shows up here.
    std::size_t entries() const {
        std::size_t n = 0;
        // Dot files are listed too, and temporary names begin with a dot.
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++n;
        return n;
    }

    fs::path dir_;
};

TEST_F(OutputFileTest, NewAndWritableFilesAppearOnlyWhenCommitted) {
    const fs::path p = dir_ / "out.bin";
    {
        auto out = OutputFile::open(p.string());
        ASSERT_TRUE(out) << out.error();
        EXPECT_TRUE(out->replaces());
        ASSERT_TRUE(out->write("half", 4));
        EXPECT_FALSE(fs::exists(p));
    }  // abandoned: nothing is left
    EXPECT_EQ(entries(), 0u);

    EXPECT_EQ(write_all(p.string(), "first"), "ok");
    EXPECT_EQ(slurp(p), "first");

    {
        auto out = OutputFile::open(p.string());
        ASSERT_TRUE(out) << out.error();
        ASSERT_TRUE(out->write("second", 6));
        EXPECT_EQ(slurp(p), "first");  // the old file stays whole meanwhile
    }
    EXPECT_EQ(slurp(p), "first");
    EXPECT_EQ(write_all(p.string(), "second"), "ok");
    EXPECT_EQ(slurp(p), "second");
    EXPECT_EQ(entries(), 1u);
}

TEST_F(OutputFileTest, AReplacedFileKeepsItsPermissions) {
    const fs::path p = dir_ / "private.bin";
    put(p, "old");
    // A new file is created with 0666 less the umask, commonly 0644, so finding 0600 afterwards
    // shows that the mode was copied.
    ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
    EXPECT_EQ(write_all(p.string(), "new"), "ok");
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(OutputFileTest, RenameDestroyedDeviceNodes) {
    // /dev/null is written into, never replaced by a regular file.
    EXPECT_EQ(write_all("/dev/null", "into the void"), "ok");
    struct stat st {};
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));

    // A pipe gets the data and stays a pipe.
    const fs::path fifo = dir_ / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string received;
    // Opening a pipe blocks until the other end is opened, so the reader needs its own thread. It
    // finishes at end of file, once commit() has closed the write end.
    std::thread reader([&] {
        std::ifstream in(fifo, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        received = ss.str();
    });
    EXPECT_EQ(write_all(fifo.string(), "through the pipe"), "ok");
    reader.join();
    EXPECT_EQ(received, "through the pipe");
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_EQ(entries(), 1u);
}

TEST_F(OutputFileTest, RenameDestroyedReadOnlyFiles) {
    // The fault needs a user who may not write the file but may write its
    // folder. Root may write anything, so a root run drops to "nobody" in a
    // child process for the attempt.
    const fs::path p = dir_ / "keep.txt";
    put(p, "precious");
    ASSERT_EQ(::chmod(p.c_str(), 0444), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group goes first: after setuid the process no longer has the right to change it.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        // The child then leaves through _exit, which skips the test framework's reporting and
        // TearDown; the latter would remove the folder the parent still checks.
        const std::string r = write_all(p.string(), "overwritten");
        ::_exit(r == p.string() + ": Permission denied" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: could not drop privileges, 1: wrong outcome";
    EXPECT_EQ(slurp(p), "precious");
    EXPECT_EQ(entries(), 1u);
}

TEST_F(OutputFileTest, LinksAreFollowedAndFoldersRefused) {
    const fs::path real = dir_ / "real.txt";
    const fs::path link = dir_ / "link.txt";
    put(real, "old");
    fs::create_symlink(real.filename(), link);
    EXPECT_EQ(write_all(link.string(), "via link"), "ok");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(slurp(real), "via link");

    const fs::path dangling = dir_ / "dangling.txt";
    fs::create_symlink("nowhere/x", dangling);
    EXPECT_EQ(write_all(dangling.string(), "x"), dangling.string() + ": a link to a missing file");

    EXPECT_EQ(write_all(dir_.string(), "x"), dir_.string() + ": is a folder");
    const fs::path missing_folder = dir_ / "no-such-folder" / "out.txt";
    EXPECT_EQ(write_all(missing_folder.string(), "x"),
              missing_folder.string() + ": No such file or directory");
    // The real file and the two links; the refused opens added nothing.
    EXPECT_EQ(entries(), 3u);
}

}  // namespace
