// The headless host end to end: a real velmo-host process on the stand-in
// world (the default one, or a scenario with the microphone driver) with
// HOME in a temporary folder, driven over HTTP.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "velmo_desktop/settings.hpp"

// One host process serves a whole suite: SetUpTestSuite starts it, start_host takes port and token
// from its first line, and the tests reach it through http, raw and ipc until TearDownTestSuite
// ends it. What one test changes is therefore still there for the next, so tests that switch the
// filter or the microphone on also switch it off. Commands may answer before their effect is
// visible, and such effects are awaited by polling the state.
extern char** environ;

namespace {
namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

struct Reply {
    int status = 0;
    std::string body;
};

class HostTest : public testing::Test {
protected:
    static void SetUpTestSuite() { start_host({}); }

    // scenario: the stand-in world's file, written into HOME; empty: the
    // default world.
    static void start_host(const std::string& scenario) {
        // Both suites run in one test process and so get the same folder name; clearing it first
        // keeps settings of an earlier host from leaking into the next.
        home_ = fs::temp_directory_path() / ("velmo-host-" + std::to_string(getpid()));
        fs::remove_all(home_);
        fs::create_directories(home_ / "page");
        std::ofstream(home_ / "page" / "index.html") << "<!doctype html><title>velmo</title>";
        // This file sits right beside the page folder, one ".." away from it, as the target for
        // PageFilesAndNothingElse.
        std::ofstream(home_ / "secret.txt") << "not for the page";

        // OpenPageReachesTheSystemOpen reads the opened address back from this log file.
        std::vector<std::string> env{"HOME=" + home_.string(),
                                     "VELMO_OPEN_LOG=" + (home_ / "opened.txt").string()};
        if (!scenario.empty()) {
            std::ofstream(home_ / "world.json") << scenario;
            env.push_back("VELMO_SIM_SCENARIO=" + (home_ / "world.json").string());
        }
        // Inherited VELMO_ variables and HOME are dropped, so the developer's own setup cannot
        // change the world or the settings under test; the rest, such as PATH, passes through.
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string kv = *e;
            if (kv.rfind("VELMO_", 0) == 0 || kv.rfind("HOME=", 0) == 0) continue;
            env.push_back(kv);
        }
        std::vector<char*> envp;
        for (auto& kv : env) envp.push_back(kv.data());
        envp.push_back(nullptr);
        // argv needs writable char pointers, so each argument lives in a string of its own until
        // the spawn.
        std::string exe = VELMO_HOST;
        std::string flag = "--assets";
        std::string page = (home_ / "page").string();
        char* argv[] = {exe.data(), flag.data(), page.data(), nullptr};
        int out[2];
        // An ASSERT here leaves only start_host, and it needs a function returning void, which is
        // why results go into the static fields.
        ASSERT_EQ(pipe(out), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        ASSERT_EQ(posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        // While this process held the write end, the read loop below could never see end of file
        // from a host that died early.
        close(out[1]);
        std::string line;
        char c = 0;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        // "velmo-host: http://127.0.0.1:PORT/#token=TOKEN"
        const std::string prefix = "velmo-host: http://127.0.0.1:";
        ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
        const auto slash = line.find("/#token=", prefix.size());
        ASSERT_NE(slash, std::string::npos) << line;
        // The prefix is 29 characters long, so with ":8080/#token=" the slash is at 33 and the
        // four characters between give 8080; the 8 below skips "/#token=".
        port_ = std::stoi(line.substr(prefix.size(), slash - prefix.size()));
        token_ = line.substr(slash + 8);
        // The token must be exactly 64 lowercase hex digits; the token test below builds its wrong
        // token of the right length on this.
        ASSERT_EQ(token_.size(), 64u);
        ASSERT_EQ(token_.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    static void TearDownTestSuite() {
        // The guard matters because kill with pid 0 would signal the whole process group, the test
        // included.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
            // The host has to catch SIGTERM and exit with 0; being ended by the signal itself
            // would fail WIFEXITED.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            pid_ = 0;
        }
        // The folder goes only after waitpid, when the host can no longer write into it.
        fs::remove_all(home_);
    }

    // One request on a fresh connection.
    static Reply http(const std::string& method, const std::string& target,
                      const std::string& body = {}, const std::string& extra_headers = {},
                      bool with_token = true) {
        std::string req = method + " " + target + " HTTP/1.1\r\n";
        // Host is left out only when the extra headers bring their own; every other default is
        // still sent, so an extra Content-Length or token makes that header appear twice.
        if (extra_headers.find("Host:") == std::string::npos) {
            req += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
        }
        if (with_token) req += "X-Velmo-Token: " + token_ + "\r\n";
        // Each extra header must end with its own "\r\n", since nothing is added between it and
        // the next one.
        req += extra_headers;
        req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
        return raw(req);
    }
    // Sends the bytes untouched, which lets tests send broken requests, and reads until the host
    // closes the connection. A refused connection or a reply too short for a status line gives
    // status 0.
    static Reply raw(const std::string& req) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(fd);
            return {};
        }
        (void)send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        std::string data;
        char buf[4096];
        for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) {
            data.append(buf, static_cast<std::size_t>(n));
        }
        close(fd);
        Reply r;
        if (data.size() > 12) r.status = std::stoi(data.substr(9, 3));
        const auto end = data.find("\r\n\r\n");
        if (end != std::string::npos) r.body = data.substr(end + 4);
        return r;
    }
    static Reply ipc(const std::string& name, const std::string& args = "{}") {
        return http("POST", "/ipc/" + name, args);
    }
    // A status other than 200 is only recorded, but a body that is not JSON then makes parse throw
    // and ends the test. ordered_json keeps the keys in the order the host sent them.
    static ordered_json state() {
        const Reply r = ipc("state");
        EXPECT_EQ(r.status, 200) << r.body;
        return ordered_json::parse(r.body);
    }
    // Polls "state" until the microphone record satisfies done, up to 20 s.
    template <class Pred>
    static ordered_json mic_until(Pred done) {
        ordered_json s;
        const auto end = std::chrono::steady_clock::now() + 20s;
        // The state is read at least once, and after a timeout the last record is returned, so the
        // caller's own assertion fails and can show it.
        do {
            s = state()["mic"];
            if (done(s)) break;
            std::this_thread::sleep_for(20ms);
        } while (std::chrono::steady_clock::now() < end);
        return s;
    }
    static fs::path settings_file() {
        return home_ / "Library" / "Application Support" / "com.durnix.velmo" / "settings.json";
    }

    // Static, because the suite-level set-up and tear-down have no fixture object; the derived
    // suite uses the same fields, which works as suites run one after another.
    static inline fs::path home_;
    static inline pid_t pid_ = 0;
    static inline int port_ = 0;
    static inline std::string token_;
};

TEST_F(HostTest, EveryCommandNeedsTheToken) {
    EXPECT_EQ(http("POST", "/ipc/state", "{}", {}, false).status, 401);
    // First a token of the right length with wrong digits, then the real one without its first
    // character, so neither length nor a matching tail is enough.
    EXPECT_EQ(
        http("POST", "/ipc/state", "{}", "X-Velmo-Token: " + std::string(64, '0') + "\r\n", false)
            .status,
        401);
    EXPECT_EQ(http("POST", "/ipc/state", "{}", "X-Velmo-Token: " + token_.substr(1) + "\r\n", false)
                  .status,
              401);
    // A page of another site that points its own name at this port.
    EXPECT_EQ(http("POST", "/ipc/state", "{}", "Host: attacker.example:80\r\n").status, 403);
    // The token is valid here, so 405 comes from the method alone.
    EXPECT_EQ(http("GET", "/ipc/state").status, 405);
}

TEST_F(HostTest, StateKeysInOrder) {
    const auto s = state();
    std::vector<std::string> keys;
    // items() follows insertion order only for ordered_json; the plain json type would sort the
    // keys and hide a change in order.
    for (const auto& [k, v] : s.items()) keys.push_back(k);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"wanted", "running", "error", "permission", "device",
                                        "backend", "sample_rate", "latency_ms", "device_latency_ms",
                                        "strength", "original", "meters", "model", "platform",
                                        "version", "check_updates", "update", "mic"}));
    // Adding or removing a field of the microphone record means changing this count.
    EXPECT_EQ(s["mic"].size(), 39u);
    EXPECT_EQ(s["meters"].size(), 5u);
}

TEST_F(HostTest, StrengthAboveOneIsStoredAsOne) {
    const Reply r = ipc("set_strength", R"({"value":1.7})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "null");
    EXPECT_EQ(state()["strength"].get<float>(), 1.0f);
    const auto saved = velmo_desktop::parse_settings(slurp(settings_file()));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->strength, 1.0f);
    // parse_settings gives a float whatever the spelling, so the raw text is searched to pin the
    // written form "1.0" and that another key follows.
    EXPECT_NE(slurp(settings_file()).find("\"strength\": 1.0,"), std::string::npos);
}

TEST_F(HostTest, CaseMattersInCommandNames) {
    const Reply r = ipc("State");
    EXPECT_EQ(r.status, 404);
    EXPECT_NE(r.body.find("not found"), std::string::npos);
}

TEST_F(HostTest, WrongArgumentChangesNothing) {
    // Setting a valid strength first ensures a saved file exists, so the comparison below is not
    // between two empty strings.
    ASSERT_EQ(ipc("set_strength", R"({"value":0.5})").status, 200);
    const std::string file_before = slurp(settings_file());
    auto before = state();
    const Reply r = ipc("set_filter", R"({"on":"x"})");
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("on"), std::string::npos);
    auto after = state();
    EXPECT_EQ(slurp(settings_file()), file_before);
    for (const char* k : {"wanted", "running", "strength", "original"}) {
        EXPECT_EQ(after[k], before[k]) << k;
    }
}

TEST_F(HostTest, FilterOnRunsOnTheStandInAndStateShowsTheSession) {
    ASSERT_EQ(ipc("set_filter", R"({"on":true})").status, 200);
    ordered_json s;
    const auto end = std::chrono::steady_clock::now() + 20s;
    do {
        s = state();
        if (s["running"].get<bool>()) break;
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < end);
    // Stops here on failure, since get<std::string> on a null device would throw below.
    ASSERT_TRUE(s["running"].get<bool>()) << s.dump();
    EXPECT_TRUE(s["wanted"].get<bool>());
    EXPECT_TRUE(s["error"].is_null());
    ASSERT_TRUE(s["device"].is_string());
    EXPECT_FALSE(s["device"].get<std::string>().empty());
    EXPECT_TRUE(s["latency_ms"].is_number());
    EXPECT_TRUE(s["device_latency_ms"].is_number());
    EXPECT_EQ(s["sample_rate"], 48000);
    ASSERT_EQ(ipc("set_filter", R"({"on":false})").status, 200);
    // "wanted" is the service's own record: its supervisor clears it when it
    // takes the Stop, a moment after the command has answered.
    const auto stop_end = std::chrono::steady_clock::now() + 20s;
    do {
        s = state();
        if (!s["wanted"].get<bool>()) break;
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < stop_end);
    EXPECT_FALSE(s["wanted"].get<bool>());
}

TEST_F(HostTest, MicWithoutTheDriverSaysItIsMissing) {
    ASSERT_EQ(ipc("set_mic", R"({"on":true})").status, 200);
    // The default world has no driver, so the request stays wanted while running is false and the
    // reason is in error.
    ordered_json m = mic_until([](const ordered_json& r) { return r["error"].is_string(); });
    EXPECT_TRUE(m["wanted"].get<bool>());
    EXPECT_FALSE(m["running"].get<bool>());
    EXPECT_EQ(m["error"], "the velmo Microphone driver is not installed");
    ASSERT_EQ(ipc("set_mic", R"({"on":false})").status, 200);
    // Switching off clears the request and the error together; the wait is on "wanted" because the
    // command may answer first.
    m = mic_until([](const ordered_json& r) { return !r["wanted"].get<bool>(); });
    EXPECT_FALSE(m["wanted"].get<bool>());
    EXPECT_TRUE(m["error"].is_null());
}

// A world with the driver's two devices and a microphone hearing a tone.
class HostWithDriverTest : public HostTest {
protected:
    // Hides the base set-up, so this suite gets a host of its own with the scenario below, while
    // tear-down is inherited from HostTest.
    static void SetUpTestSuite() {
        start_host(R"({
  "clock": "realtime",
  "devices": [
    {"uid": "BuiltInSpeakerDevice", "name": "Built-in Speakers", "output_channels": 2},
    {"uid": "BuiltInMicrophoneDevice", "name": "Built-in Microphone", "input_channels": 1,
     "output_channels": 0, "input": {"kind": "sine", "frequency_hz": 300, "amplitude": 0.1}}
  ],
  "default_output": "BuiltInSpeakerDevice",
  "default_input": "BuiltInMicrophoneDevice",
  "driver": {"installed": true, "loaded": true, "version": "1.0.0"},
  "permissions": {"kTCCServiceMicrophone": "granted"}
})");
    }
};

TEST_F(HostWithDriverTest, MicRunsOnTheDriverThenStops) {
    ASSERT_EQ(ipc("set_mic", R"({"on":true})").status, 200);
    // Waiting for an error as well ends the poll at once when the start fails, instead of after 20
    // seconds, and the assertion prints the record.
    ordered_json m = mic_until(
        [](const ordered_json& r) { return r["running"].get<bool>() || r["error"].is_string(); });
    ASSERT_TRUE(m["running"].get<bool>()) << m.dump();
    EXPECT_TRUE(m["error"].is_null());
    EXPECT_EQ(m["device"], "Built-in Microphone");
    ASSERT_TRUE(m["latency_ms"].is_number()) << m.dump();
    EXPECT_GT(m["latency_ms"].get<double>(), 0.0);
    // The choice is saved while the microphone is still on, so it must reach the file at start and
    // not only at exit.
    EXPECT_EQ(ordered_json::parse(slurp(settings_file()))["mic_was_on"], true);

    ASSERT_EQ(ipc("set_mic", R"({"on":false})").status, 200);
    m = mic_until([](const ordered_json& r) { return !r["running"].get<bool>(); });
    EXPECT_FALSE(m["running"].get<bool>());
    EXPECT_FALSE(m["wanted"].get<bool>());
    EXPECT_TRUE(m["device"].is_null());
}

// Gtest groups tests by suite name, so this one runs against the HostTest host in the default
// world, although it stands after the driver test.
TEST_F(HostTest, OpenPageReachesTheSystemOpen) {
    const Reply r = ipc("open_page", R"({"page":"download"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "null");
    std::string line;
    // Up to 500 tries 10 ms apart, as the log may appear after the reply; while the file is
    // missing, the read leaves line empty.
    for (int i = 0; i < 500 && line.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream(home_ / "opened.txt") >> line;
    }
    EXPECT_EQ(line, "https://velmo.invalid/download");
}

TEST_F(HostTest, PageFilesAndNothingElse) {
    // The page itself is served without the token, unlike the commands.
    Reply r = http("GET", "/", {}, {}, false);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("<title>velmo</title>"), std::string::npos);
    // The client sends these targets as written, with no tidying of dots or %2e, so the host has
    // to deal with them; each gets the same 404 as a file that does not exist.
    for (const char* target : {"/../secret.txt", "/%2e%2e/secret.txt", "/missing.js",
                               "//etc/passwd", "/page/../../secret.txt"}) {
        EXPECT_EQ(http("GET", target, {}, {}, false).status, 404) << target;
    }
}

TEST_F(HostTest, OversizedOrMalformedRequestsAreRefused) {
    // http adds its own Content-Length of 0 after this one, so the two disagree.
    EXPECT_EQ(http("POST", "/ipc/state", {}, "Content-Length: 70000\r\n").status, 400)
        << "two lengths";
    // Neither token nor body is sent, so 413 has to be decided from the declared length alone,
    // before any 401.
    EXPECT_EQ(raw("POST /ipc/state HTTP/1.1\r\nContent-Length: 70000\r\n\r\n").status, 413);
    EXPECT_EQ(raw(std::string(20 * 1024, 'G')).status, 431);
    EXPECT_EQ(raw("BREW\r\n\r\n").status, 400);
    EXPECT_EQ(http("POST", "/ipc/state", "{}", "Transfer-Encoding: chunked\r\n").status, 501);
    // The valid token comes first and a second one follows; the repeated header is refused even
    // so.
    EXPECT_EQ(http("POST", "/ipc/state", "{}", "X-Velmo-Token: again\r\n").status, 400);
}

}  // namespace
