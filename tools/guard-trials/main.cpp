// velmo-guard-trials: kill -9 an application that holds the default input
// and time how long its guard takes to put the previous input back.
// README.md beside this file says how to run it and what it prints.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hal/sim.hpp"
#include "process/process.hpp"
#include "velmo_desktop/app.hpp"
#include "velmo_desktop/handover.hpp"
#include "velmo_system/mic_devices.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// The device uid in the scenario below must stay the same as this one: run_trial looks the device
// up by it at the start of each trial and waits for it to return as the default.
constexpr const char* kUsb = "usb-mic";
constexpr const char* kOurs = "ca.durnix.velmo.mic";
// This limit is used twice in a trial, first for the old default to return and then for the guard
// to exit, so a bad trial can spend up to 10 s after the kill.
constexpr auto kRestoreLimit = 5s;
constexpr auto kGuardStartLimit = 20s;
// The target only feeds the count in the summary line. A restore in 700 ms is left out of that
// count but does not fail the trial.
constexpr double kTargetMs = 500.0;

constexpr const char* kScenario = R"({
  "clock": "manual",
  "devices": [
    {"uid": "spk", "name": "Speakers", "output_channels": 2},
    {"uid": "usb-mic", "name": "USB Mic", "input_channels": 1, "output_channels": 0,
     "transport": "usb"}
  ],
  "default_input": "usb-mic",
  "default_output": "spk",
  "driver": {"installed": true, "loaded": true, "version": "1.0.0"}
}
)";

// The microphone service of a running application: always wanted.
class RunningMic final : public velmo_desktop::mic::MicPort {
public:
    // Commands are accepted and dropped, because status() reports a fixed state that no call can
    // change.
    bool send(const velmo_desktop::mic::Cmd&) override { return true; }
    velmo_desktop::mic::MicStatus status() const override {
        velmo_desktop::mic::MicStatus s;
        s.wanted = true;
        s.running = true;
        return s;
    }
    // There is nothing to wait for, so this returns at once whatever state and timeout the caller
    // passes.
    velmo_desktop::mic::MicStatus wait_until(bool, std::chrono::milliseconds) const override {
        return status();
    }
    void set_monitor(bool) override {}
    void set_input(std::optional<std::string>) override {}
    void set_strength(float) override {}
    float strength() const override { return 1.0f; }
    bool monitor_wanted() const override { return false; }
    velmo_desktop::mic::MicMeters meters() const override { return {}; }
};

// The forked application: engages, reports its guard's id, then waits to
// be killed.
[[noreturn]] void application(const fs::path& home, const std::string& velmo, int report_fd) {
    velmo_desktop::HandoverOptions options;
    options.guard_program = velmo;
    auto handover = std::make_shared<velmo_desktop::Handover>(options);
    velmo_desktop::AppParts parts;
    parts.paths = velmo_desktop::settings_paths(home);
    parts.mic = std::make_shared<RunningMic>();
    parts.settings = velmo_desktop::Settings::fresh();
    // Settings start fresh in every child, with the default input option switched on, so no trial
    // depends on choices an earlier one made.
    parts.settings.mic_default_input = true;
    parts.ports.handover = handover;
    auto app = velmo_desktop::App::create(std::move(parts));
    handover->prepare_capture(*app);
    handover->engage_default(*app);
    const auto guard = app->default_input().guard;
    // An id of 0 tells the parent that no guard exists. run_trial treats it as a failure, just
    // like a pipe that closes without any data.
    const std::string line = std::to_string(guard ? guard->id() : 0) + "\n";
    // _Exit skips the exit handlers and static destructors inherited from the parent through fork,
    // which should not run a second time in this copy.
    if (::write(report_fd, line.data(), line.size()) < 0) std::_Exit(3);
    ::close(report_fd);
    // pause() returns after a handled signal, hence the loop. The function never returns, so app
    // and handover are never destroyed and no orderly release happens before the kill.
    for (;;) ::pause();
}

std::optional<std::string> current_default() {
    return velmo_system::macos_mic::CoreAudioDevices().default_input();
}

// The guard is up once it has joined the shared world (its last step
// before watching).
bool guard_ready(pid_t guard, const std::string& world_id) {
    // If the process has already gone, the file does not open, the text stays empty and the answer
    // is false. The name searched for is that of the shared memory file main unlinks at the end.
    std::ifstream maps("/proc/" + std::to_string(guard) + "/maps");
    std::stringstream text;
    text << maps.rdbuf();
    return text.str().find("velmo-sim-" + world_id) != std::string::npos;
}

// The condition is tested before the clock, so one that already holds succeeds even with a limit
// of zero. After the first true, f is not called again, which matters for the waitpid condition
// below: a reaped child cannot be waited for twice.
bool poll_until(const std::function<bool()>& f, std::chrono::milliseconds limit) {
    const auto end = Steady::now() + limit;
    while (!f()) {
        if (Steady::now() >= end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Both fields can be set at once: when the input came back but the guard then exited badly, the
// time still enters the statistics and the trial still counts as failed.
struct Trial {
    std::optional<double> restore_ms;
    std::string failure;
};

Trial run_trial(const fs::path& home, const fs::path& state_file, const std::string& velmo,
                const std::string& world_id) {
    auto& world = hal::sim::World::get();
    // Each trial starts from the USB microphone and without a state file, so neither a failed
    // restore nor a leftover file carries over from the trial before.
    world.set_default_input(*world.find_device(kUsb));
    std::error_code ec;
    fs::remove(state_file, ec);

    int fds[2];
    if (::pipe(fds) != 0) return {std::nullopt, "pipe failed"};
    const pid_t app = ::fork();
    if (app < 0) return {std::nullopt, "fork failed"};
    if (app == 0) {
        ::close(fds[0]);
        application(home, velmo, fds[1]);
    }
    ::close(fds[1]);
    // The parent has closed its write end by now, so a child that dies before reporting gives end
    // of file here instead of a read that blocks on the parent's own descriptor. The zeroed
    // buffer, read one byte short, keeps the text terminated for atoi.
    char buf[32] = {};
    const ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
    ::close(fds[0]);
    const pid_t guard = n > 0 ? static_cast<pid_t>(std::atoi(buf)) : 0;

    Trial t;
    // The early failure paths also kill and reap the application, so that it does not linger and
    // its guard can pass to this process for the wait below.
    auto end_app = [&] {
        ::kill(app, SIGKILL);
        int st = 0;
        ::waitpid(app, &st, 0);
    };
    if (guard <= 0) {
        end_app();
        return {std::nullopt, "the application started no guard"};
    }
    // The child reports only after engage_default has returned, so the default is checked once
    // here, without polling.
    if (current_default() != kOurs) {
        end_app();
        t.failure = "velmo Microphone did not become the default input";
    } else if (!poll_until([&] { return guard_ready(guard, world_id); }, kGuardStartLimit)) {
        end_app();
        t.failure = "the guard did not start";
    } else {
        ::kill(app, SIGKILL);
        // The clock starts right after SIGKILL, which the application cannot catch, so the restore
        // has to come from outside it. Reaping it falls inside the measured time, and polling adds
        // steps of about 1 ms.
        const auto killed = Steady::now();
        int st = 0;
        ::waitpid(app, &st, 0);
        if (poll_until([] { return current_default() == kUsb; }, kRestoreLimit)) {
            t.restore_ms =
                std::chrono::duration<double, std::milli>(Steady::now() - killed).count();
        } else {
            t.failure = "the previous default input did not come back";
        }
    }
    // The orphaned guard is ours to reap (child subreaper).
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the guard still runs, and polling goes on until it
    // returns the guard's id.
    const bool ended =
        poll_until([&] { return ::waitpid(guard, &status, WNOHANG) == guard; }, kRestoreLimit);
    if (!ended) {
        ::kill(guard, SIGKILL);
        ::waitpid(guard, &status, 0);
        if (t.failure.empty()) t.failure = "the guard did not end";
    } else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0) && t.failure.empty()) {
        // This is the raw wait status, not the exit code: a guard that exits with 1 shows up as
        // 256. Earlier failures are kept, since the first one is closest to the cause.
        t.failure = "the guard ended with status " + std::to_string(status);
    }
    // The file is checked only after the guard has ended, so the guard has had its chance to
    // remove it.
    if (fs::exists(state_file) && t.failure.empty()) t.failure = "the state file remained";
    return t;
}

// Picks the nearest rank and does not interpolate; the input must already be sorted. With 100
// times, p 0.9 gives 0.9 * 99 + 0.5 = 89.6, cut to index 89, the 90th smallest.
double percentile(std::vector<double> sorted, double p) {
    if (sorted.empty()) return 0.0;
    const auto i = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(i, sorted.size() - 1)];
}

int usage() {
    std::fputs("usage: velmo-guard-trials [--trials N] [--velmo PATH]\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int trials = 100;
    std::string velmo = VELMO_EXE;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--trials" && i + 1 < argc) {
            trials = std::atoi(argv[++i]);
            // atoi gives 0 for text that is not a number, so this rejects that as well as zero and
            // negative counts.
            if (trials <= 0) return usage();
        } else if (a == "--velmo" && i + 1 < argc) {
            velmo = argv[++i];
        } else {
            return usage();
        }
    }
    // The process id keeps the directory and the shared world of two simultaneous runs apart.
    const std::string world_id = "guard-trials-" + std::to_string(::getpid());
    const fs::path dir = fs::temp_directory_path() / world_id;
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path scenario = dir / "scenario.json";
    std::ofstream(scenario) << kScenario;
    ::setenv("VELMO_SIM_SCENARIO", scenario.c_str(), 1);
    ::setenv("VELMO_SIM_WORLD", world_id.c_str(), 1);
    // The world is loaded once, before any fork, so each application inherits it along with the
    // two environment variables.
    auto& world = hal::sim::World::get();
    if (auto loaded = world.load_scenario(
            scenario.string(), {.mode = hal::sim::ClockMode::Manual, .world_id = world_id});
        !loaded) {
        std::fprintf(stderr, "velmo-guard-trials: %s\n", loaded.error().c_str());
        return 1;
    }
    // Guards whose application was killed become our children.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    const fs::path home = dir / "home";
    // Derived from the same home that the child passes to settings_paths, so both processes mean
    // the same file.
    const fs::path state_file = velmo_desktop::settings_paths(home)->default_input;

    std::vector<double> times;
    int failures = 0;
    for (int i = 0; i < trials; ++i) {
        const Trial t = run_trial(home, state_file, velmo, world_id);
        if (t.restore_ms) times.push_back(*t.restore_ms);
        if (!t.failure.empty()) {
            ++failures;
            std::printf("trial %d: %s\n", i + 1, t.failure.c_str());
        }
    }
    world.reset();
    ::unlink(("/dev/shm/velmo-sim-" + world_id).c_str());
    fs::remove_all(dir);

    std::sort(times.begin(), times.end());
    const auto within = std::count_if(times.begin(), times.end(),
                                      [](double ms) { return ms <= kTargetMs; });
    std::printf(
        "%d trials: %ld restored within %.0f ms; restore ms min %.1f p50 %.1f p90 %.1f p99 %.1f "
        "max %.1f\n",
        trials, static_cast<long>(within), kTargetMs, times.empty() ? 0.0 : times.front(),
        percentile(times, 0.5), percentile(times, 0.9), percentile(times, 0.99),
        times.empty() ? 0.0 : times.back());
    // Only failed trials decide the exit code; slow restores do not.
    return failures == 0 ? 0 : 1;
}
