/*
 * Checks how macOS privacy permissions are read and requested, against a scripted framework and
 * against small entry functions defined here. A test first sets what the framework offers or how a
 * service answers, then takes entry pointers from load() and passes them to tcc_permission or
 * tcc_request. The cases centre on what ends a request's wait: an answer, the timeout or the
 * release of the completion, with the preflight result as fallback for the last two. Script and
 * framework settings are shared by all tests, so the fixture resets them around each one.
 */
#include "velmo_system/tcc.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using privacy::testing::Script;
using velmo_system::Permission;
namespace macos = velmo_system::macos;

const std::string kMic(macos::kMicrophoneService);
const std::string kCapture(macos::kAudioCaptureService);

class Tcc : public ::testing::Test {
protected:
    void SetUp() override { privacy::testing::reset(); }
    void TearDown() override { privacy::testing::reset(); }
};

TEST_F(Tcc, PreflightCodesMapToPermissions) {
    const std::pair<std::int32_t, Permission> rows[] = {
        {0, Permission::Granted},  {1, Permission::Denied},  {2, Permission::Unknown},
        {-1, Permission::Unknown}, {7, Permission::Unknown},
    };
    // Codes other than 0 and 1 must fall to Unknown, so -1 and 7 stand for values outside the 0 to
    // 2 range.
    for (const auto& [code, want] : rows) {
        privacy::testing::set_script(kMic, Script{code, std::nullopt, {}});
        EXPECT_EQ(macos::tcc_permission(macos::tcc::load(), kMic), want) << code;
    }
    EXPECT_EQ(velmo_system::debug_text(Permission::Granted), "Granted");
    EXPECT_EQ(velmo_system::debug_text(Permission::Denied), "Denied");
    EXPECT_EQ(velmo_system::debug_text(Permission::Unknown), "Unknown");
}

TEST_F(Tcc, WithoutFrameworkEverythingIsUnknownAtOnce) {
    // The first flag is the framework itself: with it false both pointers come back null, even
    // though the flags for preflight and request are true.
    privacy::testing::set_framework({false, true, true});
    const auto entries = macos::tcc::load();
    EXPECT_EQ(entries.preflight, nullptr);
    EXPECT_EQ(entries.request, nullptr);
    EXPECT_EQ(macos::tcc_permission(entries, kCapture), Permission::Unknown);
    // The full wait: returning at all shows no wait happened.
    EXPECT_EQ(macos::tcc_request(entries, kCapture, macos::kRequestTimeout), Permission::Unknown);
    EXPECT_EQ(privacy::testing::request_count(kCapture), 0u);
}

TEST_F(Tcc, WithoutRequestEntryTheRequestIsThePreflight) {
    privacy::testing::set_framework({true, true, false});
    privacy::testing::set_script(kMic, Script::denied());
    const auto entries = macos::tcc::load();
    EXPECT_EQ(macos::tcc_request(entries, kMic, macos::kRequestTimeout), Permission::Denied);
    EXPECT_EQ(privacy::testing::request_count(kMic), 0u);
}

TEST_F(Tcc, RequestWaitsForALateAnswer) {
    privacy::testing::set_script(kMic, Script::answered_after(false, 30ms));
    privacy::testing::set_script(kCapture, Script::answered_after(true, 10ms));
    const auto entries = macos::tcc::load();
    // The answer is scheduled by the request, not by set_script, so a preflight made before it
    // still finds no decision.
    EXPECT_EQ(macos::tcc_permission(entries, kMic), Permission::Unknown);
    EXPECT_EQ(macos::tcc_request(entries, kMic, 60s), Permission::Denied);
    EXPECT_EQ(macos::tcc_request(entries, kCapture, 60s), Permission::Granted);
    // The answer also changes what the preflight reports: Unknown before the request, Denied after
    // it. The count of 1 below shows that preflights are not counted as requests.
    EXPECT_EQ(macos::tcc_permission(entries, kMic), Permission::Denied);
    EXPECT_EQ(privacy::testing::request_count(kMic), 1u);
}

TEST_F(Tcc, UnansweredRequestFallsBackToPreflightAfterTimeout) {
    // The nullopt scripts never answer, so the result after 20 ms can come only from the preflight
    // code: 1 gives Denied and 0 gives Granted.
    const std::pair<Script, Permission> rows[] = {
        {Script::undecided(), Permission::Unknown},
        {Script{1, std::nullopt, {}}, Permission::Denied},
        {Script{0, std::nullopt, {}}, Permission::Granted},
    };
    for (const auto& [script, want] : rows) {
        privacy::testing::set_script(kMic, script);
        EXPECT_EQ(macos::tcc_request(macos::tcc::load(), kMic, 20ms), want);
    }
    // Without the preflight entry the fallback is Unknown.
    privacy::testing::set_framework({true, false, true});
    // Code 0 would read as Granted, so an Unknown result proves that the preflight was not
    // consulted.
    privacy::testing::set_script(kMic, Script{0, std::nullopt, {}});
    EXPECT_EQ(macos::tcc_request(macos::tcc::load(), kMic, 20ms), Permission::Unknown);
}

// Entry points of our own, to hold the completion or drop it deterministically.
std::mutex g_held_mutex;
std::vector<privacy::Completion> g_held;
// Returns the code for Denied, so a Granted result in the tests below can come only from a
// completion called with true.
std::int32_t preflight_denied(const char*, privacy::Options) {
    return 1;
}
void request_holding(const char*, privacy::Options, privacy::Completion c) {
    std::lock_guard lock(g_held_mutex);
    g_held.push_back(std::move(c));
}
// The completion is destroyed uncalled when its by-value parameter goes away.
void request_dropping(const char*, privacy::Options, privacy::Completion) {}
void request_answering_twice(const char*, privacy::Options, privacy::Completion c) {
    c(true);
    c(false);
}

TEST_F(Tcc, AnswerAfterTheDeadlineIsLost) {
    // The held completion stays alive in g_held, so the wait ends by the 1 ms deadline and not by
    // a release.
    const macos::tcc::Tcc entries{&preflight_denied, &request_holding};
    EXPECT_EQ(macos::tcc_request(entries, kMic, 1ms), Permission::Denied);
    std::vector<privacy::Completion> held;
    {
        std::lock_guard lock(g_held_mutex);
        // Swapping empties the global under the lock and lets the completion run and be destroyed
        // outside it.
        held.swap(g_held);
    }
    ASSERT_EQ(held.size(), 1u);
    held[0](true);  // the waiter is gone; this must be harmless
    held.clear();
}

TEST_F(Tcc, ReleasedCompletionEndsTheWaitWithThePreflight) {
    const macos::tcc::Tcc entries{&preflight_denied, &request_dropping};
    // Would wait 300 s if the dropped completion went unnoticed.
    EXPECT_EQ(macos::tcc_request(entries, kMic, macos::kRequestTimeout), Permission::Denied);
    // The scripted framework does the same when a pending prompt is reset.
    privacy::testing::set_script(kMic, Script{1, std::nullopt, {}});
    const auto scripted = macos::tcc::load();
    // The reset must wait until the request is counted; done earlier, it would find no pending
    // prompt to drop. If the request never arrived, this loop would not end and join() would hang.
    std::thread resetter([] {
        while (privacy::testing::request_count(kMic) == 0) std::this_thread::sleep_for(1ms);
        privacy::testing::reset();
    });
    const Permission p = macos::tcc_request(scripted, kMic, macos::kRequestTimeout);
    resetter.join();
    // Denied if the preflight ran before the reset, Granted (the reset world) after.
    EXPECT_NE(p, Permission::Unknown);
}

TEST_F(Tcc, FirstOfSeveralAnswersCounts) {
    const macos::tcc::Tcc entries{&preflight_denied, &request_answering_twice};
    // The entry answers true, then false. Letting the last answer win would give Denied, as would
    // the preflight fallback.
    EXPECT_EQ(macos::tcc_request(entries, kMic, macos::kRequestTimeout), Permission::Granted);
}

TEST_F(Tcc, ScenarioFileDrivesTheAnswers) {
    const std::string path = std::string(VELMO_BINARY_DIR) + "/tcc_scenario.json";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // load_scenario reads it.
    std::ofstream(path) << R"({"permissions": {"kTCCServiceAudioCapture": "denied",
                                               "kTCCServiceMicrophone": "never"}})";
    ASSERT_EQ(privacy::testing::load_scenario(path), "");
    const auto entries = macos::tcc::load();
    EXPECT_EQ(macos::tcc_permission(entries, kCapture), Permission::Denied);
    EXPECT_EQ(macos::tcc_request(entries, kCapture, 60s), Permission::Denied);
    // A "never" service leaves the request unanswered, hence the short timeout; the preflight then
    // has no decision to report.
    EXPECT_EQ(macos::tcc_request(entries, kMic, 20ms), Permission::Unknown);
}

TEST_F(Tcc, GetLoadsOnceForAllThreads) {
    // Sized before the threads start, so each one writes its own element without a lock and no
    // reallocation can move them. The joins must come before the elements are read.
    std::vector<const macos::tcc::Tcc*> seen(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] { seen[i] = &macos::tcc::get(); });
    }
    for (auto& t : threads) t.join();
    // Equal addresses show one shared table. Since it is loaded once, calling get() under an
    // altered framework would carry those entries into later tests; load() suits such cases.
    for (const auto* p : seen) EXPECT_EQ(p, &macos::tcc::get());
    // Without a scenario both services are granted.
    EXPECT_NE(macos::tcc::get().preflight, nullptr);
    EXPECT_EQ(macos::tcc_permission(kCapture), Permission::Granted);
    EXPECT_EQ(macos::tcc_request(kMic), Permission::Granted);
}

}  // namespace
