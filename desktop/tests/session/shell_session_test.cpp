// The desktop application in its real shell, on a virtual display with a
// private session bus (ctest starts each test under xvfb-run and
// dbus-run-session, one process per test: the toolkit allows one
// application per process). The stand-in hardware runs in real time.
//
// Each test runs the application on the main thread and drives it from a
// second thread through the shell's main-thread posts; every wait is for a
// condition, with a generous limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "hal/sim.hpp"
#include "privacy/privacy.hpp"
#include "velmo_desktop/handover.hpp"
#include "velmo_desktop/run.hpp"
#include "velmo_system/mic_devices.hpp"

extern char** environ;

namespace velmo_desktop {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kLimit = 30s;

bool eventually(const std::function<bool()>& f, std::chrono::seconds limit = kLimit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return f();
}

class RecordingHandover final : public HandoverPort {
public:
    void prepare_capture(App&) override {}
    void engage_default(App&) override {}
    void release_default(App&) override { ++releases; }
    void undo_capture_override(App&) override {}
    std::atomic<int> releases{0};
};

pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

// The exit code, or -1 when it did not end within the limit (it is then
// killed).
int wait_exit(pid_t pid, std::chrono::seconds limit = kLimit) {
    int status = 0;
    const bool ended = eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Distinct colours in the root window's picture: a blank or unpainted
// window has a handful.
int screenshot_colours(const fs::path& file) {
    const std::string shot = "import -window root '" + file.string() + "'";
    if (std::system(shot.c_str()) != 0) return -1;
    const std::string count = "identify -format %k '" + file.string() + "'";
    FILE* p = popen(count.c_str(), "r");
    if (!p) return -1;
    int colours = -1;
    if (std::fscanf(p, "%d", &colours) != 1) colours = -1;
    pclose(p);
    return colours;
}

class ShellSession : public testing::Test {
protected:
    using Scenario = std::function<void(const std::shared_ptr<App>&,
                                        const std::shared_ptr<shell::Shell>&)>;

    void SetUp() override {
        privacy::testing::reset();
        ASSERT_TRUE(hal::sim::World::get().load_default(
            {.mode = hal::sim::ClockMode::Realtime, .world_id = {}}));
        home_ = fs::temp_directory_path() /
                ("velmo-session-" + std::to_string(getpid()) + "-" +
                 testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home_);
        fs::create_directories(home_);
        setenv("HOME", home_.c_str(), 1);
    }
    void TearDown() override { fs::remove_all(home_); }

    // Runs the application until the scenario has finished (then quits it)
    // or the scenario ended it itself. Returns the loop's exit code.
    int run(const Scenario& scenario, bool scenario_quits = false) {
        RunOptions o;
        o.env = StartupEnv::from_system();
        o.env.home = home_;
        o.env.ports.handover = real_handover_ ? real_handover_ : handover_;
        o.on_command = [this](std::string_view name) {
            std::lock_guard lock(mutex_);
            commands_.emplace_back(name);
        };
        std::thread driver;
        o.on_started = [&](const std::shared_ptr<App>& app,
                           const std::shared_ptr<shell::Shell>& sh) {
            app_ = app;
            driver = std::thread([&, app, sh, scenario_quits] {
                scenario(app, sh);
                if (!scenario_quits) sh->exit(0);
            });
        };
        const int code = run_with(std::move(o));
        if (driver.joinable()) driver.join();
        return code;
    }

    int count(std::string_view command) {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count(commands_.begin(), commands_.end(), command));
    }

    static bool on_main(const std::shared_ptr<shell::Shell>& sh, const std::function<void()>& f) {
        return sh->post_and_wait(f);
    }
    static bool visible(const std::shared_ptr<shell::Shell>& sh) {
        bool v = false;
        on_main(sh, [&] { v = sh->window_visible(); });
        return v;
    }

    fs::path home_;
    std::shared_ptr<RecordingHandover> handover_ = std::make_shared<RecordingHandover>();
    std::shared_ptr<HandoverPort> real_handover_;
    std::shared_ptr<App> app_;
    std::mutex mutex_;
    std::vector<std::string> commands_;
};

TEST_F(ShellSession, WindowShowsThePageAndItsPollsRoundTrip) {
    int colours = -1;
    const int code = run([&](const std::shared_ptr<App>&, const std::shared_ptr<shell::Shell>& sh) {
        EXPECT_TRUE(visible(sh));
        // The page polls again only after its last "state" came back and
        // was rendered: two polls are a full round trip through the bridge.
        ASSERT_TRUE(eventually([&] { return count("state") >= 2; }));
        const fs::path shots = fs::path(VELMO_BINARY_DIR) / "desktop" / "screenshots";
        fs::create_directories(shots);
        // Painting follows the render in its own time: look until the
        // page's fonts, colours and controls show, far more colours than a
        // blank window has.
        EXPECT_TRUE(eventually([&] {
            colours = screenshot_colours(shots / "window.png");
            return colours > 100;
        })) << colours << " colours";
    });
    EXPECT_EQ(code, 0);
}

struct ScriptResult {
    bool ok = false;
    std::string text;
};

// Runs `body` in the page and waits for its outcome.
ScriptResult in_page(const std::shared_ptr<shell::Shell>& sh, const std::string& body) {
    std::mutex m;
    std::optional<ScriptResult> result;
    sh->post([&, body] {
        sh->run_script(body, [&](bool ok, std::string text) {
            std::lock_guard lock(m);
            result = ScriptResult{ok, std::move(text)};
        });
    });
    const bool finished = eventually([&] {
        std::lock_guard lock(m);
        return result.has_value();
    });
    std::lock_guard lock(m);
    if (!finished) return {false, "the script did not finish"};
    return *result;
}

TEST_F(ShellSession, TheBridgeAnswersCommandsAndThePolicyHoldsThePage) {
    const int code = run([&](const std::shared_ptr<App>&, const std::shared_ptr<shell::Shell>& sh) {
        ASSERT_TRUE(eventually([&] { return count("state") >= 1; }));
        const std::string post = "return await window.webkit.messageHandlers.velmo.postMessage(";
        struct Row {
            const char* name;
            std::string message;
            bool ok;
            const char* contains;
        };
        const Row rows[] = {
            {"a command", "{command: 'state', args: {}}", true, "\\\"version\\\":\\\"0.11.3\\\""},
            {"an unknown command", "{command: 'nope', args: {}}", false, "command nope not found"},
            {"arguments of the wrong type", "{command: 'set_strength', args: {value: 'x'}}",
             false, ""},
            {"not an object", "'state'", false, "a bridge message is an object"},
            {"no arguments object", "{command: 'state', args: [1]}", false,
             "the arguments are not an object"},
        };
        for (const Row& r : rows) {
            SCOPED_TRACE(r.name);
            const ScriptResult got = in_page(sh, post + r.message + ");");
            EXPECT_EQ(got.ok, r.ok) << got.text;
            EXPECT_NE(got.text.find(r.contains), std::string::npos) << got.text;
        }
        // Inline scripts, eval and requests to anywhere but the bridge are
        // stopped by the policy before anything runs or leaves the machine.
        const ScriptResult inline_script = in_page(sh, R"(
            const s = document.createElement('script');
            s.textContent = 'window.injected = 1';
            document.body.appendChild(s);
            return window.injected === undefined ? 'blocked' : 'ran';)");
        EXPECT_EQ(inline_script.text, "\"blocked\"");
        const ScriptResult evaluated = in_page(sh, R"(
            try { eval('1'); return 'ran'; } catch (e) { return 'blocked'; })");
        EXPECT_EQ(evaluated.text, "\"blocked\"");
        const ScriptResult fetched = in_page(sh, R"(
            const violation = new Promise((resolve) => document.addEventListener(
                'securitypolicyviolation', (e) => resolve(e.violatedDirective)));
            fetch('https://example.invalid/').catch(() => {});
            return await violation;)");
        EXPECT_EQ(fetched.text, "\"connect-src\"");
    });
    EXPECT_EQ(code, 0);
}

TEST_F(ShellSession, ThePageCannotLeaveItsOwnAddress) {
    const int code = run([&](const std::shared_ptr<App>&, const std::shared_ptr<shell::Shell>& sh) {
        ASSERT_TRUE(eventually([&] { return count("state") >= 1; }));
        const ScriptResult start = in_page(sh, "return location.href;");
        ASSERT_TRUE(start.ok) << start.text;
        EXPECT_EQ(start.text, "\"velmo://localhost/index.html\"");
        struct Row {
            const char* name;
            const char* script;
        };
        const Row rows[] = {
            {"another site", "location.href = 'https://example.invalid/';"},
            {"a local file", "location.href = 'file:///etc/passwd';"},
            {"another host of the scheme", "location.href = 'velmo://elsewhere/index.html';"},
            {"a link's target", R"(
                const a = document.createElement('a');
                a.href = 'https://example.invalid/'; a.target = '_blank';
                document.body.appendChild(a); a.click();)"},
        };
        for (const Row& r : rows) {
            SCOPED_TRACE(r.name);
            ASSERT_TRUE(in_page(sh, r.script).ok);
            // A refused navigation leaves the page as it was, still polling.
            const int polls = count("state");
            ASSERT_TRUE(eventually([&] { return count("state") > polls + 1; }));
            EXPECT_EQ(in_page(sh, "return location.href;").text, start.text);
        }
        EXPECT_EQ(in_page(sh, "return window.open('https://example.invalid/') === null;").text,
                  "true");
    });
    EXPECT_EQ(code, 0);
}

// A real pointer press (xdotool, through the X server) on the header moves
// the window; one in the middle of the page does not.
TEST_F(ShellSession, PressingTheHeaderMovesTheWindow) {
    const int code = run([&](const std::shared_ptr<App>&, const std::shared_ptr<shell::Shell>& sh) {
        ASSERT_TRUE(eventually([&] { return count("state") >= 2; }));
        auto moves = [&] {
            int n = -1;
            on_main(sh, [&] { n = sh->window_moves(); });
            return n;
        };
        auto press = [](int x, int y) {
            const std::string cmd =
                "xdotool search --onlyvisible --name '^velmo$' mousemove --window %1 " +
                std::to_string(x) + " " + std::to_string(y) + " mousedown 1";
            return std::system(cmd.c_str()) == 0;
        };
        auto release = [] { return std::system("xdotool mouseup 1") == 0; };

        ASSERT_TRUE(press(190, 330));  // a card in the middle
        ASSERT_TRUE(release());
        // The page handled that press (and any drag message it might have
        // sent) before it answers the next poll.
        const int polls = count("state");
        ASSERT_TRUE(eventually([&] { return count("state") > polls + 1; }));
        EXPECT_EQ(moves(), 0);

        ASSERT_TRUE(press(60, 20));  // the header, beside the name
        EXPECT_TRUE(eventually([&] { return moves() == 1; })) << moves();
        ASSERT_TRUE(release());
    });
    EXPECT_EQ(code, 0);
}

TEST_F(ShellSession, ClosingHidesAndASecondStartShowsTheWindow) {
    const int code = run([&](const std::shared_ptr<App>& app, const std::shared_ptr<shell::Shell>& sh) {
        app->set_filter(true);
        ASSERT_TRUE(eventually([&] { return app->service().status().running; }));
        ASSERT_TRUE(on_main(sh, [&] { sh->request_close(); }));
        EXPECT_FALSE(visible(sh));
        // Still running, filter and all.
        EXPECT_TRUE(app->service().status().running);

        const pid_t second = spawn({VELMO_EXE});
        ASSERT_GT(second, 0);
        EXPECT_EQ(wait_exit(second), 0);
        EXPECT_TRUE(eventually([&] { return visible(sh); }));
        EXPECT_TRUE(app->service().status().running);
    });
    EXPECT_EQ(code, 0);
}

TEST_F(ShellSession, TrayCheckMarkSetByTheRefresherDoesNotToggleTheFilter) {
    const int code = run([&](const std::shared_ptr<App>& app, const std::shared_ptr<shell::Shell>& sh) {
        auto model = [&] {
            shell::TrayModel m;
            on_main(sh, [&] { m = sh->tray_model(); });
            return m;
        };
        const shell::TrayModel first = model();
        ASSERT_EQ(first.items.size(), 4u);
        EXPECT_EQ(first.items[0].id, "toggle");
        EXPECT_EQ(first.items[1].id, "open");
        EXPECT_EQ(first.items[2].kind, shell::ItemKind::Separator);
        EXPECT_EQ(first.items[3].id, "quit");
        ASSERT_TRUE(eventually([&] { return model().tooltip == "velmo: off"; }));

        ASSERT_TRUE(on_main(sh, [&] { sh->click("toggle"); }));
        ASSERT_TRUE(eventually(
            [&] { return model().tooltip == "velmo: filtering \u2192 Built-in Speakers"; }));
        // The refresher set the check mark before the tooltip; had that
        // counted as a click, the filter would have been switched off again.
        shell::TrayModel on = model();
        EXPECT_EQ(on.clicks[0], 1);
        EXPECT_TRUE(on.items[0].checked);
        EXPECT_TRUE(app->service().status().wanted);

        ASSERT_TRUE(on_main(sh, [&] { sh->click("toggle"); }));
        ASSERT_TRUE(eventually([&] { return model().tooltip == "velmo: off"; }));
        shell::TrayModel off = model();
        EXPECT_EQ(off.clicks[0], 2);
        EXPECT_FALSE(off.items[0].checked);
        EXPECT_FALSE(app->service().status().wanted);

        // Switched on from the page: the refresher only shows it. GTK runs
        // a check item's handler whenever its state is set, so unless the
        // shell holds the handler back, showing the check mark would count
        // as a click and switch the filter straight off again.
        ASSERT_TRUE(on_main(sh, [&] { app->set_filter(true); }));
        ASSERT_TRUE(eventually(
            [&] { return model().tooltip == "velmo: filtering \u2192 Built-in Speakers"; }));
        const shell::TrayModel shown = model();
        EXPECT_EQ(shown.clicks[0], 2);
        EXPECT_TRUE(shown.items[0].checked);
        EXPECT_TRUE(app->service().status().wanted);
        EXPECT_TRUE(app->settings().was_on);

        // "Open velmo…" brings a hidden window back.
        ASSERT_TRUE(on_main(sh, [&] { sh->hide_window(); }));
        ASSERT_TRUE(on_main(sh, [&] { sh->click("open"); }));
        EXPECT_TRUE(visible(sh));
    });
    EXPECT_EQ(code, 0);
}

TEST_F(ShellSession, SigtermRunsTheQuitCleanup) {
    const int code = run(
        [&](const std::shared_ptr<App>& app, const std::shared_ptr<shell::Shell>&) {
            app->set_filter(true);
            ASSERT_TRUE(eventually([&] { return app->service().status().running; }));
            std::raise(SIGTERM);
        },
        /*scenario_quits=*/true);
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(app_);
    EXPECT_EQ(handover_->releases.load(), 1);
    EXPECT_FALSE(app_->service().status().running);
}

TEST_F(ShellSession, SigtermWithTheMicrophoneHoldingTheDefaultInputHandsItBack) {
    auto& world = hal::sim::World::get();
    world.driver_install("1.0.0");
    world.driver_load();
    const auto previous = velmo_system::macos_mic::CoreAudioDevices().default_input();
    ASSERT_TRUE(previous);
    HandoverOptions options;
    options.guard_program = VELMO_EXE;
    real_handover_ = std::make_shared<Handover>(options);
    std::shared_ptr<process::Child> guard;
    const int code = run(
        [&](const std::shared_ptr<App>& app, const std::shared_ptr<shell::Shell>&) {
            app->change_settings([](Settings& s) { s.mic_default_input = true; });
            app->set_mic(true);
            ASSERT_TRUE(eventually([&] { return app->default_input().engaged; }));
            guard = app->default_input().guard;
            ASSERT_TRUE(guard);
            EXPECT_EQ(velmo_system::macos_mic::CoreAudioDevices().default_input(),
                      "ca.durnix.velmo.mic");
            std::raise(SIGTERM);
        },
        /*scenario_quits=*/true);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(velmo_system::macos_mic::CoreAudioDevices().default_input(), previous);
    ASSERT_TRUE(guard);
    EXPECT_TRUE(guard->exited()) << "the guard is gone before the process exits";
    EXPECT_FALSE(fs::exists(home_ / "Library" / "Application Support" / "com.durnix.velmo" /
                            "default-input.state"));
}

TEST_F(ShellSession, QuitFromTheTrayEndsWithCodeZero) {
    const int code = run(
        [&](const std::shared_ptr<App>&, const std::shared_ptr<shell::Shell>& sh) {
            ASSERT_TRUE(on_main(sh, [&] { sh->click("quit"); }));
        },
        /*scenario_quits=*/true);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(handover_->releases.load(), 1);
}

// The program itself: up, then SIGTERM; it cleans up and lets go of the
// settings folder.
TEST_F(ShellSession, TheProgramEndsCleanlyOnSigterm) {
    const pid_t velmo = spawn({VELMO_EXE});
    ASSERT_GT(velmo, 0);
    const fs::path lock = home_ / "Library" / "Application Support" / "com.durnix.velmo" /
                          kLockFile;
    // Up once its start-up holds the folder lock.
    auto held = [&] {
        const int fd = open(lock.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return false;
        const bool busy = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        close(fd);
        return busy;
    };
    ASSERT_TRUE(eventually(held)) << "velmo did not start";
    kill(velmo, SIGTERM);
    EXPECT_EQ(wait_exit(velmo), 0);
    EXPECT_FALSE(held());
}

}  // namespace
}  // namespace velmo_desktop
