// `velmo` without a command-line mode: the desktop application.
//
// `run` builds the shell from the application configuration (the window
// "main" showing the compiled-in page under its security policy), then runs
// the event loop: start-up in its fixed order, the tray and its refresher,
// the page's commands, closing the window to hide it, a second start
// showing it, and the quit cleanup. It ends the process with the loop's
// exit code.
//
// `run_with` is the same without ending the process, for tests that give
// their own machine (`StartupEnv`) and look at App and the shell once
// start-up is done. Main thread only; it returns when the loop ends.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "shell/shell.hpp"
#include "velmo_desktop/startup.hpp"

namespace velmo_desktop {

inline constexpr auto kTrayRefreshPeriod = std::chrono::milliseconds(300);

struct RunOptions {
    StartupEnv env = StartupEnv::from_system();
    // Called on the main thread once start-up has finished.
    std::function<void(const std::shared_ptr<App>&, const std::shared_ptr<shell::Shell>&)>
        on_started;
    // Called on the main thread with each page command's name, before it
    // is handled.
    std::function<void(std::string_view command)> on_command;
};

// The shell's configuration: window, page files, security policy.
shell::Config shell_config();

[[noreturn]] void run();
int run_with(RunOptions options);

}  // namespace velmo_desktop
