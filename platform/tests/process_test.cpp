// Whether a recorded process id still runs this program, and child
// processes started in the background.
#include "process/process.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

pid_t spawn_sleeper() {
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

TEST(Process, ThisProcessRunsThisProgram) {
    EXPECT_EQ(process::self_id(), static_cast<std::uint32_t>(getpid()));
    EXPECT_TRUE(process::is_alive(process::self_id()));
    EXPECT_TRUE(process::runs_this_program(process::self_id()));
}

// A recycled id belongs to a live process of another program.
TEST(Process, AnotherLiveProgramIsNotThisProgram) {
    const pid_t child = spawn_sleeper();
    ASSERT_GT(child, 0);
    // Until exec has happened the child still runs this program: wait for
    // the exec, however long it takes.
    while (process::runs_this_program(static_cast<std::uint32_t>(child))) {
        usleep(1000);
    }
    EXPECT_TRUE(process::is_alive(static_cast<std::uint32_t>(child)));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_FALSE(process::is_alive(static_cast<std::uint32_t>(child)));
    EXPECT_FALSE(process::runs_this_program(static_cast<std::uint32_t>(child)));
}

TEST(Process, ImpossibleIdsAreNeverAlive) {
    for (std::uint32_t pid : {0u, 0x80000000u, 0xffffffffu}) {
        EXPECT_FALSE(process::is_alive(pid)) << pid;
        EXPECT_FALSE(process::runs_this_program(pid)) << pid;
    }
}



// ---- Child processes ----------------------------------------------------------

std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::string text;
    std::getline(f, text);
    return text;
}

TEST(Child, StartsDetachedFromOurStreamsAndProcessGroup) {
    const std::string out = testing::TempDir() + "velmo-child-" + std::to_string(getpid());
    // The child describes its standard streams and whether it leads its own
    // process group.
    const char* script =
        "p=$(cut -d' ' -f5 /proc/$$/stat); "
        "echo \"$(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) $(readlink /proc/$$/fd/2) "
        "$([ \"$p\" = $$ ] && echo leader)\" > \"$0\"; exit 3";
    auto child = process::Child::spawn("/bin/sh", {"sh", "-c", script, out});
    ASSERT_TRUE(child) << child.error();
    EXPECT_FALSE(child->exit_code());
    ASSERT_TRUE(child->wait());
    EXPECT_TRUE(child->exited());
    EXPECT_EQ(child->exit_code(), 3);
    EXPECT_EQ(child->try_wait(), process::Child::State::Exited) << "collected once, remembered";
    EXPECT_EQ(slurp(out), "/dev/null /dev/null /dev/null leader");
    std::remove(out.c_str());
}

TEST(Child, KilledChildReportsTheSignal) {
    auto child = process::Child::spawn("/bin/sleep", {"sleep", "30"});
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(child->try_wait(), process::Child::State::Running);
    child->kill();
    ASSERT_TRUE(child->wait());
    EXPECT_EQ(child->exit_code(), 128 + SIGKILL);
}

TEST(Child, AProgramThatCannotStartIsAnError) {
    auto child = process::Child::spawn("/nonexistent/velmo", {"velmo"});
    ASSERT_FALSE(child);
    EXPECT_NE(child.error().find("/nonexistent/velmo"), std::string::npos);
}

}  // namespace
