// The update component's rules that need no server: version order, which
// addresses and keys it accepts. Downloads, signatures and installs are
// exercised end to end in desktop/tests/updates_test.cpp.
#include "updater/updater.hpp"

#include <gtest/gtest.h>

namespace {

using updater::Version;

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
    const Case cases[] = {
        {"0.11.3", "0.11.3", 0},          {"0.11.4", "0.11.3", 1},
        {"0.12.0", "0.11.9", 1},          {"1.0.0", "0.99.99", 1},
        {"0.11.10", "0.11.9", 1},         {"0.11.3-rc.1", "0.11.3", -1},
        {"0.11.3-rc.2", "0.11.3-rc.10", -1}, {"0.11.3-alpha", "0.11.3-alpha.1", -1},
        {"0.11.3-1", "0.11.3-alpha", -1}, {"0.11.3+build.7", "0.11.3", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(order(c.a, c.b), c.expected) << c.a << " vs " << c.b;
        EXPECT_EQ(order(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
    }
}

TEST(UpdaterVersion, InvalidTextsAreNotVersions) {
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
    auto built = updater::Updater::build(
        settings("https://u.example/r/{{target}}/{{arch}}/latest.json", false));
    ASSERT_TRUE(built);
    EXPECT_EQ(built->settings().endpoint, "https://u.example/r/" +
                                              std::string(updater::running_target()) + "/" +
                                              std::string(updater::running_arch()) +
                                              "/latest.json");
}

TEST(UpdaterBuild, RefusesMissingOrMalformedConfiguration) {
    auto s = settings("https://u.example/latest.json", false);
    s.public_key.clear();
    EXPECT_EQ(updater::Updater::build(s).error().text, "updates are not configured in this build");
    s = settings("", false);
    EXPECT_EQ(updater::Updater::build(s).error().text, "updates are not configured in this build");
    s = settings("https://u.example/latest.json", false);
    s.public_key = "bm90IGEga2V5";  // "not a key"
    EXPECT_FALSE(updater::Updater::build(s));
    s = settings("https://u.example/latest.json", false);
    s.current_version = "dev";
    EXPECT_FALSE(updater::Updater::build(s));
}

}  // namespace
