/*
 * Puts the window shell, the App and the tray together and runs them until the loop ends. run()
 * loads the simulated hardware world, calls run_with() and then leaves the process, either into a
 * new version or with the loop's exit code. run_with() gives the shell handlers that share one App
 * pointer, empty until the start-up handler has filled it. An update reaches run() through
 * g_relaunch: the updater's callback stores the path and asks the loop to exit, and run() reads it
 * afterwards.
 */
#include "velmo_desktop/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "hal/sim.hpp"
#include "velmo/fatal.hpp"
#include "velmo_desktop/commands.hpp"
#include "velmo_desktop/config.hpp"
#include "velmo_desktop/page_assets.hpp"
#include "velmo_desktop/updates.hpp"

namespace velmo_desktop {
namespace {

// Runs for the life of the loop: shows the filter's wish as the check mark
// and its state as the tooltip, changing the tray only on the main thread.
void tray_refresher(std::shared_ptr<App> app, std::shared_ptr<shell::Shell> shell) {
    // Remembers the last status shown, so a pass with nothing new leaves the tray alone.
    TrayRefresh refresh;
    for (;;) {
        std::this_thread::sleep_for(kTrayRefreshPeriod);
        const auto change = refresh.next(app->service().status());
        if (!change) continue;
        const bool checked = change->checked;
        // The lambdas borrow locals by reference, so this call must not return before they have
        // run. A false result ends the refresher.
        if (!shell->post_and_wait([&] { shell->set_checked(kItemToggle, checked); })) return;
        if (!shell->post_and_wait([&] { shell->set_tooltip(change->tooltip); })) return;
    }
}

// The new version to start once the loop has ended through its cleanup.
std::mutex g_relaunch_mutex;
std::optional<std::filesystem::path> g_relaunch;

std::shared_ptr<UpdatePort> make_updates(const std::weak_ptr<shell::Shell>& weak) {
    updates::UpdatesEnv env;
    env.settings = updates::release_settings();
    // Held weakly: the App keeps the update port, and a strong pointer here would make it keep the
    // shell alive as well.
    env.relaunch = [weak](const std::filesystem::path& executable) {
        {
            std::lock_guard lock(g_relaunch_mutex);
            // Stored before the exit is asked for, so that run() finds it once the loop has ended.
            g_relaunch = executable;
        }
        if (auto s = weak.lock()) s->exit(0);
    };
    return updates::Updates::create(std::move(env));
}

shell::BridgeReply to_bridge(const CommandReply& reply) {
    if (reply.outcome == CommandReply::Outcome::Ok) return {true, reply.json};
    return {false, reply.error};
}

}  // namespace

shell::Config shell_config() {
    const config::WindowConfig& w = config::kMainWindow;
    shell::Config c;
    c.app_id = std::string(config::kIdentifier);
    c.window.label = std::string(w.label);
    c.window.title = std::string(w.title);
    c.window.width = w.width;
    c.window.height = w.height;
    c.window.min_width = w.min_width;
    c.window.min_height = w.min_height;
    c.window.resizable = w.resizable;
    c.window.maximizable = w.maximizable;
    c.window.title_hidden = w.title_hidden;
    // Built by hand: GCC 12 warns falsely (-Wrestrict) about "/" + string.
    c.window.page.reserve(w.page.size() + 1);
    // The shell gets the page as an absolute path: a page named "index.html" would become
    // "/index.html".
    c.window.page.push_back('/');
    c.window.page.append(w.page.data(), w.page.size());
    c.assets = [](std::string_view path) -> std::optional<shell::Asset> {
        auto file = page::find(path);
        if (!file) return std::nullopt;
        return shell::Asset{std::move(file->content_type), std::move(file->bytes)};
    };
    c.csp = std::string(config::kCspPrefix);
    // No separator is added, so the prefix must end where a list of origins can go straight on.
    c.csp += shell::kBridgeOrigins;
    return c;
}

int run_with(RunOptions options) {
    auto shell = shell::create(shell_config());
    if (!options.env.resource_dir) {
        // start_app copies this function into the App, hence the weak pointer. Once the shell is
        // gone the answer is "no folder".
        options.env.resource_dir = [weak = std::weak_ptr<shell::Shell>(shell)] {
            auto s = weak.lock();
            return s ? s->resource_dir() : std::nullopt;
        };
    }
    if (!options.env.ports.updates) options.env.ports.updates = make_updates(shell);
    // Set once by start-up on the main thread; every handler runs there too.
    std::shared_ptr<App> app;
    // Released when run_with returns, which is before run() starts a new version; that one would
    // otherwise find the folder still locked.
    InstanceLock lock;

    shell::Handlers h;
    h.startup = [&](shell::Shell&) -> velmo::Result<void, std::string> {
        auto started = start_app(options.env);
        if (!started) return velmo::Err(started.error());
        // Kept before the refresher starts, as its thread takes a copy of the pointer. If
        // start_app fails, app stays null.
        app = started->app;
        lock = std::move(started->lock);
        if (auto tray = shell->set_tray(tray_spec()); !tray) return tray;
        try {
            std::thread(tray_refresher, app, shell).detach();
        } catch (const std::system_error&) {
            velmo::fatal("failed to spawn thread");
        }
        resume(app, options.env);
        if (options.on_started) options.on_started(app, shell);
        return {};
    };
    h.command = [&](std::string_view name, std::string_view args) {
        if (options.on_command) options.on_command(name);
        return to_bridge(handle_command({app}, name, args));
    };
    h.menu = [&](shell::Shell& s, std::string_view id) {
        // Null until start-up has succeeded, so an early click does nothing.
        if (app) on_tray_menu(*app, s, id);
    };
    h.reopen = [](shell::Shell& s) { s.show_window(); };
    h.exit = [&](shell::Shell&) {
        if (app) quit_cleanup(*app);
    };
    // The handlers refer to this function's locals, so they must not be called after run returns.
    return shell->run(std::move(h));
}

void run() {
    hal::sim::Config world;
    world.mode = hal::sim::ClockMode::Realtime;
    if (auto loaded = hal::sim::World::get().load_from_environment(world); !loaded) {
        std::fprintf(stderr, "velmo: %s\n", loaded.error().c_str());
        std::_Exit(1);
    }
    const int code = run_with(RunOptions{});
    std::optional<std::filesystem::path> relaunch;
    {
        std::lock_guard lock(g_relaunch_mutex);
        relaunch = g_relaunch;
    }
    if (relaunch) {
        // Coming back from this call counts as failure: the text says why, and the process ends
        // with 1.
        const std::string why = updater::relaunch(*relaunch, {relaunch->string()});
        std::fprintf(stderr, "velmo: %s\n", why.c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }
    // Supervisors, workers and the refresher are never joined: end here
    // rather than tear down what they still use.
    std::fflush(stdout);
    // _Exit does not promise to flush the C streams, so both are flushed by hand.
    std::fflush(stderr);
    std::_Exit(code);
}

}  // namespace velmo_desktop
