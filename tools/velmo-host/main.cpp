// velmo-host: the application core without a window, serving the page's
// command bridge over HTTP on 127.0.0.1 for browser and end-to-end tests.
//
//   velmo-host [--assets DIR]
//
// Prints one line, "velmo-host: http://127.0.0.1:PORT/#token=TOKEN", then
// serves until SIGINT or SIGTERM:
//   POST /ipc/<command>   JSON arguments in the body; the header
//                         X-Velmo-Token must carry the token. 200 with the
//                         JSON result; 404 unknown command, 400 bad
//                         arguments, 501 not available in this build, each
//                         with {"error": text}; 401 without the right token.
//   GET /<file>           the page's files from DIR ("/" is index.html), or
//                         without --assets the page compiled into the program.
// The page reads the token from its address's fragment, which browsers never
// send to a server. Requests from anywhere but the loopback are dropped, and
// a Host header other than this address is refused.
//
// Runs on the stand-in hardware (VELMO_SIM_SCENARIO or the default world)
// with settings under $HOME, through the application's own start-up and
// quit (one instance per settings folder).
//
// Updates: the release settings (no server in development builds), unless
// VELMO_TEST_UPDATE_ENDPOINT names a feed (plain http to 127.0.0.1 is
// accepted here, a test program) with VELMO_TEST_UPDATE_KEY, the base64 of
// a minisign public-key file, and optionally
// VELMO_TEST_UPDATE_LOW_SPEED_SECONDS. After an installed update the host
// stops as at SIGTERM and starts the new program in its place, with the
// same arguments.
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

#include "hal/sim.hpp"
#include "http_server.hpp"
#include "velmo_desktop/app.hpp"
#include "velmo_desktop/commands.hpp"
#include "velmo_desktop/config.hpp"
#include "velmo_desktop/handover.hpp"
#include "velmo_desktop/page_assets.hpp"
#include "velmo_desktop/startup.hpp"
#include "velmo_desktop/updates.hpp"

namespace {
namespace fs = std::filesystem;
using velmo_desktop::CommandReply;
using velmo_host::Request;
using velmo_host::Response;

std::atomic<bool> g_stop{false};
std::mutex g_relaunch_mutex;
std::optional<fs::path> g_relaunch;

void on_signal(int) {
    g_stop.store(true);
}

std::string random_token() {
    unsigned char bytes[32];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n <= 0) {
            std::fputs("velmo-host: no random numbers\n", stderr);
            std::exit(1);
        }
        got += static_cast<std::size_t>(n);
    }
    static const char* hex = "0123456789abcdef";
    std::string t;
    for (unsigned char b : bytes) {
        t += hex[b >> 4];
        t += hex[b & 15];
    }
    return t;
}

// Compares without leaking where the first difference is.
bool same_secret(const std::string& given, const std::string& secret) {
    unsigned char diff = given.size() == secret.size() ? 0 : 1;
    for (std::size_t i = 0; i < secret.size(); ++i) {
        diff |= static_cast<unsigned char>(secret[i] ^ (i < given.size() ? given[i] : 0));
    }
    return diff == 0;
}

Response json_error(int status, const std::string& text) {
    Response r;
    r.status = status;
    std::string escaped;
    for (char c : text) {
        if (c == '"' || c == '\\') escaped += '\\';
        if (static_cast<unsigned char>(c) < 0x20) continue;
        escaped += c;
    }
    r.body = "{\"error\":\"" + escaped + "\"}";
    return r;
}

const char* content_type(const fs::path& p) {
    const std::string ext = p.extension().string();
    if (ext == ".html") return "text/html; charset=utf-8";
    if (ext == ".js") return "text/javascript; charset=utf-8";
    if (ext == ".css") return "text/css; charset=utf-8";
    if (ext == ".json") return "application/json";
    if (ext == ".woff2") return "font/woff2";
    if (ext == ".woff") return "font/woff";
    if (ext == ".svg") return "image/svg+xml";
    if (ext == ".png") return "image/png";
    if (ext == ".txt") return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

class Host {
public:
    Host(std::shared_ptr<velmo_desktop::App> app, std::optional<fs::path> assets, std::string token,
         std::uint16_t port)
        : app_(std::move(app)),
          assets_(std::move(assets)),
          token_(std::move(token)),
          hosts_{"127.0.0.1:" + std::to_string(port), "localhost:" + std::to_string(port)} {}

    Response handle(const Request& req) {
        // Another site's page may resolve its own name to 127.0.0.1: only
        // this address is served.
        if (std::find(hosts_.begin(), hosts_.end(), req.header("host")) == hosts_.end()) {
            return json_error(403, "wrong host");
        }
        if (req.target.rfind("/ipc/", 0) == 0) return command(req);
        if (req.method == "GET" || req.method == "HEAD") return asset(req);
        return json_error(405, "method not allowed");
    }

private:
    Response command(const Request& req) {
        if (!same_secret(req.header("x-velmo-token"), token_)) {
            return json_error(401, "missing or wrong token");
        }
        if (req.method != "POST") return json_error(405, "commands are POST requests");
        const std::string name = req.target.substr(5);
        CommandReply r;
        {
            // Commands run one at a time, as on the application's main
            // thread.
            std::lock_guard lock(commands_);
            r = velmo_desktop::handle_command({app_}, name, req.body);
        }
        using O = CommandReply::Outcome;
        switch (r.outcome) {
            case O::Ok: {
                Response ok;
                ok.body = r.json;
                return ok;
            }
            case O::NotFound:
                return json_error(404, r.error);
            case O::BadArgument:
                return json_error(400, r.error);
            case O::MissingState:
                return json_error(503, r.error);
            case O::Failed:
                return json_error(501, r.error);
        }
        return json_error(500, "unexpected outcome");
    }

    Response asset(const Request& req) {
        std::string path = req.target.substr(0, req.target.find_first_of("?#"));
        if (path == "/") path = "/index.html";
        // Plain names only: no escapes, no climbing out of the folder.
        const bool plain = std::all_of(path.begin(), path.end(), [](unsigned char c) {
            return std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_';
        });
        if (!plain || path.find("..") != std::string::npos ||
            path.find("//") != std::string::npos) {
            return json_error(404, "not found");
        }
        if (!assets_) return compiled_in(path);
        std::error_code ec;
        const fs::path file = fs::weakly_canonical(*assets_ / path.substr(1), ec);
        const std::string root = assets_->string() + "/";
        if (ec || file.string().rfind(root, 0) != 0 || !fs::is_regular_file(file, ec)) {
            return json_error(404, "not found");
        }
        std::ifstream f(file, std::ios::binary);
        std::ostringstream body;
        body << f.rdbuf();
        return page_file(content_type(file), body.str());
    }

    // The page as the program carries it.
    static Response compiled_in(const std::string& path) {
        auto file = velmo_desktop::page::find(path);
        if (!file) return json_error(404, "not found");
        return page_file(file->content_type, std::move(file->bytes));
    }

    static Response page_file(std::string type, std::string bytes) {
        Response r;
        r.content_type = std::move(type);
        r.body = std::move(bytes);
        r.headers["Content-Security-Policy"] =
            std::string(velmo_desktop::config::kCspPrefix) + "'self'";
        return r;
    }

    std::shared_ptr<velmo_desktop::App> app_;
    std::optional<fs::path> assets_;
    std::string token_;
    std::vector<std::string> hosts_;
    std::mutex commands_;
};

std::shared_ptr<velmo_desktop::UpdatePort> make_updates() {
    using namespace velmo_desktop;
    updates::UpdatesEnv env;
    env.settings = updates::release_settings();
    const char* endpoint = std::getenv("VELMO_TEST_UPDATE_ENDPOINT");
    if (endpoint != nullptr && *endpoint != '\0') {
        env.settings.endpoint = endpoint;
        const char* key = std::getenv("VELMO_TEST_UPDATE_KEY");
        env.settings.public_key = key != nullptr ? key : "";
        env.settings.loopback_http = true;
        if (const char* s = std::getenv("VELMO_TEST_UPDATE_LOW_SPEED_SECONDS")) {
            env.settings.low_speed_window = std::chrono::seconds(std::atoi(s));
        }
    }
    env.relaunch = [](const fs::path& executable) {
        std::lock_guard lock(g_relaunch_mutex);
        g_relaunch = executable;
        g_stop.store(true);
    };
    return updates::Updates::create(std::move(env));
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<fs::path> assets;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--assets" && i + 1 < argc) {
            std::error_code ec;
            assets = fs::canonical(argv[++i], ec);
            if (ec || !fs::is_directory(*assets)) {
                std::fprintf(stderr, "velmo-host: %s is not a folder\n", argv[i]);
                return 2;
            }
        } else {
            std::fputs("usage: velmo-host [--assets DIR]\n", stderr);
            return 2;
        }
    }
    hal::sim::Config world;
    world.mode = hal::sim::ClockMode::Realtime;
    if (auto loaded = hal::sim::World::get().load_from_environment(world); !loaded) {
        std::fprintf(stderr, "velmo-host: %s\n", loaded.error().c_str());
        return 1;
    }
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGPIPE, SIG_IGN);

    velmo_host::Server server;
    if (!server.listen()) {
        std::perror("velmo-host: listen");
        return 1;
    }
    // The application's own start-up, without the window and the tray.
    auto env = velmo_desktop::StartupEnv::from_system();
    // A build-tree tool: the build's own resource folder (driver archive,
    // models) stands in for the application bundle's.
    env.resource_dir = [] { return std::optional<fs::path>(VELMO_HOST_RESOURCES); };
    // The host has no guard mode of its own: the application's program
    // watches over the default input for it.
    velmo_desktop::HandoverOptions handover;
    handover.guard_program = fs::path(VELMO_HOST_GUARD);
    env.ports.handover = std::make_shared<velmo_desktop::Handover>(std::move(handover));
    env.ports.updates = make_updates();
    auto started = velmo_desktop::start_app(env);
    if (!started) {
        std::fprintf(stderr, "velmo-host: %s\n", started.error().c_str());
        return 1;
    }
    const std::shared_ptr<velmo_desktop::App> app = started->app;
    velmo_desktop::resume(app, env);
    const std::string token = random_token();
    Host host(app, assets, token, server.port());
    std::printf("velmo-host: http://127.0.0.1:%u/#token=%s\n", server.port(), token.c_str());
    std::fflush(stdout);
    server.serve([&](const Request& r) { return host.handle(r); }, g_stop);

    velmo_desktop::quit_cleanup(*app);
    const bool workers_done = app->wait_workers(std::chrono::seconds(3));
    std::optional<fs::path> relaunch;
    {
        std::lock_guard lock(g_relaunch_mutex);
        relaunch = g_relaunch;
    }
    if (relaunch) {
        std::vector<std::string> args(argv, argv + argc);
        args[0] = relaunch->string();
        std::fflush(stdout);
        std::fprintf(stderr, "velmo-host: %s\n", updater::relaunch(*relaunch, args).c_str());
        std::_Exit(1);
    }
    if (!workers_done) {
        // A worker still waits for a permission prompt; as the application
        // does at quit, leave without tearing down what it uses.
        std::fflush(stdout);
        std::_Exit(0);
    }
    return 0;
}
