// A process killed (SIGKILL) while it saves settings leaves either the old
// or the new file, never a partial one. VELMO_KILL_TRIALS sets the number of
// trials (default 200; run 1000 by hand).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "velmo_desktop/settings.hpp"

extern char** environ;

namespace velmo_desktop {
namespace {
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(SettingsCrash, KilledWhileSavingLeavesTheOldOrTheNewFile) {
    int trials = 200;
    if (const char* n = std::getenv("VELMO_KILL_TRIALS"); n != nullptr && std::atoi(n) > 0) {
        trials = std::atoi(n);
    }
    const fs::path dir = fs::temp_directory_path() / ("velmo-crash-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path file = dir / "settings.json";
    Settings first = Settings::fresh();
    first.strength = 0.25f;
    ASSERT_TRUE(write_file_atomic(file, serialize_settings(first)));

    int saw_second = 0;
    for (int trial = 0; trial < trials; ++trial) {
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::string exe = VELMO_SETTINGS_SAVER;
        std::string arg = file.string();
        char* argv[] = {exe.data(), arg.data(), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        // Wait until it has saved once, then let it run a spread of
        // durations: every kill point must leave a whole file.
        char c = 0;
        ASSERT_EQ(read(out[0], &c, 1), 1);
        close(out[0]);
        std::this_thread::sleep_for(std::chrono::microseconds(137 * (trial % 37)));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        const auto read = parse_settings(slurp(file));
        ASSERT_TRUE(read) << "trial " << trial << ": the file does not parse";
        ASSERT_TRUE(read->strength == 0.25f || read->strength == 0.75f) << "trial " << trial;
        if (read->strength == 0.75f) {
            ++saw_second;
            EXPECT_EQ(read->mic_input->size(), 16384u);
        }
    }
    std::printf("%d trials, %d ended on the second file\n", trials, saw_second);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace velmo_desktop
