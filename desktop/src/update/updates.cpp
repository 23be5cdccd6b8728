/*
 * Checks for, downloads and installs updates on detached threads and keeps their progress in one
 * UpdateView that other threads can copy at any time. Each task first claims the state through
 * begin, which refuses while another task is busy, and then reports through set. A successful
 * check stores the updater together with the release it found, and a later install works from that
 * pair, so installing does nothing until a check has found a release. state_mutex_, pending_mutex_
 * and tasks_mutex_ guard the view, the pair and the task count separately.
 */
#include "velmo_desktop/updates.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "velmo/fatal.hpp"
#include "velmo_desktop/config.hpp"

namespace velmo_desktop::updates {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kInBundle = ".app/Contents/MacOS/";

bool is_busy(const UpdateView& v) {
    return v.status == kChecking || v.status == kDownloading || v.status == kInstalling;
}

}  // namespace

updater::Settings release_settings() {
    updater::Settings s;
    // Without a host the endpoint keeps its default instead of becoming an address with no server
    // in it.
    if (!config::kUpdateHost.empty()) {
        s.endpoint = "https://" + std::string(config::kUpdateHost) + std::string(config::kUpdatePath);
    }
    s.public_key = std::string(config::kUpdatePublicKey);
    s.current_version = std::string(config::kVersion);
    s.feed_timeout = std::chrono::seconds(config::kUpdateTimeoutSeconds);
    s.connect_timeout = std::chrono::seconds(config::kUpdateTimeoutSeconds);
    s.loopback_http = false;
    return s;
}

// Splits the path at the last bundle marker: "/A/B.app/Contents/MacOS/b" gives bundle "/A/B.app"
// and executable "Contents/MacOS/b". The second part is relative, so joining the two gives the
// full path again.
std::optional<updater::InstallTarget> install_target(const fs::path& executable) {
    const std::string text = executable.string();
    const auto at = text.rfind(kInBundle);
    if (at == std::string::npos) return std::nullopt;
    const std::string rest = text.substr(at + 5);  // "Contents/MacOS/…"
    // The remainder must be longer than "Contents/MacOS/", or the path names the directory and no
    // executable.
    if (rest.size() <= kInBundle.size() - 5) return std::nullopt;
    return updater::InstallTarget{fs::path(text.substr(0, at + 4)), fs::path(rest)};
}

bool can_install_in_place(const std::optional<fs::path>& executable) {
    return executable && install_target(*executable).has_value();
}

// The object has to be owned by a shared_ptr from the start, because spawn calls shared_from_this.
std::shared_ptr<Updates> Updates::create(UpdatesEnv env) {
    return std::shared_ptr<Updates>(new Updates(std::move(env)));
}

UpdateView Updates::view() const {
    std::lock_guard lock(state_mutex_);
    return state_;
}

// The answer may be out of date once returned; begin makes its own check under the lock.
bool Updates::busy() const {
    return is_busy(view());
}

// Tests and claims the state under one lock, so of two tasks starting together one wins and the
// other gets false. A check drops the old version; an install keeps it on show and starts progress
// at 0.
bool Updates::begin(const char* status, bool clear_version) {
    std::lock_guard lock(state_mutex_);
    if (is_busy(state_)) return false;
    state_.status = status;
    state_.error.reset();
    if (clear_version) {
        state_.version.reset();
    } else {
        state_.progress = 0.0f;
    }
    return true;
}

// The change runs with state_mutex_ held, so it must not call view, busy, begin or set.
void Updates::set(const std::function<void(UpdateView&)>& change) {
    std::lock_guard lock(state_mutex_);
    change(state_);
}

void Updates::spawn(void (Updates::*task)()) {
    {
        // Counted before the thread exists, so a wait_tasks straight after spawn cannot miss the
        // task.
        std::lock_guard lock(tasks_mutex_);
        ++tasks_;
    }
    // The detached thread holds this pointer, which keeps the object alive until the task has
    // finished.
    auto self = shared_from_this();
    try {
        std::thread([self, task] {
            (self.get()->*task)();
            std::lock_guard lock(self->tasks_mutex_);
            if (--self->tasks_ == 0) self->tasks_idle_.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        velmo::fatal("failed to spawn thread");
    }
}

bool Updates::wait_tasks(std::chrono::milliseconds timeout) {
    std::unique_lock lock(tasks_mutex_);
    return tasks_idle_.wait_for(lock, timeout, [&] { return tasks_ == 0; });
}

void Updates::check(const std::shared_ptr<App>&) {
    spawn(&Updates::run_check);
}

// Success means the task was started; what becomes of the install shows up in view().
velmo::Result<void, std::string> Updates::install(const std::shared_ptr<App>&) {
    spawn(&Updates::run_install);
    return {};
}

void Updates::run_check() {
    if (!begin(kChecking, true)) return;
    auto built = updater::Updater::build(env_.settings);
    if (!built) {
        set([&](UpdateView& v) {
            v.status = kError;
            v.error = built.error().text;
        });
        return;
    }
    auto found = built->check();
    if (!found) {
        // A feed without a release gets a status of its own and no error text.
        const bool unpublished = found.error().kind == updater::Error::Kind::ReleaseNotFound;
        set([&](UpdateView& v) {
            v.status = unpublished ? kUnpublished : kError;
            if (!unpublished) v.error = found.error().text;
        });
        return;
    }
    if (!*found) {
        set([](UpdateView& v) { v.status = kCurrent; });
        return;
    }
    // Copied now because the release is moved into pending_ below.
    const std::string version = (*found)->version;
    {
        // Stored before the status turns to kAvailable, so an install prompted by that status
        // finds it.
        std::lock_guard lock(pending_mutex_);
        pending_.emplace(Pending{std::move(*built), std::move(**found)});
    }
    const bool in_place = can_install_in_place(env_.current_executable());
    set([&](UpdateView& v) {
        v.status = kAvailable;
        v.version = version;
        v.in_place = in_place;
    });
}

void Updates::run_install() {
    const auto executable = env_.current_executable();
    const auto target = executable ? install_target(*executable) : std::nullopt;
    if (!target) return;  // outside a bundle the page offers the download page
    std::optional<Pending> pending;
    {
        std::lock_guard lock(pending_mutex_);
        // Copied, not moved out, so a failed install can be tried again without a new check.
        pending = pending_;
    }
    if (!pending) return;
    if (!begin(kDownloading, false)) return;

    // The callbacks capture this counter and other locals by reference, so they must not be called
    // after this function returns.
    std::uint64_t received = 0;
    updater::Progress progress;
    progress.chunk = [&](std::size_t chunk, std::optional<std::uint64_t> total) {
        received += chunk;
        std::optional<float> fraction;
        // With no total, or a total of 0, the fraction stays empty and progress has no value.
        // Otherwise 50 of 200 bytes give 0.25, capped at 1 if more arrives than announced.
        if (total && *total > 0) {
            fraction = std::min(1.0f, static_cast<float>(static_cast<double>(received) /
                                                         static_cast<double>(*total)));
        }
        set([&](UpdateView& v) { v.progress = fraction; });
    };
    progress.downloaded = [&] { set([](UpdateView& v) { v.status = kInstalling; }); };

    auto installed = pending->updater.install(pending->update, *target, progress);
    if (!installed) {
        set([&](UpdateView& v) {
            v.status = kError;
            v.progress.reset();
            v.error = installed.error().text;
        });
        return;
    }
    // The status stays at kInstalling, so begin refuses further tasks in this process.
    if (env_.relaunch) env_.relaunch(target->bundle / target->executable);
}

}  // namespace velmo_desktop::updates
