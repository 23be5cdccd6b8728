// `velmo --default-input-guard PID FILE`: hands the default input back once
// the application process is gone while its state file still exists.
#include <thread>

#include "velmo_desktop/handover.hpp"
#include "velmo_system/mic_devices.hpp"

namespace velmo_desktop {
namespace {

namespace fs = std::filesystem;
namespace di = velmo_system::default_input;
using velmo_system::default_input::Loaded;
using velmo_system::default_input::ReleaseOutcome;

// What the guard may do with the file right now.
enum class Look { Missing, Refused, Saved };

Look look(const fs::path& path) {
    switch (di::load(path).kind) {
        case Loaded::Kind::Missing:
            return Look::Missing;
        case Loaded::Kind::Invalid:
            return Look::Refused;
        case Loaded::Kind::Saved:
            return Look::Saved;
    }
    return Look::Refused;
}

struct Guard {
    const GuardEnv& env;
    std::shared_ptr<velmo_system::DeviceApi> devices;

    void pause(std::chrono::milliseconds d) const {
        if (env.sleep) {
            env.sleep(d);
        } else {
            std::this_thread::sleep_for(d);
        }
    }
    bool alive(std::uint32_t pid) const {
        return env.alive ? env.alive(pid) : process::is_alive(pid);
    }
    std::uint32_t parent() const { return env.parent ? env.parent() : process::parent_id(); }

    // The application still runs and this guard is still its child.
    bool app_runs(std::int32_t pid) const {
        if (pid <= 0) return false;
        const auto id = static_cast<std::uint32_t>(pid);
        return alive(id) && parent() == id;
    }
};

}  // namespace

std::optional<std::string> guard_refusal(const fs::path& state_file) {
    if (state_file.filename() != di::kStateFileName) {
        return state_file.string() + " is not named " + std::string(di::kStateFileName);
    }
    if (look(state_file) == Look::Refused) {
        return state_file.string() + " is not a default-input state file";
    }
    return std::nullopt;
}

int default_input_guard(std::int32_t app_pid, const fs::path& state_file, const GuardEnv& env) {
    // Release deletes a file it cannot read as a state file; the guard must
    // never be a way to delete any file its user can write.
    if (guard_refusal(state_file)) return 1;
    Guard g{env, env.devices};
    if (!g.devices) g.devices = std::make_shared<velmo_system::macos_mic::CoreAudioDevices>();

    for (;;) {
        const Look now = look(state_file);
        if (now == Look::Missing) return 0;  // the application handed back itself
        if (now == Look::Refused) return 1;
        if (!g.app_runs(app_pid)) break;
        g.pause(kGuardPeriod);
    }
    // Each attempt reads the file first: only a state file is handed back.
    auto attempt = [&]() -> std::optional<ReleaseOutcome> {
        const Look now = look(state_file);
        if (now == Look::Missing) return ReleaseOutcome{ReleaseOutcome::Kind::Nothing, {}};
        if (now == Look::Refused) return std::nullopt;
        return di::release(state_file, *g.devices);
    };
    auto outcome = attempt();
    for (int retries = 0; outcome && outcome->kind == ReleaseOutcome::Kind::Failed &&
                          retries < kGuardRetries;
         ++retries) {
        if (look(state_file) == Look::Missing) return 1;
        g.pause(kGuardRetryPause);
        outcome = attempt();
    }
    if (!outcome) return 1;
    return outcome->kind == ReleaseOutcome::Kind::Failed ? 1 : 0;
}

}  // namespace velmo_desktop
