/*
 * Keeps one microphone session alive on a supervisor thread and lets other threads steer it
 * through a command channel. Callers and property listeners queue commands; the supervisor takes
 * them one by one, builds or drops the session, and writes the outcome into a State that status()
 * and wait_until() read. Status and progress sit under that State's mutex, while audio gauges and
 * the engine choice live in MicShared. A device change opens a debounce window, after which the
 * session is compared with the hardware and rebuilt if it no longer fits. Destroying the service
 * queues a shutdown and joins the thread.
 */
#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>

#include "hal/hal.hpp"
#include "supervisor_thread.hpp"
#include "velmo_system/mic_devices.hpp"
#include "velmo_system/mic_service.hpp"
#include "velmo_system/tcc.hpp"

namespace velmo_system::mic_service {

using Channel = command::Channel<Cmd>;
using mic_engine::HqModel;
using mic_engine::MicEngineKind;

// The mutex guards status and progress; starts_done is atomic, so wait_until() polls it without
// the lock. channel and clock are set before the supervisor thread is spawned and not reassigned
// later, which is why they are read unlocked.
struct MicService::State {
    mutable std::mutex mutex;
    MicStatus status;
    Progress progress;
    // Number of the last Start the supervisor has answered with an outcome.
    std::atomic<std::uint64_t> starts_done{0};
    std::shared_ptr<Channel> channel;
    Clock clock;
};

namespace {

constexpr const char* kThreadName = "velmo-mic-supervisor";
constexpr auto kPoll = std::chrono::milliseconds(20);
constexpr std::uint64_t kIdleSlack = 256;
// status() swaps these in for the engine share recorded at build time, so they have to agree with
// engine_latency_ms() in session.cpp. Otherwise the reported latency would shift with the engine
// unchanged.
constexpr float kHighQualityMs = 40.0f;
constexpr float kStandardMs = 20.0f;
constexpr const char* kUnknownError = "unknown error";

// A notifier sends one fixed command; a closed channel is ignored.
Notifier make_notifier(const std::shared_ptr<Channel>& channel, Cmd cmd) {
    // Copies of the returned callable share this sender and its mutex, so listeners firing on
    // different queues send one after another.
    auto sender = std::make_shared<std::pair<std::mutex, CommandSender>>();
    sender->second = CommandSender(channel);
    return [sender, cmd] {
        std::lock_guard lock(sender->first);
        (void)sender->second.send(cmd);
    };
}

std::optional<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

// config_, session_ and starts_seen_ are touched on the supervisor thread alone and need no lock;
// what other threads read goes through update() or MicShared. A null session_ means no route is
// up.
class Supervisor {
public:
    Supervisor(std::shared_ptr<Channel> channel, MicConfig config,
               std::shared_ptr<MicShared> shared, std::shared_ptr<MicService::State> state,
               SessionBuilder builder)
        : channel_(std::move(channel)),
          config_(std::move(config)),
          shared_(std::move(shared)),
          state_(std::move(state)),
          builder_(std::move(builder)) {}

    // The notifiers come first because the listeners take copies of them, and the engine choice is
    // settled before the first command can build a session. The loop ends after Shutdown, when
    // handle() has already torn the session down.
    void run() {
        devices_notifier_ = make_notifier(channel_, Cmd::devices_changed());
        output_notifier_ = make_notifier(channel_, Cmd::output_changed());
        install_system_listeners();
        apply_quality(false);
        while (handle(receive())) {
        }
        system_listeners_.clear();
        devices_notifier_ = nullptr;
        output_notifier_ = nullptr;
    }

private:
    template <class F>
    void update(F&& f) {
        // f runs with the mutex held, so it must not call update() or wanted() itself: std::mutex
        // is not recursive.
        std::lock_guard lock(state_->mutex);
        f(state_->status);
    }
    bool wanted() const {
        std::lock_guard lock(state_->mutex);
        return state_->status.wanted;
    }
    Cmd receive() {
        Cmd c = channel_->receive();
        note_command();
        return c;
    }
    void note_command() {
        std::lock_guard lock(state_->mutex);
        ++state_->progress.commands;
    }
    // The release store pairs with the acquire load in wait_until(), so a waiter that sees the
    // number also sees the work done before it.
    void answered(std::uint64_t number) {
        state_->starts_done.store(number, std::memory_order_release);
    }

    // False when the thread must end.
    bool handle(const Cmd& cmd) {
        switch (cmd.kind) {
            case CmdKind::Start: {
                // Starts are numbered as they arrive, to be compared with the channel's
                // starts_sent(). The number is published after build_step(), whether the build
                // worked or not; with a session already up the Start is answered without a build.
                const auto number = ++starts_seen_;
                update([](MicStatus& s) { s.wanted = true; });
                if (!session_) build_step();
                answered(number);
                return true;
            }
            case CmdKind::Stop:
                update([](MicStatus& s) {
                    s.wanted = false;
                    s.error.reset();
                    s.driver_missing = false;
                });
                teardown_step();
                return true;
            case CmdKind::SetInput:
                if (cmd.input == config_.input) return true;
                config_.input = cmd.input;
                // Wanted without a session means the last build failed; the new input may work, so
                // it is tried too. Otherwise the choice waits in config_ for the next Start.
                if (session_ || wanted()) {
                    teardown_step();
                    build_step();
                }
                return true;
            case CmdKind::SetMonitor:
                set_monitor(cmd.on);
                return true;
            case CmdKind::SetQuality:
                config_.quality = cmd.on;
                apply_quality(true);
                return true;
            case CmdKind::DevicesChanged:
                return debounce(false);
            case CmdKind::OutputChanged:
                if (session_ && shared_->monitor_wanted.load()) reopen_monitor();
                return true;
            case CmdKind::Shutdown:
                teardown_step();
                return false;
        }
        return true;
    }

    void set_monitor(bool on) {
        if (!session_) return;
        const MonitorState st = session_->set_monitor(on);
        update([&](MicStatus& s) { s.monitor = st; });
    }
    void reopen_monitor() {
        (void)session_->set_monitor(false);
        set_monitor(true);
    }

    // The debounce window; false when the thread must end.
    bool debounce(bool output_changed) {
        const Clock& now = state_->clock;
        // Holds a Start that closed the window. It is answered after rebuild_check(), because the
        // build happens there and not in the switch.
        std::optional<std::uint64_t> start_number;
        for (bool open = true; open;) {
            // The deadline is taken anew for each command, so a burst of changes keeps the window
            // open until the channel has been quiet for kDebounce on the injected clock.
            auto cmd = channel_->receive(now() + MicService::kDebounce, now);
            if (!cmd) break;
            note_command();
            switch (cmd->kind) {
                case CmdKind::DevicesChanged:
                    break;
                case CmdKind::OutputChanged:
                    output_changed = true;
                    break;
                case CmdKind::SetMonitor:
                    set_monitor(cmd->on);
                    break;
                case CmdKind::SetQuality:
                    config_.quality = cmd->on;
                    apply_quality(true);
                    break;
                case CmdKind::Start:
                    start_number = ++starts_seen_;
                    update([](MicStatus& s) { s.wanted = true; });
                    open = false;
                    break;
                case CmdKind::Stop:
                    // Unlike a Stop outside a window, the error stays shown.
                    update([](MicStatus& s) { s.wanted = false; });
                    teardown_step();
                    open = false;
                    break;
                case CmdKind::SetInput:
                    config_.input = cmd->input;
                    teardown_step();
                    open = false;
                    break;
                case CmdKind::Shutdown:
                    teardown_step();
                    return false;
            }
        }
        rebuild_check(output_changed);
        if (start_number) answered(*start_number);
        // Counted after the rebuild check, so a higher number means that check is done. A window
        // ended by Shutdown is not counted.
        std::lock_guard lock(state_->mutex);
        ++state_->progress.windows_closed;
        return true;
    }

    // A missing session is built here as well, so a device change retries a failed build as long
    // as wanted is still set. A fresh build opens the monitor itself; the reopen at the end is for
    // a session that was kept.
    void rebuild_check(bool output_changed) {
        if (!wanted()) return;
        if (!session_ || !still_matches()) {
            teardown_step();
            build_step();
            return;
        }
        if (output_changed && shared_->monitor_wanted.load()) reopen_monitor();
    }

    // Needs a session. The input choice is resolved again, so a choice that now leads to another
    // device counts as a mismatch. So does a changed rate: a session opened at 48000 Hz whose
    // input now reports 44100 Hz gives false.
    bool still_matches() const {
        const auto loopback = macos_mic::device_for_uid(macos_mic::kLoopbackUid);
        if (!loopback || *loopback != session_->loopback_device() ||
            macos_mic::nominal_rate(*loopback) != macos_mic::kRouteRate) {
            return false;
        }
        const auto input = macos_mic::resolve_input(config_.input);
        return input && input->device == session_->input_device() &&
               macos_mic::is_alive(input->device) &&
               macos_mic::nominal_rate(input->device) == session_->input_rate();
    }

    void teardown_step() {
        // The session goes first, since its teardown stops the audio work that could otherwise
        // write over the gauges reset below. Without a session this just resets the values.
        session_.reset();
        shared_->in_peak.store(0.0f);
        shared_->out_peak.store(0.0f);
        shared_->blocks.store(0);
        shared_->underruns.store(0);
        shared_->overflow.store(0);
        shared_->slack.store(kIdleSlack);
        update([](MicStatus& s) {
            s.running = false;
            s.session.reset();
            s.monitor = MonitorState::off();
        });
    }

    void build_step() {
        {
            std::lock_guard lock(state_->mutex);
            ++state_->progress.builds;
        }
        auto built = builder_(config_, shared_, devices_notifier_);
        if (!built) {
            const Error& e = built.error();
            const std::string text = e.to_string();
            update([&](MicStatus& s) {
                s.running = false;
                s.session.reset();
                s.error = text;
                s.driver_missing = e.is_driver_missing();
                s.mic_denied = e.is_microphone_denied();
                s.monitor = MonitorState::off();
                // Other failures leave wanted set, so a device change or a new input tries again.
                // A denied microphone clears it, and it takes another Start to retry.
                if (e.is_microphone_denied()) s.wanted = false;
            });
            return;
        }
        session_ = std::move(*built);
        // Listeners made during the build keep devices_notifier_. From here on the session hands
        // output_notifier_ to the monitor's listeners, so this has to come before
        // set_monitor(true).
        session_->set_notifier(output_notifier_);
        const MonitorState monitor =
            shared_->monitor_wanted.load() ? session_->set_monitor(true) : MonitorState::off();
        const SessionInfo info = session_->info();
        update([&](MicStatus& s) {
            s.running = true;
            s.session = info;
            s.error.reset();
            s.driver_missing = false;
            s.monitor = monitor;
        });
    }

    // Looks for a model in shared_, then in config_.hq, then in the file at hq_path. A model found
    // in the later places is stored in shared_, so the next call stops at the first test. When
    // quality is wanted but no usable model turns up, note says why and the standard engine is
    // chosen.
    void apply_quality(bool reload) {
        if (reload) {
            // Forgets an earlier engine failure or stop, which status() would otherwise go on
            // reporting.
            shared_->hq_state.store(mic::kHqStateOk);
            shared_->clear_hq_fault();
        }
        bool use = false;
        std::optional<HqError> note;
        if (!config_.quality) {
            use = false;
        } else if (shared_->hq_model()) {
            use = true;
        } else if (config_.hq) {
            shared_->set_hq_model(config_.hq);
            use = true;
        } else if (!config_.hq_path) {
            note = HqError::not_installed();
        } else if (auto bytes = read_file(*config_.hq_path); !bytes) {
            note = HqError::not_installed();
        } else if (auto model = HqModel::from_bytes(*bytes); !model) {
            note = model.error();
        } else {
            shared_->set_hq_model(std::move(*model));
            use = true;
        }
        shared_->use_hq.store(use);
        // The pipeline notices a new choice by the generation.
        shared_->generation.fetch_add(1);
        bool running = false;
        {
            // This scope frees the mutex before update() below locks it again.
            std::lock_guard lock(state_->mutex);
            running = state_->status.running;
        }
        // While a session runs the pipeline itself reports the kind it runs.
        if (!running) {
            shared_->running_kind.store(static_cast<std::uint8_t>(use ? MicEngineKind::HighQuality
                                                                      : MicEngineKind::Standard));
        }
        const bool quality = config_.quality;
        update([&](MicStatus& s) {
            s.quality_wanted = quality;
            s.quality_note = note;
        });
    }

    void install_system_listeners() {
        const auto add = [&](hal::Selector selector, const Notifier& notifier) {
            if (auto l = macos_mic::Listener::create(hal::kSystemObject, selector,
                                                     hal::kScopeGlobal, notifier))
                system_listeners_.push_back(std::move(l));
        };
        add(hal::kDevices, devices_notifier_);
        add(hal::kDefaultInputDevice, devices_notifier_);
        add(hal::kDefaultOutputDevice, output_notifier_);
    }

    std::shared_ptr<Channel> channel_;
    MicConfig config_;
    std::shared_ptr<MicShared> shared_;
    std::shared_ptr<MicService::State> state_;
    SessionBuilder builder_;
    Notifier devices_notifier_;
    Notifier output_notifier_;
    macos_mic::Listeners system_listeners_;
    std::unique_ptr<MicSession> session_;
    std::uint64_t starts_seen_ = 0;
};

}  // namespace

// config.quality is read for shared_ before config is moved into the supervisor, and state_ gets
// its channel and clock before the thread starts. An empty clock or builder is replaced by the
// steady clock or MicSession::build.
MicService::MicService(MicConfig config, float strength, SessionBuilder builder, Clock clock)
    : state_(std::make_shared<State>()) {
    auto channel = std::make_shared<Channel>();
    state_->channel = channel;
    state_->clock =
        clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); });
    commands_ = CommandSender(channel);
    shared_ = std::make_shared<MicShared>(strength, config.quality);
    if (!builder) {
        builder = [](const MicConfig& c, const std::shared_ptr<MicShared>& s,
                     std::optional<Notifier> n) { return MicSession::build(c, s, std::move(n)); };
    }
    auto supervisor = std::make_shared<Supervisor>(channel, std::move(config), shared_, state_,
                                                   std::move(builder));
    thread_ = spawn_supervisor(kThreadName, "spawning the mic supervisor thread",
                               std::move(supervisor), channel);
}

MicService::~MicService() {
    if (!thread_.joinable()) return;
    (void)commands_.send(Cmd::shutdown());
    thread_.join();
}

// Copies the status under the lock, then completes the copy from the values in MicShared; state_
// itself stays as the supervisor wrote it.
MicStatus MicService::status() const {
    MicStatus s;
    {
        std::lock_guard lock(state_->mutex);
        s = state_->status;
    }
    const bool hq =
        shared_->running_kind.load() == static_cast<std::uint8_t>(MicEngineKind::HighQuality);
    s.quality_running = hq;
    if (!s.quality_note && s.quality_wanted) {
        const std::uint8_t st = shared_->hq_state.load();
        if (st == mic::kHqStateStartFailed) {
            s.quality_note = HqError::start_failed(shared_->hq_fault().value_or(kUnknownError));
        } else if (st == mic::kHqStateStopped) {
            s.quality_note = HqError::stopped();
        }
    }
    if (s.session) {
        const float engine = hq ? kHighQualityMs : kStandardMs;
        // The engine can change after the build, so its share is swapped. A session built at 60 ms
        // with the standard engine reads 60 - 20 + 40 = 80 ms once the high-quality engine runs.
        s.session->latency_ms = s.session->latency_ms - s.session->engine_latency_ms + engine;
        s.session->engine_latency_ms = engine;
    }
    return s;
}

// Returns the last status read when running equals want, when a fresh error turns up or when the
// time is over, so the caller has to check which it was. A zero timeout still reads the status
// once.
MicStatus MicService::wait_until(bool want, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Only the outcome of a Start sent before this call may end the wait
    // with an error; an older error says nothing about the build under way.
    const std::uint64_t target = state_->channel->starts_sent();
    for (;;) {
        MicStatus s = status();
        const bool fresh = state_->starts_done.load(std::memory_order_acquire) >= target;
        if (s.running == want) return s;
        if (!s.running && s.error && fresh) return s;
        if (std::chrono::steady_clock::now() >= deadline) return s;
        std::this_thread::sleep_for(kPoll);
    }
}

void MicService::set_monitor(bool on) {
    // Stored before the command goes out, so a build under way can already pick it up. With no
    // session the supervisor ignores the command, and this flag carries the wish to the next
    // build.
    shared_->monitor_wanted.store(on);
    (void)commands_.send(Cmd::set_monitor(on));
}

void MicService::set_input(std::optional<std::string> uid) {
    (void)commands_.send(Cmd::set_input(std::move(uid)));
}

Progress MicService::progress() const {
    std::lock_guard lock(state_->mutex);
    return state_->progress;
}

std::uint8_t driver_state() {
    return macos_mic::device_for_uid(macos_mic::kMicUid) &&
                   macos_mic::device_for_uid(macos_mic::kLoopbackUid)
               ? 0
               : 1;
}

Permission mic_permission() {
    return macos::tcc_permission(macos::kMicrophoneService);
}

std::vector<InputDevice> inputs() {
    const auto default_input = macos_mic::default_device(hal::kDefaultInputDevice);
    std::vector<InputDevice> out;
    for (const hal::ObjectId device : macos_mic::all_devices()) {
        if (!macos_mic::is_input_capable(device) || macos_mic::is_ours(device)) continue;
        InputDevice d;
        d.uid = macos_mic::uid(device).value_or(std::string());
        d.name = macos_mic::name(device);
        d.rate = macos_mic::nominal_rate(device);
        d.is_default = default_input && *default_input == device;
        out.push_back(std::move(d));
    }
    // Moves the default device to the front and keeps the others in order: A, B, C with B as
    // default becomes B, A, C.
    std::stable_partition(out.begin(), out.end(),
                          [](const InputDevice& d) { return d.is_default; });
    return out;
}

}  // namespace velmo_system::mic_service
