// Whether a recorded process id still runs this program.
#include "process/process.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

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

}  // namespace
