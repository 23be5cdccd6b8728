// The update component's rules that need no server: version order, which
// addresses and keys it accepts. Downloads, signatures and installs are
// exercised end to end in desktop/tests/updates_test.cpp.
#include "updater/updater.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using updater::Version;

// Returns 99 for a text that does not parse. That lies outside -1 to 1, so the caller's comparison
// fails too, whichever way round the pair is given.
int order(const char* a, const char* b) {
    const auto va = Version::parse(a);
    const auto vb = Version::parse(b);
    EXPECT_TRUE(va && vb) << a << " " << b;
    return va && vb ? updater::compare(*va, *vb) : 99;
}

TEST(UpdaterVersion, SemanticOrder) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    // Numeric parts compare as numbers, so rc.2 comes before rc.10, and a numeric identifier comes
    // before a word. A pre-release precedes its release, a longer list of identifiers follows its
    // own prefix, and build text does not count.
    const Case cases[] = {
        {"0.11.3", "0.11.3", 0},          {"0.11.4", "0.11.3", 1},
        {"0.12.0", "0.11.9", 1},          {"1.0.0", "0.99.99", 1},
        {"0.11.10", "0.11.9", 1},         {"0.11.3-rc.1", "0.11.3", -1},
        {"0.11.3-rc.2", "0.11.3-rc.10", -1}, {"0.11.3-alpha", "0.11.3-alpha.1", -1},
        {"0.11.3-1", "0.11.3-alpha", -1}, {"0.11.3+build.7", "0.11.3", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(order(c.a, c.b), c.expected) << c.a << " vs " << c.b;
        // The swapped pair must give the opposite sign, which catches a comparison that is right
        // in one direction only.
        EXPECT_EQ(order(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
    }
}

TEST(UpdaterVersion, InvalidTextsAreNotVersions) {
    // Covers too few or too many parts, leading zeros (also in a numeric pre-release identifier),
    // empty identifiers, and a prefix or space that must not be skipped.
    for (const char* text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "v1.2.3", "1.2.3-",
                             "1.2.3+", "1.2.3-rc..1", "1.2.3-01", " 1.2.3", "-1.2.3"}) {
        EXPECT_FALSE(Version::parse(text)) << "\"" << text << "\"";
    }
}

// A minisign public-key file as the configuration holds it (base64 of the
// comment line and the key line); the key itself matters not here.
constexpr const char* kKeyFile =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRkZCQkU5MDcxRkQwQzlDQwpSV1RNeWRBZkIrbTcv"
    "MWFVbjhrbk9KODA5aHVnU2N6OU9ncHhUWkpUcktXNnhEcWZxS3dSdnRsTAo=";

// Settings whose key and version are well formed, so that a test can spoil one field and know what
// caused the refusal.
updater::Settings settings(std::string endpoint, bool loopback_http) {
    updater::Settings s;
    s.endpoint = std::move(endpoint);
    s.public_key = kKeyFile;
    s.current_version = "0.11.3";
    s.loopback_http = loopback_http;
    return s;
}

TEST(UpdaterBuild, OnlyHttpsAndInTestProgramsLoopbackHttp) {
    struct Case {
        const char* endpoint;
        bool loopback_http;
        bool accepted;
    };
    const Case cases[] = {
        {"https://updates.example/velmo/{{target}}/{{arch}}/latest.json", false, true},
        {"http://updates.example/latest.json", false, false},
        {"http://127.0.0.1:8080/latest.json", false, false},
        {"http://127.0.0.1:8080/latest.json", true, true},
        {"http://updates.example/latest.json", true, false},
        {"http://localhost:8080/latest.json", true, false},
        {"http://127.0.0.1.example/latest.json", true, false},
        {"ftp://updates.example/latest.json", true, false},
        {"file:///tmp/latest.json", true, false},
        {"not an address", false, false},
    };
    for (const Case& c : cases) {
        auto built = updater::Updater::build(settings(c.endpoint, c.loopback_http));
        EXPECT_EQ(built.ok(), c.accepted) << c.endpoint;
    }
    // build() fills in the placeholders, so the stored endpoint already names the running target
    // and architecture.
    auto built = updater::Updater::build(
        settings("https://u.example/r/{{target}}/{{arch}}/latest.json", false));
    ASSERT_TRUE(built);
    EXPECT_EQ(built->settings().endpoint, "https://u.example/r/" +
                                              std::string(updater::running_target()) + "/" +
                                              std::string(updater::running_arch()) +
                                              "/latest.json");
}

// An empty key or endpoint must give the exact "not configured" text; for a malformed key or
// version any error will do. The settings are made afresh before each later case, so an earlier
// fault cannot cause the refusal.
TEST(UpdaterBuild, RefusesMissingOrMalformedConfiguration) {
    auto s = settings("https://u.example/latest.json", false);
    s.public_key.clear();
    EXPECT_EQ(updater::Updater::build(s).error().text, updater::kNotConfigured);
    s = settings("", false);
    EXPECT_EQ(updater::Updater::build(s).error().text, updater::kNotConfigured);
    s = settings("https://u.example/latest.json", false);
    s.public_key = "bm90IGEga2V5";  // "not a key"
    EXPECT_FALSE(updater::Updater::build(s));
    s = settings("https://u.example/latest.json", false);
    s.current_version = "dev";
    EXPECT_FALSE(updater::Updater::build(s));
}

// The new version must not inherit what this one holds: the settings
// folder's lock would make it think another copy runs.
TEST(UpdaterRelaunch, ReplacesTheProcessWithoutHandingOnDescriptors) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("velmo-relaunch-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path held = dir / "held";
    const fs::path out = dir / "out";
    // A successful relaunch replaces the calling process, so it runs in a forked child and the
    // test lives on to read the result.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Opened without close-on-exec, as a careless library would.
        // Placed high, away from what the listing itself opens.
        const int fd = ::dup2(::open(held.c_str(), O_CREAT | O_RDWR, 0600), 50);
        // The file gets the two arguments, then one line for each open descriptor, then the number
        // of the held one. After `sh -c script` the next arguments become $0 and $1, hence "velmo
        // started".
        const std::string script = "echo \"$0 $1\" > '" + out.string() + "'; ls /proc/self/fd >> '" +
                                   out.string() + "'; echo " + std::to_string(fd) + " >> '" +
                                   out.string() + "'";
        (void)updater::relaunch("/bin/sh", {"sh", "-c", script, "velmo", "started"});
        // Reached only if relaunch returns, so an exit status of 0 shows that the shell took over.
        // _exit skips the exit handlers copied from the test program.
        _exit(99);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::ifstream f(out);
    std::string first;
    std::getline(f, first);
    EXPECT_EQ(first, "velmo started");
    std::vector<std::string> fds;
    for (std::string line; std::getline(f, line);) fds.push_back(line);
    ASSERT_FALSE(fds.empty());
    // The last line is the script's own echo, not part of the listing. It is taken off before the
    // count below, which would otherwise find it.
    const std::string held_fd = fds.back();
    fds.pop_back();
    // 0, 1, 2 and the one the listing opens.
    EXPECT_EQ(held_fd, "50");
    // Would mean nothing if the descriptor had not been opened; the check for "50" above rules
    // that out, since a failed dup2 gives -1.
    EXPECT_EQ(std::count(fds.begin(), fds.end(), held_fd), 0);
    EXPECT_LE(fds.size(), 4u);
    fs::remove_all(dir);
}

// relaunch returns at all only when the program could not be started, and the returned text says
// so.
TEST(UpdaterRelaunch, FailureIsReported) {
    EXPECT_NE(updater::relaunch("/nonexistent/velmo", {}).find("cannot start"), std::string::npos);
}

}  // namespace
