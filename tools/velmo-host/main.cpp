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
// with settings under $HOME, as the application would.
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
#include "velmo_desktop/models.hpp"
#include "velmo_desktop/page_assets.hpp"
#include "velmo_desktop/updates.hpp"
#include "velmo_system/tcc.hpp"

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

// The parts of the application's start-up that this build has: settings,
// the filter service, the microphone service, App, and resuming the
// filter.
std::shared_ptr<velmo_desktop::App> start_app() {
    using namespace velmo_desktop;
    const auto paths = settings_paths(home_folder());
    Settings settings = read_settings(paths ? std::optional(paths->settings) : std::nullopt);
    ModelFile model = load_model(std::nullopt);
    ModelFile mic_model = load_mic_model(std::nullopt);
    auto service = std::make_shared<velmo_system::Service>(std::move(model.data));
    service->shared()->strength.store(std::clamp(settings.strength, 0.0f, 1.0f));
    const auto hq = find_mic_hq(std::nullopt);
    const bool migrated = migrate_settings(settings, hq.has_value());
    const bool high = settings.mic_quality ? *settings.mic_quality == kQualityHigh : hq.has_value();

    AppParts parts;
    parts.model_label = model.label;
    parts.mic_model_label = mic_model.label;
    parts.paths = paths;
    parts.hq_path = hq;
    parts.service = std::move(service);
    parts.mic = mic::make_mic_service(
        {settings.mic_input, std::move(mic_model.data), hq, high, settings.mic_strength});
    parts.settings = settings;
    parts.ports.updates = make_updates();
    auto app = App::create(std::move(parts));
    if (migrated) (void)app->save();
    if (settings.was_on &&
        velmo_system::macos::tcc_permission(velmo_system::macos::kAudioCaptureService) !=
            velmo_system::Permission::Denied) {
        app->set_filter(true);
    }
    if (settings.check_updates) app->ports().updates->check(app);
    return app;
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
    auto app = start_app();
    const std::string token = random_token();
    Host host(app, assets, token, server.port());
    std::printf("velmo-host: http://127.0.0.1:%u/#token=%s\n", server.port(), token.c_str());
    std::fflush(stdout);
    server.serve([&](const Request& r) { return host.handle(r); }, g_stop);

    // The application's quit: stop both features, give them a moment.
    app->service().commands().send(velmo_system::Cmd::Stop);
    (void)app->mic().send(velmo_desktop::mic::Cmd::stop());
    (void)app->service().wait_until(false, std::chrono::seconds(3));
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
