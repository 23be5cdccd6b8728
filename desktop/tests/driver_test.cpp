// The driver archive, versions, status texts and the administrator-script
// runner. The round trips run the real script through the platform's
// script-host stand-in in its test mode, as an unprivileged user.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "shell_tools/shell_tools.hpp"
#include "testsupport/temp_dir.hpp"
#include "velmo_desktop/driver.hpp"

namespace velmo_desktop::driver {
namespace {
namespace fs = std::filesystem;

// 64 lower-case hex digits, so parse_digest would give it back unchanged. It is not the hash of
// the small archives written below, which shows that the bundle lookup passes the digest on
// without hashing the file.
const std::string kDigest(64, 'a');

// A scratch folder the unprivileged user running the script may use too.
// Each test's own folder, open to the user the script runs as.
class TempDir : public velmo::testing::TempDir {
public:
    TempDir() : velmo::testing::TempDir("velmo-driver-test") {
        // The round trips may run the script as user 65534, who has to pass through this folder to
        // read the archive and to reach the install target below it.
        fs::permissions(path(), fs::perms::all);
    }
};

// Parent folders are made first because a file stream does not create them. An existing file is
// replaced, which the bundle test uses to change a version. The temporary stream closes at the end
// of its statement, so the text is on disk when this returns.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// --- the archive ---

TEST(DriverDigest, FirstWordOf64HexDigitsInEitherCase) {
    const std::string upper(64, 'C');
    EXPECT_EQ(parse_digest(upper + "  velmo-driver.tar\n"), std::string(64, 'c'));
    EXPECT_EQ(parse_digest("\n\t" + kDigest), kDigest);
    // Only the first word is judged, and it must have exactly 64 hex digits: 63 or 65 digits, or
    // 63 and a "g", fail. In the last row the first word is "x", so the valid digest after it does
    // not help.
    for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'),
                                  std::string(63, 'a') + "g", std::string(""),
                                  "x " + kDigest}) {
        EXPECT_EQ(parse_digest(bad), std::nullopt) << bad;
    }
}

TEST(DriverBundle, FirstFolderHoldingTheArchiveDecides) {
    TempDir dir;
    const fs::path empty = dir.path() / "empty", first = dir.path() / "first",
                   second = dir.path() / "second";
    fs::create_directories(empty / kTarName);  // a folder, not an archive
    write(first / kTarName, "tar");
    write(first / kVersionName, " 1.4.0\n");
    write(second / kTarName, "tar");
    write(second / kVersionName, "9.9");

    // The first entry does not exist and the second holds a folder with the archive's name, so
    // both are passed over. The third has a real file and wins, which is why the version is 1.4.0
    // with its blanks trimmed and not 9.9 from the last folder.
    auto found = find_bundled_in({dir.path() / "none", empty, first, second}, kDigest);
    ASSERT_TRUE(found);
    // The result carries the resolved path, so the expected one is resolved too; otherwise a
    // symbolic link in the temporary folder's path would make them differ.
    EXPECT_EQ(found->tar, fs::canonical(first / kTarName));
    EXPECT_EQ(found->sha256, kDigest);
    EXPECT_EQ(found->version, "1.4.0");

    write(first / kVersionName, "1.4a");
    // The version is optional: a text outside the version grammar, or no version file at all,
    // leaves it unset while the archive is still found.
    EXPECT_EQ(find_bundled_in({first}, kDigest)->version, std::nullopt);
    fs::remove(first / kVersionName);
    EXPECT_EQ(find_bundled_in({first}, kDigest)->version, std::nullopt);
}

TEST(DriverBundle, DigestBesideTheArchiveIsNotTrusted) {
    TempDir dir;
    write(dir.path() / kTarName, "tar");
    write(dir.path() / kDigestName, std::string(64, 'b'));
    // Only the digest built into the program counts.
    EXPECT_EQ(find_bundled_in({dir.path()}, kDigest)->sha256, kDigest);
    auto none = find_bundled_in({dir.path()}, "");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind(), DriverError::Kind::MissingBundle);
}

TEST(DriverBundle, NoArchiveAnywhere) {
    TempDir dir;
    auto r = find_bundled_in({dir.path()}, kDigest);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "This copy of velmo has no driver inside it (no velmo-driver.tar). Use install.sh "
              "from the velmo download.");
}

// --- versions ---

TEST(DriverVersion, Grammar) {
    EXPECT_EQ(parse_version("1.4.0\n"), "1.4.0");
    // The limits lie at four parts and six digits in a part: this text uses both and passes, while
    // the list below holds five parts and a seven-digit number, which fail.
    EXPECT_EQ(parse_version("123456.0.0.1"), "123456.0.0.1");
    for (const char* bad : {"1.2.3.4.5", "1..2", "1.2a", "1234567", "", " ", "1.", ".1", "-1"}) {
        EXPECT_EQ(parse_version(bad), std::nullopt) << bad;
    }
    // Parts left out count as zero, so "1.4" and "1.4.0" become the same four numbers and compare
    // as equal.
    EXPECT_EQ(version_parts("1.4"), (std::array<std::uint64_t, 4>{1, 4, 0, 0}));
    EXPECT_EQ(version_parts("7.0.3.12"), (std::array<std::uint64_t, 4>{7, 0, 3, 12}));
}

TEST(DriverVersion, Freshness) {
    using F = DriverFreshness;
    struct Row {
        std::optional<std::string> installed, archive;
        F want;
    };
    // Parts compare as numbers, not as text: 1.10 against 1.9 is 10 against 9, so the installed
    // driver is current, and the reverse is stale. The "?" that stands for an unreadable installed
    // version counts as stale. With no installed version, or no usable archive version, there is
    // nothing to compare and the answer is Current.
    const Row rows[] = {
        {"1.2", "1.2.0", F::Current},   {"1.10", "1.9", F::Current},
        {"1.9", "1.10", F::Stale},      {"?", "2.0", F::Stale},
        {std::nullopt, "2.0", F::Current}, {"1.0", std::nullopt, F::Current},
        {"1.0", "bad", F::Current},     {"2.0.0.1", "2.0", F::Current},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(freshness(r.installed, r.archive), r.want)
            << r.installed.value_or("none") << " vs " << r.archive.value_or("none");
    }
}

// Stands in for running a tool: it hands back the prepared answer and starts no process. It keeps
// the program and arguments of the last call only, while the counter adds up over the whole test,
// so a count of 0 proves that nothing was run.
class ScriptedExec final : public Exec {
public:
    velmo::Result<ExecOutput, std::string> answer = ExecOutput{};
    std::string program;
    std::vector<std::string> args;
    int calls = 0;
    velmo::Result<ExecOutput, std::string> run(const std::string& p,
                                               const std::vector<std::string>& a) override {
        program = p;
        args = a;
        ++calls;
        return answer;
    }
};

TEST(DriverVersion, InstalledVersionThroughThePlistReader) {
    TempDir dir;
    const fs::path plist = dir.path() / "Info.plist";
    ScriptedExec exec;
    // A missing plist means no driver, which is told apart from a driver whose version cannot be
    // read. It is decided from the file alone, before any tool is started.
    EXPECT_EQ(installed_version(exec, plist), std::nullopt);
    EXPECT_EQ(exec.calls, 0);

    write(plist, "<plist/>");
    exec.answer = ExecOutput{"1.3\n", "", true};
    EXPECT_EQ(installed_version(exec, plist), "1.3");
    EXPECT_EQ(exec.program, shell_tools::tool_path(shell_tools::Tool::Plutil));
    // The "-o" "-" pair sends the extracted value to standard output. Without it plutil would
    // write its result over the plist it was asked to read.
    EXPECT_EQ(exec.args, (std::vector<std::string>{"-extract", "CFBundleVersion", "raw", "-o",
                                                   "-", plist.string()}));
    // Once the plist exists, a malformed version, a failed tool and a tool that gave no result at
    // all lead to the same "?", which freshness then treats as stale against a known archive
    // version.
    exec.answer = ExecOutput{"1.3beta\n", "", true};
    EXPECT_EQ(installed_version(exec, plist), "?");
    exec.answer = ExecOutput{"", "no such key", false};
    EXPECT_EQ(installed_version(exec, plist), "?");
    exec.answer = velmo::Err(std::string("timed out"));
    EXPECT_EQ(installed_version(exec, plist), "?");
}

TEST(DriverVersion, InstalledVersionWithTheStandInPlistReader) {
    TempDir dir;
    const fs::path plist = dir.path() / "Info.plist";
    write(plist,
          "<plist><dict>\n  <key>CFBundleVersion</key>\n  <string>2.1.0</string>\n</dict></plist>");
    // Here a real process answers, so the argument list and the reading of its output are tried
    // together and not only against a prepared reply.
    RealExec exec(std::chrono::milliseconds(2000));
    EXPECT_EQ(installed_version(exec, plist), "2.1.0");
}

// --- status texts ---

TEST(DriverStatus, Words) {
    // The third argument tells whether an archive is bundled. It decides the offer but not the
    // staleness: the same two codes with false, at the end of this group, withdraw the update
    // offer because there is nothing to install from.
    auto v = status_view(2, 1, true);
    EXPECT_EQ(v.driver, "installed");
    EXPECT_TRUE(v.stale);
    EXPECT_TRUE(v.offer_update);
    EXPECT_FALSE(v.offer_restart);
    EXPECT_FALSE(v.route);
    EXPECT_FALSE(v.notice);
    EXPECT_FALSE(status_view(2, 1, false).offer_update);

    // With no archive to update from, a stale driver that is not loaded gets the restart offer,
    // and the text names that same button.
    v = status_view(1, 2, false);
    EXPECT_EQ(v.driver, "not-loaded");
    EXPECT_EQ(v.route, "Driver installed but not loaded: macOS audio did not restart.");
    EXPECT_EQ(v.notice, std::string("Driver installed but not loaded, because macOS did not "
                                    "restart its audio. Press “Restart audio” to try again. ") +
                            HELP_TAIL);
    EXPECT_TRUE(v.stale);
    EXPECT_TRUE(v.offer_restart);
    EXPECT_FALSE(v.offer_update);

    // With an archive at hand the update takes the place of the restart. The text and the two
    // offer flags have to change together, or the user is told to press a button that is not
    // shown.
    v = status_view(1, 0, true);
    EXPECT_EQ(v.route, "An older driver is installed but not loaded. Press “Update driver”.");
    EXPECT_TRUE(v.offer_update);
    EXPECT_FALSE(v.offer_restart);

    v = status_view(0, 1, true);
    EXPECT_EQ(v.notice, std::string("Driver installed, waiting for macOS to load it. Press "
                                    "“Restart audio” to try again (") +
                            PASSWORD_LINE + ") " + HELP_TAIL);
    EXPECT_FALSE(v.stale);

    for (bool bundled : {false, true}) {
        v = status_view(4, 3, bundled);
        EXPECT_EQ(v.driver, "missing");
        // The length is counted in bytes, not characters, so a curly quotation mark in the text
        // would count as three. Any edit to this notice changes the number.
        EXPECT_EQ(v.notice->size(), 241u);
        EXPECT_FALSE(v.stale || v.offer_restart || v.offer_update);
    }
}

// --- the runner ---

TEST(DriverRunner, ShellQuote) {
    // A single quote cannot be escaped inside single quotes, so the quoting closes, adds an
    // escaped quote and opens again. The empty text still yields a pair of quotes, or the argument
    // would vanish from the command, and "$(x)" stays plain text.
    EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
    EXPECT_EQ(shell_quote(""), "''");
    EXPECT_EQ(shell_quote("$(x) \"y\""), "'$(x) \"y\"'");
}

TEST(DriverRunner, DryRunBuildsTheAppleScriptAndRunsNothing) {
    ScriptedExec exec;
    // The path holds a single quote, a space, double quotes and a backslash, so it needs escaping
    // both for the shell and for AppleScript. The file need not exist, since a dry run only builds
    // the text.
    const BundledDriver b{"/Apps/it's \"here\"\\/velmo-driver.tar", kDigest, "1.0"};
    auto r = run(DriverPlan::Install, b, true, exec);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->dry_run);
    EXPECT_EQ(exec.calls, 0);
    const std::string& s = r->message;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The line break after "#!/bin/bash" shows up as a backslash and an "n", because the script
    // sits inside an AppleScript string.
    EXPECT_EQ(s.rfind("do shell script \"/bin/bash -c '#!/bin/bash\\n", 0), 0u);
    // Shell quoting comes first and AppleScript escaping second. The quote in "it's" becomes '\''
    // for the shell, and its backslash is then doubled; each double quote gains a backslash. The
    // word velmo-admin fills $0 of bash -c, so "install" arrives as $1, the path as $2 and the
    // digest as $3.
    const std::string tail = " velmo-admin install '/Apps/it'\\\\''s \\\"here\\\"\\\\/"
                             "velmo-driver.tar' '" + kDigest + "'\" with administrator privileges";
    // Stops the test if the text is too short, since the subtraction below would wrap around and
    // substr would throw.
    ASSERT_GE(s.size(), tail.size());
    EXPECT_EQ(s.substr(s.size() - tail.size()), tail);

    // A restart needs no archive: the error passed in its place is ignored, and the command ends
    // after the word "restart" with no path or digest.
    auto restart = run(DriverPlan::Restart, velmo::Err(DriverError::missing_bundle("x")), true, exec);
    ASSERT_TRUE(restart);
    const std::string end = "' velmo-admin restart\" with administrator privileges";
    EXPECT_EQ(restart->message.substr(restart->message.size() - end.size()), end);
}

TEST(DriverRunner, InstallNeedsTheArchive) {
    ScriptedExec exec;
    auto missing = run(DriverPlan::Install, velmo::Err(DriverError::missing_bundle("no x")), false, exec);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), DriverError::missing_bundle("no x"));
    // The byte 0xFF never occurs in UTF-8, so this path cannot be put into the script text. It is
    // refused before the tool is called, as the count of 0 below confirms.
    auto bad_path = run(DriverPlan::Install, BundledDriver{"/tmp/\xff.tar", kDigest, {}}, false, exec);
    ASSERT_FALSE(bad_path);
    EXPECT_EQ(bad_path.error(), DriverError::missing_bundle("path is not UTF-8"));
    EXPECT_EQ(exec.calls, 0);
}

TEST(DriverRunner, FailureParsing) {
    using E = DriverError;
    struct Row {
        std::string stderr_text;
        E want;
    };
    const std::string e = "velmo-driver-error:";
    // The marker may follow other text. After it comes the kind up to the first colon, then the
    // message, trimmed, with later colons kept. A closing number such as "(1)" is dropped, but
    // "(a)", "()" and the unclosed "(12" stay. A second marker ends the first message, so
    // "restart:first (1)" gives "first". Without a marker the whole text is used, cut to 300
    // characters, or a stock sentence if it is blank.
    const Row rows[] = {
        {"0:0: execution error: User canceled. (-128)", E::cancelled()},
        {"noise\n0:0: execution error: " + e + "hash-mismatch:archive hash a is not the bundled b (1)",
         E::hash_mismatch("archive hash a is not the bundled b")},
        {e + "missing-bundle:driver archive not found (1)\n",
         E::missing_bundle("driver archive not found")},
        {e + "foreign: /x: y: z \r\n", E::script("foreign", "/x: y: z")},
        {e + "copy:cannot copy (a)", E::script("copy", "cannot copy (a)")},
        {e + "copy:cannot copy ()", E::script("copy", "cannot copy ()")},
        {e + "copy:cannot copy (12", E::script("copy", "cannot copy (12")},
        {e + "restart:first (1)" + e + "copy:second", E::script("restart", "first")},
        {e + "quarantine", E::script("quarantine", "")},
        {"", E::osascript("osascript failed with no message")},
        {" \n ", E::osascript("osascript failed with no message")},
        {std::string(500, 'x'), E::osascript(std::string(300, 'x'))},
    };
    for (const Row& r : rows) EXPECT_EQ(parse_failure(r.stderr_text), r.want) << r.stderr_text;
}

TEST(DriverRunner, SuccessMessages) {
    ScriptedExec exec;
    const BundledDriver b{"/a.tar", kDigest, {}};
    // For an uninstall the word after the marker picks the message: "absent" is still a success,
    // but says that there was nothing to remove.
    exec.answer = ExecOutput{"velmo-driver-ok:absent\n", "", true};
    EXPECT_EQ(run(DriverPlan::Uninstall, b, false, exec)->message, "The driver was not installed.");
    EXPECT_EQ(exec.program, shell_tools::tool_path(shell_tools::Tool::Osascript));
    EXPECT_EQ(exec.args.at(0), "-e");
    exec.answer = ExecOutput{"velmo-driver-ok:uninstalled\n", "", true};
    EXPECT_EQ(run(DriverPlan::Uninstall, b, false, exec)->message, "Driver removed.");
    // The prepared answer still says "uninstalled", yet restart and install report their own
    // success, so for these two the plan decides the text.
    EXPECT_EQ(run(DriverPlan::Restart, b, false, exec)->message, "Core Audio restarted.");
    EXPECT_EQ(run(DriverPlan::Install, b, false, exec)->message,
              "Driver installed. Choose “velmo Microphone” in your call app.");
    // A tool that could not be run leaves no standard error to parse, so its message becomes an
    // osascript error as it stands.
    exec.answer = velmo::Err(std::string("cannot start"));
    EXPECT_EQ(run(DriverPlan::Restart, b, false, exec).error(), DriverError::osascript("cannot start"));
}

TEST(DriverRunner, InstallMessages) {
    EXPECT_EQ(DriverError::cancelled().install_message(),
              "Cancelled. Nothing was installed, and Microphone stays off.");
    // By the time a restart can time out the driver is already in place, so the text says
    // installed but not loaded and points to the restart button.
    EXPECT_EQ(DriverError::script("restart-timeout", "x").install_message(),
              std::string("Driver installed, but macOS audio did not restart, so it is not loaded "
                          "yet. Press “Restart audio”. ") +
                  HELP_TAIL);
    EXPECT_EQ(DriverError::script("foreign", "/d is not velmo.driver").install_message(),
              "Another file is in the way (/d is not velmo.driver). Nothing was changed.");
    // This kind has no sentence of its own here, so a general one is followed by the script's
    // message.
    EXPECT_EQ(DriverError::script("copy", "cannot copy the driver").install_message(),
              "The driver could not be installed. Driver copy: cannot copy the driver");
    EXPECT_EQ(DriverError::script("bad-signature", "x").install_message().rfind(
                  "The driver's signature did not check out", 0),
              0u);
}

// --- running tools ---

TEST(DriverExec, ReadsBothPipesInFull) {
    RealExec exec;
    // A MiB on standard error before anything on standard output: reading
    // one pipe to its end first would never finish.
    auto r = exec.run("/bin/bash", {"-c", "head -c 1048576 /dev/zero | tr '\\0' e >&2; "
                                          "head -c 1048576 /dev/zero | tr '\\0' o"});
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->success);
    EXPECT_EQ(r->stdout_text, std::string(1 << 20, 'o'));
    EXPECT_EQ(r->stderr_text, std::string(1 << 20, 'e'));
}

TEST(DriverExec, StatusSignalsInputAndBadBytes) {
    RealExec exec;
    // A non-zero exit and death by a signal both return a result with success unset. An error in
    // place of a result is kept for a tool that cannot start, as in the last line, or that runs
    // out of time.
    EXPECT_FALSE(exec.run("/bin/bash", {"-c", "exit 3"})->success);
    EXPECT_FALSE(exec.run("/bin/bash", {"-c", "kill -9 $$"})->success);
    // cat returns at once only if standard input is at its end; an inherited terminal would hold
    // it until the time limit. The octal 377 is the byte 0xFF, which is not UTF-8 and comes back
    // as the three bytes of U+FFFD.
    auto r = exec.run("/bin/bash", {"-c", "cat; printf 'a\\377b'"});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->success);
    // The literal is split because a hex escape takes every hex digit that follows, and "b" is
    // one.
    EXPECT_EQ(r->stdout_text, "a\xEF\xBF\xBD" "b");
    EXPECT_FALSE(exec.run("/nonexistent/tool", {}));
}

TEST(DriverExec, TimeLimitKillsTheToolAndWhatItStarted) {
    RealExec exec(std::chrono::milliseconds(200));
    // The background sleep inherits both pipes. Killing bash alone would leave them open, and a
    // reader waiting for their end would hang for up to 60 seconds.
    auto r = exec.run("/bin/bash", {"-c", "sleep 60 & sleep 60"});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("was stopped"), std::string::npos);
}

// --- round trips through the script host stand-in ---

class DriverRoundTrip : public ::testing::Test {
protected:
    void SetUp() override {
        hal_ = dir_.path() / "hal";
        fs::create_directories(hal_);
        // Only root can change to another user. In that case the target folder is given to user
        // 65534, or the script could not write into it; any other user runs the script as itself.
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(hal_.c_str(), 65534, 65534), 0);
            ::setenv("VELMO_OSASCRIPT_RUN_AS", "65534", 1);
        }
        ::setenv("VELMO_ADMIN_TEST_HAL", hal_.c_str(), 1);
        ::unsetenv("VELMO_ADMIN_TEST_BIN");
        ::unsetenv("VELMO_OSASCRIPT_CANCEL");
    }
    // Environment variables belong to the whole process and pass to its children, so a value left
    // behind would steer the tests that run after this one.
    void TearDown() override {
        ::unsetenv("VELMO_ADMIN_TEST_HAL");
        ::unsetenv("VELMO_OSASCRIPT_RUN_AS");
        ::unsetenv("VELMO_OSASCRIPT_CANCEL");
    }
    // Packs a driver folder holding just an Info.plist and returns it with its real digest. The
    // bundle id is a parameter so that a test can build an archive that matches its digest and is
    // still refused by the script.
    BundledDriver make_archive(const std::string& bundle_id) {
        const fs::path src = dir_.path() / "src";
        write(src / "velmo.driver/Contents/Info.plist",
              "<plist><dict><key>CFBundleIdentifier</key><string>" + bundle_id +
                  "</string><key>CFBundleVersion</key><string>3.1</string></dict></plist>");
        // The quote and the space in the name send the escaping through a real shell, not just a
        // text comparison.
        const fs::path tar = dir_.path() / "it's velmo-driver.tar";
        RealExec exec;
        EXPECT_TRUE(exec.run("/usr/bin/tar", {"-cf", tar.string(), "-C", src.string(),
                                              "velmo.driver"})->success);
        // Read access for others lets user 65534 open the archive when the tests run as root.
        fs::permissions(tar, fs::perms::owner_read | fs::perms::owner_write |
                                 fs::perms::group_read | fs::perms::others_read);
        // sha256sum prints the digest first and the file name after it, so the first 64 characters
        // are the digest alone.
        auto sum = exec.run("/usr/bin/sha256sum", {tar.string()});
        return BundledDriver{tar, sum->stdout_text.substr(0, 64), "3.1"};
    }
    TempDir dir_;
    fs::path hal_;
};

TEST_F(DriverRoundTrip, InstallUninstallRestart) {
    const BundledDriver b = make_archive("ca.durnix.velmo.driver");
    auto installed = run(DriverPlan::Install, b, false);
    ASSERT_TRUE(installed) << installed.error().display();
    EXPECT_FALSE(installed->dry_run);
    RealExec exec(std::chrono::milliseconds(2000));
    // Looks at the installed plist itself, so the test does not rest on the success message; 3.1
    // is the version make_archive wrote.
    EXPECT_EQ(installed_version(exec, hal_ / "velmo.driver/Contents/Info.plist"), "3.1");

    auto restarted = run(DriverPlan::Restart, b, false);
    ASSERT_TRUE(restarted) << restarted.error().display();
    EXPECT_EQ(restarted->message, "Core Audio restarted.");
    EXPECT_EQ(run(DriverPlan::Uninstall, b, false)->message, "Driver removed.");
    EXPECT_FALSE(fs::exists(hal_ / "velmo.driver"));
    // The second removal finds nothing and still succeeds, so uninstalling twice is not an error.
    EXPECT_EQ(run(DriverPlan::Uninstall, b, false)->message, "The driver was not installed.");
}

TEST_F(DriverRoundTrip, ScriptFailureComesBackAsItsKind) {
    BundledDriver b = make_archive("com.example.other");
    auto r = run(DriverPlan::Install, b, false);
    ASSERT_FALSE(r);
    // The digest matches here, so the script gets past the hash check and stops at the bundle id.
    EXPECT_EQ(r.error(), DriverError::script("bad-bundle", "unexpected bundle id"));

    // The archive still has the wrong bundle id, but now its digest does not match either. The
    // hash error is the one reported, which fixes the order: the hash is checked before the
    // content.
    b.sha256 = std::string(64, '0');
    r = run(DriverPlan::Install, b, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), DriverError::Kind::HashMismatch);
}

TEST_F(DriverRoundTrip, DismissedPasswordPromptIsCancelled) {
    ::setenv("VELMO_OSASCRIPT_CANCEL", "1", 1);
    const BundledDriver b = make_archive("ca.durnix.velmo.driver");
    auto r = run(DriverPlan::Install, b, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), DriverError::cancelled());
    // A dismissed prompt must leave the target untouched, as the cancel message promises the user.
    EXPECT_FALSE(fs::exists(hal_ / "velmo.driver"));
}

}  // namespace
}  // namespace velmo_desktop::driver
