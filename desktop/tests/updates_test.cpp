// Self-update end to end against a local server: the check's outcomes, the
// download with its progress, the signature checks and the swap of a
// bundle that holds a copy of the program, and the busy guard. Keys and
// signatures are made by the minisign tool at test time; nothing leaves
// 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include "local_http_server.hpp"
#include "velmo_desktop/commands.hpp"
#include "velmo_desktop/updates.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmo_desktop::UpdateView;
using velmo_desktop::updates::Updates;
using velmo_desktop::updates::UpdatesEnv;

// The endpoint template in make() expands to this path once "linux" and "x86_64" fill its two
// placeholders. Change the path, the template and those settings together, or the checks ask for a
// route that is not set.
constexpr const char* kFeedPath = "/velmo/releases/linux/x86_64/latest.json";
constexpr const char* kArchivePath = "/files/velmo-0.12.0.tar.gz";
constexpr const char* kNewVersion = "0.12.0";

// A file that is missing or cannot be opened reads as an empty string, not as a failure, so
// callers notice it only through the comparison they make with the result.
std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Creates the missing parent folders first, since an ofstream does not. The temporary stream is
// destroyed at the end of its statement, so the text is flushed and the file closed before the
// function returns.
void spit(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Makes one shell word of a path for sh(). Nothing inside is escaped, so the path itself must not
// contain a single quote.
std::string quoted(const fs::path& p) {
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about "'" + string.
    std::string s = p.string();
    s.insert(s.begin(), '\'');
    s.push_back('\'');
    return s;
}

// Returns the raw status from std::system, not a decoded exit code. Zero means that the shell ran
// and the command succeeded; compare only with 0.
int sh(const std::string& command) {
    return std::system(command.c_str());
}

// Standard base64 with padding, used for the public key and for the signature text in the feed.
// Empty input gives an empty string.
std::string base64(const std::string& in) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
    // bytes. The loop leaves zero, one or two bytes for the padded cases below.
    for (; i + 2 < in.size(); i += 3) {
        // The casts keep bytes from 0x80 up from being sign-extended where char is signed; a
        // negative value would set high bits in v and index far outside the alphabet.
        const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                           (static_cast<unsigned char>(in[i + 1]) << 8) |
                           static_cast<unsigned char>(in[i + 2]);
        out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], abc[v & 63]};
    }
    // One byte left gives two characters and two pads. For "M" (0x4D), v is 0x4D0000, v >> 18 is
    // 19 (T) and the next six bits are 16 (Q), so the result is "TQ==".
    if (i + 1 == in.size()) {
        const unsigned v = static_cast<unsigned char>(in[i]) << 16;
        out += {abc[v >> 18], abc[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                           (static_cast<unsigned char>(in[i + 1]) << 8);
        out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], '='};
    }
    return out;
}

// Polls every 2 ms until pred holds or the timeout passes. The predicate may run many times, so it
// must tolerate repetition; some tests use it to keep the last view they saw.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 10s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(2ms);
    }
    // One last try after the deadline counts a condition that came true during the final sleep,
    // and makes pred run at least once even with a zero timeout.
    return pred();
}

// Each test gets its own folder, server and signed 0.12.0 update, while the key pairs are shared
// by the suite. The usual order is make(), checked(), then installed(); the last two need the
// object that make() stores in updates_.
class UpdatesTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        keys_ = fs::temp_directory_path() / ("velmo-update-keys-" + std::to_string(getpid()));
        fs::remove_all(keys_);
        fs::create_directories(keys_);
        // "release" is the pair whose public half make() configures; "other" exists to sign with a
        // key the updater does not know. -W creates the keys without a password, so signing never
        // stops at a prompt.
        for (const char* name : {"release", "other"}) {
            ASSERT_EQ(sh("minisign -G -W -p " + quoted(keys_ / (std::string(name) + ".pub")) +
                         " -s " + quoted(keys_ / (std::string(name) + ".key")) + " >/dev/null"),
                      0);
        }
    }
    static void TearDownTestSuite() { fs::remove_all(keys_); }

    void SetUp() override {
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        // The process id and test name keep parallel runs and tests apart. A leftover folder of
        // the same name is removed first, because copy_file below fails if its target exists.
        t_ = fs::temp_directory_path() /
             ("velmo-update-" + std::to_string(getpid()) + "-" + info->name());
        fs::remove_all(t_);
        program_ = t_ / "velmo.app/Contents/MacOS/velmo";
        fs::create_directories(program_.parent_path());
        fs::copy_file(VELMO_EXE, program_);
        // Marks the old bundle. The new archive has no such file, so its presence or absence
        // afterwards tells which bundle is in place.
        spit(t_ / "velmo.app/Contents/Resources/old.txt", "old");
        ASSERT_EQ(make_archive(t_ / "update.tar.gz"), 0);
        publish(kNewVersion);
    }
    void TearDown() override {
        // Background tasks call back into this fixture and work on files under t_, so they must
        // end before the folder is removed and the members are destroyed. A test that never called
        // make() has nothing to wait for.
        if (updates_) {
            EXPECT_TRUE(updates_->wait_tasks(10s));
        }
        fs::remove_all(t_);
    }

    // The new bundle: a program that notes its start, and some payload so
    // the download arrives in several pieces.
    int make_archive(const fs::path& archive) {
        const fs::path src = t_ / "new";
        fs::remove_all(src);
        spit(src / "velmo.app/Contents/MacOS/velmo",
             "#!/bin/sh\necho \"relaunched $*\" > \"$(dirname \"$0\")/../../../relaunched\"\n");
        fs::permissions(src / "velmo.app/Contents/MacOS/velmo", fs::perms::owner_all);
        // The fixed seed gives the same payload on every run. Random bytes hardly compress, so the
        // archive stays near 192 KiB and half of it is still a sizeable part to stall on.
        std::mt19937 rng(7);
        std::string payload(192 * 1024, '\0');
        for (char& c : payload) c = static_cast<char>(rng());
        spit(src / "velmo.app/Contents/Resources/payload.bin", payload);
        return sh("tar -C " + quoted(src) + " -czf " + quoted(archive) + " velmo.app");
    }

    // The minisign signature file of `file`.
    std::string sign(const fs::path& file, const std::string& trusted, const char* key = "release",
                     bool legacy = false) {
        const fs::path sig = t_ / "sig.minisig";
        // Without this, a failed minisign run would hand back the signature of an earlier call.
        // With it, slurp() returns an empty string and the failure stays visible.
        fs::remove(sig);
        const int rc = sh(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s " +
                          quoted(keys_ / (std::string(key) + ".key")) + " -m " + quoted(file) +
                          " -x " + quoted(sig) + " -t '" + trusted + "' >/dev/null");
        EXPECT_EQ(rc, 0);
        return slurp(sig);
    }

    // The platform key joins target and arch from make() with a hyphen. The signature field holds
    // the whole minisign file, comments included, encoded once more as base64.
    std::string feed(const std::string& version, const std::string& signature) {
        nlohmann::json f;
        f["version"] = version;
        f["notes"] = "ignored";
        f["platforms"]["linux-x86_64"] = {{"url", server_.url(kArchivePath)},
                                          {"signature", base64(signature)}};
        return f.dump();
    }

    // Serves the archive and a feed offering it as `version`.
    void publish(const std::string& version, test_http::Route archive = {}) {
        // Expects update.tar.gz to exist already. A caller's route sets only how the archive is
        // delivered, since its body is replaced here, and the signed version is the same as the
        // offered one so that the update is acceptable.
        const fs::path file = t_ / "update.tar.gz";
        archive.body = slurp(file);
        server_.set(kArchivePath, archive);
        server_.set(kFeedPath, test_http::Route::ok(feed(version, sign(file, "version:" + version))));
    }

    // Builds a fresh updater, running as 0.11.3, and replaces the previous one. Tests that loop
    // over cases call it each time so that no status or error carries over.
    std::shared_ptr<Updates> make(std::chrono::seconds low_speed_window = 30s,
                                  std::chrono::seconds feed_timeout = 2s) {
        UpdatesEnv env;
        env.settings.endpoint = server_.url("/velmo/releases/{{target}}/{{arch}}/latest.json");
        env.settings.public_key = base64(slurp(keys_ / "release.pub"));
        env.settings.current_version = "0.11.3";
        env.settings.target = "linux";
        env.settings.arch = "x86_64";
        env.settings.loopback_http = true;
        env.settings.feed_timeout = feed_timeout;
        env.settings.connect_timeout = 2s;
        env.settings.low_speed_window = low_speed_window;
        // The member is read at each call, not copied now, so a test can change executable_ after
        // make() and the updater sees the new location.
        env.current_executable = [this]() -> std::optional<fs::path> { return executable_; };
        // Records the relaunch instead of performing it, along with the view at that moment, which
        // lets tests check the status the user would see last before the restart.
        env.relaunch = [this](const fs::path& exe) {
            std::lock_guard lock(mutex_);
            relaunched_ = exe;
            at_relaunch_ = updates_->view();
        };
        executable_ = program_;
        updates_ = Updates::create(std::move(env));
        return updates_;
    }

    // The check runs in the background, so the view is read only after the tasks have ended.
    // Waiting here also means the feed has been answered or has timed out.
    UpdateView checked() {
        updates_->check(nullptr);
        EXPECT_TRUE(updates_->wait_tasks(10s));
        return updates_->view();
    }

    // The true result says only that the install was accepted, not that it succeeded. The outcome
    // is in the returned view, which can be "error" or even an unchanged "available".
    UpdateView installed() {
        EXPECT_TRUE(updates_->install(nullptr));
        EXPECT_TRUE(updates_->wait_tasks(20s));
        return updates_->view();
    }

    // Takes the same mutex as the relaunch callback and returns a copy, so the value can be used
    // after the lock is released. Empty means that no relaunch was asked for.
    std::optional<fs::path> relaunched() {
        std::lock_guard lock(mutex_);
        return relaunched_;
    }

    // The old program is still there, byte for byte; `run`: and it starts
    // (once per test is enough: the same bytes run the same).
    void expect_old_bundle_intact(bool run = false) {
        EXPECT_EQ(slurp(t_ / "velmo.app/Contents/Resources/old.txt"), "old");
        EXPECT_EQ(sh("cmp -s " + quoted(program_) + " " + quoted(VELMO_EXE)), 0);
        if (run) {
            EXPECT_EQ(sh(quoted(program_) + " --driver-plan restart >/dev/null 2>&1"), 0);
        }
        // relaunched_ is not cleared between the cases of a loop, so a relaunch in one case also
        // fails this check in every later one.
        EXPECT_FALSE(relaunched());
        // Nothing is left beside the bundle.
        int entries = 0;
        // The bundle sits directly in t_, so a work folder left beside it would show up in this
        // listing under the .velmo-update- prefix.
        for (const auto& e : fs::directory_iterator(t_)) {
            entries += e.path().filename().string().rfind(".velmo-update-", 0) == 0 ? 1 : 0;
        }
        EXPECT_EQ(entries, 0);
    }

    static inline fs::path keys_;
    fs::path t_;
    fs::path program_;
    std::optional<fs::path> executable_;
    test_http::LocalServer server_;
    std::shared_ptr<Updates> updates_;
    std::mutex mutex_;
    std::optional<fs::path> relaunched_;
    UpdateView at_relaunch_;
};

TEST_F(UpdatesTest, AvailableUpdateDownloadsWithProgressInstallsAndRelaunches) {
    // Half the archive, a pause long enough to be seen, then the rest.
    const std::size_t size = fs::file_size(t_ / "update.tar.gz");
    // With half the bytes sent, progress rests near 0.5 for half a second. That is above the 0.3
    // waited for below and short of 1.0, and polling every 2 ms will not miss it.
    publish(kNewVersion, test_http::Route().stalled(size / 2, 500ms));
    make();
    EXPECT_EQ(updates_->view().status, "idle");
    const UpdateView found = checked();
    EXPECT_EQ(found.status, "available");
    EXPECT_EQ(found.version, kNewVersion);
    EXPECT_TRUE(found.in_place);
    EXPECT_FALSE(found.error);

    ASSERT_TRUE(updates_->install(nullptr));
    UpdateView mid;
    ASSERT_TRUE(eventually([&] {
        mid = updates_->view();
        return mid.status == "downloading" && mid.progress && *mid.progress > 0.3f;
    }));
    EXPECT_LT(*mid.progress, 1.0f);
    EXPECT_EQ(mid.version, kNewVersion);
    ASSERT_TRUE(updates_->wait_tasks(20s));

    ASSERT_EQ(relaunched(), program_);
    EXPECT_EQ(at_relaunch_.status, "installing");
    EXPECT_EQ(at_relaunch_.progress, 1.0f);
    EXPECT_EQ(updates_->view().status, "installing");
    // The new bundle is in place of the old one, whole.
    EXPECT_FALSE(fs::exists(t_ / "velmo.app/Contents/Resources/old.txt"));
    EXPECT_EQ(fs::file_size(t_ / "velmo.app/Contents/Resources/payload.bin"), 192u * 1024u);
    ASSERT_EQ(sh(quoted(program_) + " --after-update"), 0);
    EXPECT_EQ(slurp(t_ / "relaunched"), "relaunched --after-update\n");
    EXPECT_EQ(server_.requests(kArchivePath), 1);
}

TEST_F(UpdatesTest, LegacySignatureFormIsAccepted) {
    const fs::path file = t_ / "update.tar.gz";
    // Set by hand because publish() signs in minisign's default form; the last argument of sign()
    // below asks for the legacy one through -l.
    server_.set(kArchivePath, test_http::Route::ok(slurp(file)));
    server_.set(kFeedPath,
                test_http::Route::ok(feed(kNewVersion, sign(file, "version:0.12.0", "release", true))));
    make();
    ASSERT_EQ(checked().status, "available");
    installed();
    EXPECT_EQ(relaunched(), program_);
    EXPECT_TRUE(fs::exists(t_ / "velmo.app/Contents/Resources/payload.bin"));
}

TEST_F(UpdatesTest, CheckOutcomes) {
    struct Case {
        const char* what;
        test_http::Route feed;
        const char* status;
        const char* error_part;  // none: no error text
    };
    // The signature is there only to make the feed entries complete. No case leads to an install,
    // which the archive request count at the end confirms.
    const std::string sig = sign(t_ / "update.tar.gz", "version:0.11.3");
    // The running version is 0.11.3, and a pre-release such as 0.11.3-rc.1 sorts before its
    // release, so it is not offered. The last case answers after 4 s against the 2 s feed
    // time-out. Malformed feeds count as "unpublished", not as errors.
    const std::vector<Case> cases{
        {"same version", test_http::Route::ok(feed("0.11.3", sig)), "current", nullptr},
        {"older version", test_http::Route::ok(feed("0.10.9", sig)), "current", nullptr},
        {"pre-release of the running version", test_http::Route::ok(feed("0.11.3-rc.1", sig)), "current",
         nullptr},
        {"not found", test_http::Route::reply(404), "unpublished", nullptr},
        {"not JSON", test_http::Route::ok("<html>maintenance</html>"), "unpublished", nullptr},
        {"no version", test_http::Route::ok(R"({"platforms":{}})"), "unpublished", nullptr},
        {"bad version", test_http::Route::ok(R"({"version":"12","platforms":{}})"), "unpublished", nullptr},
        {"nothing for this system",
         test_http::Route::ok(R"({"version":"0.12.0","platforms":{"darwin-x86_64":{"url":"https://x/","signature":""}}})"),
         "unpublished", nullptr},
        {"server error", test_http::Route::reply(500, "oops"), "error", "HTTP 500"},
        {"slower than the feed time-out", test_http::Route::ok("{}").late(4s), "error", "timed out"},
    };
    make();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server_.set(kFeedPath, c.feed);
        const UpdateView v = checked();
        EXPECT_EQ(v.status, c.status);
        EXPECT_FALSE(v.version);
        if (c.error_part) {
            ASSERT_TRUE(v.error);
            EXPECT_NE(v.error->find(c.error_part), std::string::npos) << *v.error;
        } else {
            EXPECT_FALSE(v.error);
        }
    }
    EXPECT_EQ(server_.requests(kArchivePath), 0);
}

// The application takes its server and key from its configuration only: a
// test feed or key offered through the environment is not looked at.
TEST_F(UpdatesTest, NoServerOrKeyConfiguredIsAnErrorWithoutRequests) {
    ::setenv("VELMO_TEST_UPDATE_ENDPOINT", server_.url(kFeedPath).c_str(), 1);
    ::setenv("VELMO_TEST_UPDATE_KEY", base64(slurp(keys_ / "release.pub")).c_str(), 1);
    UpdatesEnv env;
    env.settings = velmo_desktop::updates::release_settings();
    ::unsetenv("VELMO_TEST_UPDATE_ENDPOINT");
    ::unsetenv("VELMO_TEST_UPDATE_KEY");
    EXPECT_FALSE(env.settings.loopback_http);
    EXPECT_EQ(env.settings.endpoint, "");
    EXPECT_EQ(env.settings.public_key, "");
    updates_ = Updates::create(std::move(env));
    const UpdateView v = checked();
    EXPECT_EQ(v.status, "error");
    EXPECT_EQ(v.error, updater::kNotConfigured);
    // The server would have answered this path with a valid offer, so zero requests shows that the
    // values in the environment were not used.
    EXPECT_EQ(server_.requests(kFeedPath), 0);
}

TEST_F(UpdatesTest, UntrustedUpdatesAreRefusedAndTheOldBundleStays) {
    const fs::path file = t_ / "update.tar.gz";
    const std::string good = slurp(file);
    std::string tampered = good;
    // Changes one bit and keeps the length, so only a check of the content can tell the
    // difference.
    tampered[tampered.size() / 2] ^= 0x01;
    std::string bad_sig = sign(file, "version:0.12.0");
    // Flip a bit of the signature itself (second line, inside the base64).
    const auto line2 = bad_sig.find('\n') + 20;
    // This is the 20th character of the line. The first 14 carry the algorithm and key id (10
    // bytes), so the damage falls in the signature proper and the error is "does not match", not
    // "another key". Choosing between A and B guarantees a change.
    bad_sig[line2] = bad_sig[line2] == 'A' ? 'B' : 'A';
    std::string forged_comment = sign(file, "version:0.11.0");
    // "version:0.11.0" is 14 characters long. The edited comment now names the offered version, so
    // the version comparison would pass; the refusal has to come from the signature that covers
    // the comment.
    forged_comment.replace(forged_comment.find("version:0.11.0"), 14, "version:0.12.0");

    struct Case {
        const char* what;
        std::string archive;
        std::string signature;
        const char* error_part;
    };
    const std::vector<Case> cases{
        {"tampered archive", tampered, sign(file, "version:0.12.0"), "does not match"},
        {"bad signature", good, bad_sig, "does not match"},
        {"another key", good, sign(file, "version:0.12.0", "other"), "another key"},
        {"signed for an older version", good, sign(file, "version:0.11.0"), "version 0.11.0"},
        {"no version in the trusted comment", good, sign(file, "file:velmo.tar.gz"), "(none)"},
        {"trusted comment changed", good, forged_comment, "trusted comment"},
        {"not a signature", good, "hello", "not a minisign signature"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server_.set(kArchivePath, test_http::Route::ok(c.archive));
        server_.set(kFeedPath, test_http::Route::ok(feed(kNewVersion, c.signature)));
        make();
        ASSERT_EQ(checked().status, "available");
        const UpdateView v = installed();
        EXPECT_EQ(v.status, "error");
        EXPECT_EQ(v.version, kNewVersion);
        EXPECT_FALSE(v.progress);
        ASSERT_TRUE(v.error);
        EXPECT_NE(v.error->find(c.error_part), std::string::npos) << *v.error;
        // The address comparison is true for the first case only, so the old program is started
        // once and merely compared byte by byte in the others.
        expect_old_bundle_intact(/*run=*/&c == &cases.front());
    }
}

TEST_F(UpdatesTest, ArchivesThatAreNotABundleAreRefused) {
    struct Case {
        const char* what;
        std::string make;  // run in $T/new, which holds velmo.app
        const char* error_part;
    };
    // The "climbing out" case needs tar's -P to keep the ../ in the member name. The symbolic link
    // case stores a link to t_/escape and then, by renaming f, a file whose path goes through that
    // link.
    const std::vector<Case> cases{
        {"program missing", "rm velmo.app/Contents/MacOS/velmo && tar -czf ../bad.tar.gz velmo.app",
         "lacks the program"},
        {"two folders", "mkdir -p extra.app && tar -czf ../bad.tar.gz velmo.app extra.app",
         "one application bundle"},
        {"not an archive", "echo nothing > ../bad.tar.gz", "update archive"},
        {"a path climbing out", "echo x > ../outside.txt && tar -czPf ../bad.tar.gz velmo.app ../outside.txt",
         "outside its folder"},
        {"writing through a symbolic link",
         "mkdir -p ../escape && ln -s \"$(cd ../escape && pwd)\" velmo.app/Contents/link && echo x > f && "
         "tar -czf ../bad.tar.gz velmo.app f --transform 's,^f$,velmo.app/Contents/link/escaped,'",
         "cannot be unpacked"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Rebuilds t_/new from scratch, since the commands alter it: the first deletes the program
        // and the second adds another folder, which would otherwise leak into the next case.
        ASSERT_EQ(make_archive(t_ / "update.tar.gz"), 0);
        ASSERT_EQ(sh("cd " + quoted(t_ / "new") + " && " + c.make), 0);
        const fs::path bad = t_ / "bad.tar.gz";
        server_.set(kArchivePath, test_http::Route::ok(slurp(bad)));
        // The bad archive is signed correctly with the release key and the offered version, so the
        // signature checks pass and the refusal must come from the archive's content.
        server_.set(kFeedPath, test_http::Route::ok(feed(kNewVersion, sign(bad, "version:0.12.0"))));
        make();
        ASSERT_EQ(checked().status, "available");
        const UpdateView v = installed();
        EXPECT_EQ(v.status, "error");
        ASSERT_TRUE(v.error);
        EXPECT_NE(v.error->find(c.error_part), std::string::npos) << *v.error;
        expect_old_bundle_intact();
    }
    // This is where the link case would have written had unpacking followed the link.
    EXPECT_FALSE(fs::exists(t_ / "escape/escaped"));
}

TEST_F(UpdatesTest, DownloadWithoutLengthShowsNoProgress) {
    const std::size_t size = fs::file_size(t_ / "update.tar.gz");
    publish(kNewVersion, test_http::Route().without_length().stalled(size / 2, 500ms));
    make();
    ASSERT_EQ(checked().status, "available");
    ASSERT_TRUE(updates_->install(nullptr));
    // Wait until bytes arrived (the archive was requested, and a moment).
    // Progress starts at 0 and turns null with the first piece.
    EXPECT_TRUE(eventually([&] {
        const auto v = updates_->view();
        // An empty progress means the total is unknown, which differs from 0, the value before the
        // first piece arrives.
        return v.status == "downloading" && !v.progress;
    }));
    ASSERT_TRUE(updates_->wait_tasks(20s));
    EXPECT_EQ(relaunched(), program_);
    EXPECT_FALSE(at_relaunch_.progress);
}

TEST_F(UpdatesTest, StalledDownloadTimesOutInTheLowSpeedWindow) {
    publish(kNewVersion, test_http::Route().stalled(1000));
    // Shortens only the low-speed window to 1 s; the feed time-out keeps its 2 s default.
    make(1s);
    ASSERT_EQ(checked().status, "available");
    const auto start = std::chrono::steady_clock::now();
    const UpdateView v = installed();
    // The default window is 30 s; generous for loaded machines, far below it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(v.status, "error");
    EXPECT_EQ(v.version, kNewVersion);
    ASSERT_TRUE(v.error);
    EXPECT_NE(v.error->find("too slow"), std::string::npos) << *v.error;
    expect_old_bundle_intact();
}

// The feed's time-out bounded the whole download too, so a slow link could
// never finish one.
TEST_F(UpdatesTest, RegressionDownloadLongerThanTheFeedTimeOutCompletes) {
    const std::size_t size = fs::file_size(t_ / "update.tar.gz");
    publish(kNewVersion, test_http::Route().stalled(size / 2, 1500ms));
    // The 1.5 s pause lies between the two limits: longer than the 1 s feed time-out, which must
    // not apply to the download, and shorter than the 3 s low-speed window, which does.
    make(3s, 1s);
    ASSERT_EQ(checked().status, "available");
    const UpdateView v = installed();
    EXPECT_EQ(v.status, "installing") << v.error.value_or("");
    EXPECT_EQ(relaunched(), program_);
}

// The busy test and the status change were two lock sections, so two
// clicks could both pass the test and replace the bundle at once.
TEST_F(UpdatesTest, RegressionTwoInstallsAtOnceStartOneDownload) {
    // The delayed answer keeps the first install busy for at least 200 ms, so the other threads
    // arrive while it is still under way.
    publish(kNewVersion, test_http::Route().late(200ms));
    make();
    ASSERT_EQ(checked().status, "available");
    constexpr int kClicks = 6;
    std::barrier start(kClicks);
    std::vector<std::thread> clicks;
    for (int i = 0; i < kClicks; ++i) {
        clicks.emplace_back([&] {
            start.arrive_and_wait();
            // run_install() does its work on the calling thread, unlike install(), so joining the
            // threads is enough and no wait_tasks() is needed before the results are checked.
            updates_->run_install();
        });
    }
    for (auto& t : clicks) t.join();
    EXPECT_EQ(server_.requests(kArchivePath), 1);
    EXPECT_EQ(relaunched(), program_);
}

TEST_F(UpdatesTest, CheckDuringADownloadEndsAtOnce) {
    const std::size_t size = fs::file_size(t_ / "update.tar.gz");
    publish(kNewVersion, test_http::Route().stalled(size / 2, 500ms));
    make();
    ASSERT_EQ(checked().status, "available");
    ASSERT_TRUE(updates_->install(nullptr));
    // Seeing the archive request proves that the download has begun; the 500 ms pause then leaves
    // time for the check to run in the middle of it.
    ASSERT_TRUE(eventually([&] { return server_.requests(kArchivePath) == 1; }));
    updates_->run_check();
    const std::string status = updates_->view().status;
    EXPECT_TRUE(status == "downloading" || status == "installing") << status;
    // The one request is from checked() above. The check made during the download must return
    // without asking the feed again or disturbing the status.
    EXPECT_EQ(server_.requests(kFeedPath), 1);
    ASSERT_TRUE(updates_->wait_tasks(20s));
    EXPECT_EQ(relaunched(), program_);
}

TEST_F(UpdatesTest, InstallOutsideABundleChangesNothing) {
    make();
    ASSERT_EQ(checked().status, "available");
    executable_ = t_ / "velmo";  // as if run from a build folder
    // A second check brings in_place up to date for the new location. The update is still reported
    // as available, but it cannot be installed here.
    const UpdateView found = checked();
    EXPECT_FALSE(found.in_place);
    const UpdateView v = installed();
    EXPECT_EQ(v.status, "available");
    EXPECT_EQ(server_.requests(kArchivePath), 0);
    expect_old_bundle_intact();
}

TEST_F(UpdatesTest, FailedInstallCanBeRetried) {
    server_.set(kArchivePath, test_http::Route::reply(503));
    make();
    ASSERT_EQ(checked().status, "available");
    UpdateView v = installed();
    EXPECT_EQ(v.status, "error");
    ASSERT_TRUE(v.error);
    EXPECT_NE(v.error->find("HTTP 503"), std::string::npos) << *v.error;
    publish(kNewVersion);
    // No new check is made: the failed install keeps the offered version, and a retry can start
    // straight from the "error" status.
    v = installed();
    EXPECT_EQ(v.status, "installing");
    EXPECT_EQ(relaunched(), program_);
}

TEST(UpdateBundle, InPlaceOnlyInsideAnApplicationBundle) {
    using velmo_desktop::updates::can_install_in_place;
    using velmo_desktop::updates::install_target;
    EXPECT_TRUE(can_install_in_place(fs::path("/Applications/velmo.app/Contents/MacOS/velmo")));
    EXPECT_FALSE(can_install_in_place(fs::path("/usr/local/bin/velmo")));
    // A trailing slash leaves the path without a file name, so there is no program to run inside
    // the bundle and the path is refused.
    EXPECT_FALSE(can_install_in_place(fs::path("/x/velmo.app/Contents/MacOS/")));
    EXPECT_FALSE(can_install_in_place(std::nullopt));
    // The path is split at the bundle: "bundle" is the folder to replace, and "executable" is
    // relative to it, so the same program can be found in the new bundle.
    const auto t = install_target("/A/b.app/Contents/MacOS/velmo");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->bundle, "/A/b.app");
    EXPECT_EQ(t->executable, "Contents/MacOS/velmo");
}

}  // namespace
