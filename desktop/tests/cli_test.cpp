/*
 * Checks the command-line entry point by calling dispatch in-process and comparing its exit code
 * and the text left in two string streams. The tests separate three outcomes: malformed arguments
 * give a usage line and code 2, well-formed arguments naming unusable files give one line and code
 * 1, and anything unrecognised is passed to the desktop callback. The seconds and pid parsers are
 * also tested directly, because a rejected value there has to be told apart from a parsed one.
 */
#include "velmo_desktop/cli.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

namespace velmo_desktop {
namespace {

struct Run {
    int code;
    std::string out;
    std::string err;
};

// Puts the program name in front, as in a real argv, so callers list only what follows it.
// Standard output and error are captured separately, which lets a test require that one of them
// stays empty.
Run run(std::vector<std::string> args) {
    args.insert(args.begin(), "velmo");
    std::ostringstream out;
    std::ostringstream err;
    const int code = dispatch(args, out, err);
    return {code, out.str(), err.str()};
}

TEST(Cli, UsageLinesAndExitCodes) {
    const std::string plan = std::string(kUsageDriverPlan) + "\n";
    const std::string mic = std::string(kUsageMicSelftest) + "\n";
    const std::string guard = std::string(kUsageGuard) + "\n";
    struct Row {
        std::vector<std::string> args;
        std::string err;
    };
    // Words are matched exactly, so "Install" gets the usage line just as "reinstall" does. A bad
    // pid counts as a usage error too: 4294967296 is one more than 32 bits can hold.
    const Row rows[] = {
        {{"--driver-plan"}, plan},
        {{"--driver-plan", "Install"}, plan},
        {{"--driver-plan", "reinstall"}, plan},
        {{"--mic-selftest"}, mic},
        {{"--mic-selftest", "dir"}, mic},
        {{"--default-input-guard"}, guard},
        {{"--default-input-guard", "123"}, guard},
        {{"--default-input-guard", "-1", "state"}, guard},
        {{"--default-input-guard", "", "state"}, guard},
        {{"--default-input-guard", "12 ", "state"}, guard},
        {{"--default-input-guard", "4294967296", "state"}, guard},
    };
    for (const auto& row : rows) {
        const auto r = run(row.args);
        EXPECT_EQ(r.code, 2) << row.args[0];
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(r.out, "");
    }
}

// Arguments that parse, naming files that are not there or not the right
// kind: one line and exit 1, nothing written.
TEST(Cli, ValidArgumentsNamingMissingOrWrongFilesFailWithOneLine) {
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"--mic-selftest", "dir", "in.wav", "x"},
                                               {"--default-input-guard", "+123", "state"}}) {
        const auto r = run(args);
        EXPECT_EQ(r.code, 1) << args[0];
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
    }
}

// A flag counts only in first place and in its exact case: "--SELFTEST" and "x --selftest" both
// reach the callback, which must run once and have its 42 returned unchanged.
TEST(Cli, AnythingElseIsTheDesktopApplication) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {}, {"--help"}, {"--SELFTEST"}, {"x", "--selftest"}}) {
        std::vector<std::string> full{"velmo"};
        full.insert(full.end(), args.begin(), args.end());
        std::ostringstream out, err;
        int desktop_runs = 0;
        const int code = dispatch(full, out, err, [&] {
            ++desktop_runs;
            return 42;
        });
        EXPECT_EQ(code, 42);
        EXPECT_EQ(desktop_runs, 1);
        EXPECT_EQ(out.str() + err.str(), "");
    }
}

TEST(Cli, SecondsParsing) {
    EXPECT_EQ(parse_seconds("2.5"), 2.5f);
    EXPECT_EQ(parse_seconds("+3"), 3.0f);
    EXPECT_EQ(parse_seconds("-1"), -1.0f);
    EXPECT_EQ(parse_seconds("1e1"), 10.0f);
    EXPECT_EQ(parse_seconds(".5"), 0.5f);
    EXPECT_TRUE(std::isinf(*parse_seconds("inf")));
    // 1e60 is beyond the float range and becomes infinity; it is not refused like malformed text.
    EXPECT_TRUE(std::isinf(*parse_seconds("1e60")));
    EXPECT_TRUE(std::isnan(*parse_seconds("NaN")));
    for (const char* bad : {"abc", "", "+", "1.5s", " 1", "1 ", "0x10", "--1", "+-1"}) {
        EXPECT_FALSE(parse_seconds(bad)) << bad;
    }
}

// The whole string must be digits after at most one plus sign. 4294967295 is the largest accepted
// value, and the next number is refused, not wrapped to 0.
TEST(Cli, PidParsing) {
    EXPECT_EQ(parse_pid("123"), 123u);
    EXPECT_EQ(parse_pid("+123"), 123u);
    EXPECT_EQ(parse_pid("4294967295"), 4294967295u);
    for (const char* bad : {"", "+", "-1", "12 ", " 12", "1e3", "4294967296", "++1"}) {
        EXPECT_FALSE(parse_pid(bad)) << bad;
    }
}

TEST(Cli, DriverPlanPrintsTheAppleScriptForRestartAndUninstall) {
    for (const char* word : {"restart", "uninstall"}) {
        const auto r = run({"--driver-plan", word});
        EXPECT_EQ(r.code, 0) << word;
        EXPECT_EQ(r.err, "");
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(r.out.rfind("do shell script \"/bin/bash -c '", 0), 0u);
        const std::string end =
            std::string("' velmo-admin ") + word + "\" with administrator privileges\n";
        // Stops the test on short output; otherwise the unsigned subtraction below would wrap and
        // substr would throw.
        ASSERT_GE(r.out.size(), end.size());
        EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end);
    }
}

}  // namespace
}  // namespace velmo_desktop
