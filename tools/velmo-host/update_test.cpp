// Self-update through the headless host: a copy of velmo-host inside
// $T/velmo.app checks a local feed, installs the signed update it offers
// and is replaced by the new program, all driven by the page's commands.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include "local_http_server.hpp"

// The single test runs in a fixed order: it makes keys, a signed archive and a feed, spawns the
// copied host with an environment of its own, and reads port and token from the first line the
// host prints. From then on it sends commands through ipc and follows their effect by polling the
// update record in the host's state. The final proof lies on disk, where the relaunched script
// leaves a file that is read once the process has ended.
extern char** environ;

namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string, so a missing file shows up as a failed
// comparison in the caller.
std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// The temporary stream closes at the end of its statement, so the text is on its way to no buffer
// of ours when the shell commands read the file.
void spit(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Returns the wait status from std::system, which is 0 only when the shell ran the command and it
// exited with 0.
int sh(const std::string& command) {
    return std::system(command.c_str());
}

// Quotes a path for sh, so spaces survive; the path itself must hold no single quote.
std::string q(const fs::path& p) {
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about "'" + string.
    std::string s = p.string();
    s.insert(s.begin(), '\'');
    s.push_back('\'');
    return s;
}

struct Reply {
    int status = 0;
    std::string body;
};

// One POST to the host's bridge; status 0 when nobody answers.
Reply ipc(std::uint16_t port, const std::string& token, const std::string& command,
          const std::string& args = "{}") {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return {};
    }
    // "Connection: close" asks the host to end the stream after its reply, and that end is what
    // stops the recv loop below.
    const std::string req = "POST /ipc/" + command + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                            std::to_string(port) + "\r\nX-Velmo-Token: " + token +
                            "\r\nContent-Length: " + std::to_string(args.size()) +
                            "\r\nConnection: close\r\n\r\n" + args;
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string raw;
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    Reply r;
    if (raw.size() < 12) return r;
    // "HTTP/1.1 " takes nine characters, so in "HTTP/1.1 200 OK" the three from index 9 give 200;
    // anything under 12 characters has already returned with status 0.
    r.status = std::atoi(raw.substr(9, 3).c_str());
    const auto body = raw.find("\r\n\r\n");
    if (body != std::string::npos) r.body = raw.substr(body + 4);
    return r;
}

TEST(HostUpdate, CheckInstallAndRelaunchThroughThePageCommands) {
    const fs::path t = fs::temp_directory_path() / ("velmo-host-update-" + std::to_string(getpid()));
    fs::remove_all(t);
    const fs::path program = t / "velmo.app/Contents/MacOS/velmo-host";
    fs::create_directories(program.parent_path());
    // The update replaces the program it runs from, so a copy is used and the built VELMO_HOST
    // stays as it is.
    fs::copy_file(VELMO_HOST, program);

    // Keys, the new bundle and its signature, made here.
    ASSERT_EQ(sh("minisign -G -W -p " + q(t / "k.pub") + " -s " + q(t / "k.key") + " >/dev/null"),
              0);
    // The new program is a script in velmo.app/Contents/MacOS; three steps up from there is the
    // test folder, where it writes "relaunched" with the arguments it was given.
    spit(t / "new/velmo.app/Contents/MacOS/velmo-host",
         "#!/bin/sh\necho \"relaunched $*\" > \"$(dirname \"$0\")/../../../relaunched\"\n");
    fs::permissions(t / "new/velmo.app/Contents/MacOS/velmo-host", fs::perms::owner_all);
    // Random bytes hardly compress, so the archive stays near 256 KiB and has a real halfway
    // point; the fixed seed makes the same payload on each run.
    std::mt19937 rng(3);
    std::string payload(256 * 1024, '\0');
    for (char& c : payload) c = static_cast<char>(rng());
    spit(t / "new/velmo.app/Contents/Resources/payload.bin", payload);
    ASSERT_EQ(sh("tar -C " + q(t / "new") + " -czf " + q(t / "u.tar.gz") + " velmo.app"), 0);
    ASSERT_EQ(sh("minisign -S -s " + q(t / "k.key") + " -m " + q(t / "u.tar.gz") + " -x " +
                 q(t / "u.sig") + " -t 'version:0.12.0' >/dev/null"),
              0);
    ASSERT_EQ(sh("base64 -w0 " + q(t / "u.sig") + " > " + q(t / "u.sig.b64") + " && base64 -w0 " +
                 q(t / "k.pub") + " > " + q(t / "k.pub.b64")),
              0);

    test_http::LocalServer server;
    const std::string archive = slurp(t / "u.tar.gz");
    // The pause at half the archive gives the polling below time to see a partial download, and
    // 600 ms stays under the 2 passed as the low-speed seconds.
    server.set("/files/u.tar.gz", test_http::Route::ok(archive).stalled(archive.size() / 2, 600ms));
    json feed;
    feed["version"] = "0.12.0";
    feed["platforms"]["linux-x86_64"] = {{"url", server.url("/files/u.tar.gz")},
                                         {"signature", slurp(t / "u.sig.b64")}};
    // This is the endpoint template below with linux and x86_64 filled in; the feed's platform key
    // joins the same two words with a dash.
    server.set("/velmo/releases/linux/x86_64/latest.json", test_http::Route::ok(feed.dump()));

    // Update checks off at start, so the view is idle until the switch.
    spit(t / "home/Library/Application Support/com.durnix.velmo/settings.json",
         R"({"check_updates":false})");
    std::vector<std::string> env{
        "HOME=" + (t / "home").string(),
        "VELMO_TEST_UPDATE_ENDPOINT=" +
            server.url("/velmo/releases/{{target}}/{{arch}}/latest.json"),
        "VELMO_TEST_UPDATE_KEY=" + slurp(t / "k.pub.b64"),
        "VELMO_TEST_UPDATE_LOW_SPEED_SECONDS=2",
    };
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string kv = *e;
        if (kv.rfind("VELMO_", 0) != 0 && kv.rfind("HOME=", 0) != 0) env.push_back(kv);
    }
    std::vector<char*> envp;
    // envp points into the strings of env, so env must not grow or change from here until the
    // spawn.
    for (auto& kv : env) envp.push_back(kv.data());
    envp.push_back(nullptr);
    std::string exe = program.string();
    char* argv[] = {exe.data(), nullptr};
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    // With our copy of the write end closed, the read loop sees end of file if the host dies
    // before printing a newline.
    close(out[1]);
    std::string line;
    char c = 0;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    const auto port_at = line.find("127.0.0.1:");
    const auto token_at = line.find("#token=");
    ASSERT_NE(port_at, std::string::npos) << line;
    ASSERT_NE(token_at, std::string::npos) << line;
    const auto port = static_cast<std::uint16_t>(std::atoi(line.c_str() + port_at + 10));
    const std::string token = line.substr(token_at + 7);

    // A reply other than 200 gives a null json, whose ["status"] is null too, so the polling loops
    // go on instead of throwing.
    auto update = [&] {
        const Reply r = ipc(port, token, "state");
        return r.status == 200 ? json::parse(r.body)["update"] : json();
    };
    EXPECT_EQ(update()["status"], "idle");
    ASSERT_EQ(ipc(port, token, "set_check_updates", R"({"on":true})").body, "null");
    json u;
    // The assignment in the condition keeps the last record seen, which the assertion after the
    // loop prints on failure.
    for (int i = 0; i < 500 && (u = update())["status"] != "available"; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(u["status"], "available") << u.dump();
    EXPECT_EQ(u["version"], "0.12.0");
    EXPECT_EQ(u["in_place"], true);
    EXPECT_TRUE(u["error"].is_null());

    ASSERT_EQ(ipc(port, token, "install_update").body, "null");
    // Seen while the server holds back the second half.
    bool saw_progress = false;
    for (int i = 0; i < 500 && !saw_progress; ++i) {
        u = update();
        // is_number comes first because get<double> throws on null; the bounds leave room around
        // the halfway stall.
        saw_progress = u["status"] == "downloading" && u["progress"].is_number() &&
                       u["progress"].get<double>() > 0.3 && u["progress"].get<double>() < 1.0;
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(saw_progress) << u.dump();

    // The host stops, the new program starts in its place (same process).
    int status = 0;
    // The pid stays the same across the relaunch, so this waits for the script to end and its file
    // is complete when read below.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The space before the newline is what echo leaves when "$*" is empty: the new program got no
    // arguments.
    EXPECT_EQ(slurp(t / "relaunched"), "relaunched \n");
    EXPECT_EQ(slurp(t / "velmo.app/Contents/Resources/payload.bin").size(), payload.size());
    EXPECT_EQ(server.requests("/files/u.tar.gz"), 1);
    fs::remove_all(t);
}

}  // namespace
