/*
 * Exercises a simulated permission framework the way a client reaches it: open the library, look
 * up two functions by name, then call them. Preflight reports the current state at once, while
 * request delivers its answer later through a completion on the simulator's queue. Scripts set per
 * service or loaded from a scenario file decide both. That state is shared by the whole process,
 * so the fixture resets it around each test, and the scenario variable is tested in separate
 * processes.
 */
#include "privacy/privacy.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using privacy::testing::Script;

constexpr const char* kPath = "/System/Library/PrivateFrameworks/TCC.framework/Versions/A/TCC";
constexpr const char* kCapture = "kTCCServiceAudioCapture";
constexpr const char* kMic = "kTCCServiceMicrophone";

// A null pointer means that the library did not open or lacks that function, so tests check for it
// before calling.
struct Entries {
    privacy::PreflightFn preflight = nullptr;
    privacy::RequestFn request = nullptr;
};

Entries load() {
    Entries e;
    privacy::Library* lib = privacy::open(kPath, privacy::kLazy);
    if (!lib) return e;
    e.preflight =
        reinterpret_cast<privacy::PreflightFn>(privacy::symbol(lib, "TCCAccessPreflight"));
    e.request = reinterpret_cast<privacy::RequestFn>(privacy::symbol(lib, "TCCAccessRequest"));
    return e;
}

// Collects completion answers with the queue label they ran on.
struct Answers {
    // Guards both vectors, which the simulator's queue fills while the test thread waits.
    std::mutex m;
    std::condition_variable cv;
    std::vector<bool> got;
    std::vector<std::string> labels;

    // The completion captures this, so the Answers object must outlive every callback still able
    // to run.
    privacy::Completion completion() {
        return [this](bool granted) {
            std::lock_guard lock(m);
            got.push_back(granted);
            // Read inside the callback, so it names the queue that delivered the answer and not
            // the one that made the request.
            labels.push_back(dispatch::Queue::current_label());
            cv.notify_all();
        };
    }
    bool wait_for(std::size_t n, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(m);
        // The predicate counts all answers so far, not new ones: a second request on the same
        // object waits for 2. A timeout returns false.
        return cv.wait_for(lock, limit, [&] { return got.size() >= n; });
    }
    std::size_t count() {
        std::lock_guard lock(m);
        return got.size();
    }
};

// The temporary stream closes before the path is returned, so the file is complete. Writing the
// same name again replaces the old text.
std::string write_file(const std::string& name, const std::string& text) {
    const std::string path = std::string(VELMO_BINARY_DIR) + "/" + name;
    std::ofstream(path) << text;
    return path;
}

class Privacy : public ::testing::Test {
protected:
    void SetUp() override { privacy::testing::reset(); }
    void TearDown() override { privacy::testing::reset(); }
};

TEST_F(Privacy, WithoutScenarioEveryServiceIsGrantedOffTheCallersThread) {
    const Entries e = load();
    ASSERT_NE(e.preflight, nullptr);
    ASSERT_NE(e.request, nullptr);
    // The tests read preflight as 0 for granted, 1 for denied and 2 for not yet decided.
    EXPECT_EQ(e.preflight(kCapture, nullptr), 0);
    EXPECT_EQ(e.preflight(kMic, nullptr), 0);

    Answers answers;
    e.request(kMic, nullptr, answers.completion());
    ASSERT_TRUE(answers.wait_for(1));
    EXPECT_TRUE(answers.got[0]);
    EXPECT_EQ(answers.labels[0], "velmo.sim.privacy");
    EXPECT_EQ(privacy::testing::request_count(kMic), 1u);
}

TEST_F(Privacy, LoaderFindsOnlyWhatTheFrameworkHas) {
    EXPECT_EQ(privacy::open("/usr/lib/libother.so", privacy::kLazy), nullptr);
    privacy::Library* lib = privacy::open(kPath, privacy::kLazy);
    ASSERT_NE(lib, nullptr);
    EXPECT_EQ(privacy::symbol(lib, "TCCAccessReset"), nullptr);
    EXPECT_EQ(privacy::symbol(nullptr, "TCCAccessPreflight"), nullptr);

    // The flags stand, in order, for the library itself, the preflight function and the request
    // function. The entries are loaded again after each change because a lookup reflects the
    // framework as it is at that moment.
    privacy::testing::set_framework({true, true, false});
    Entries e = load();
    EXPECT_NE(e.preflight, nullptr);
    EXPECT_EQ(e.request, nullptr);
    privacy::testing::set_framework({true, false, true});
    e = load();
    EXPECT_EQ(e.preflight, nullptr);
    EXPECT_NE(e.request, nullptr);
    privacy::testing::set_framework({false, true, true});
    EXPECT_EQ(privacy::open(kPath, privacy::kLazy), nullptr);
}

TEST_F(Privacy, ScriptedAnswersAndTheirEffectOnPreflight) {
    privacy::testing::set_script(kCapture, Script::denied());
    privacy::testing::set_script(kMic, Script::answered_after(true, 30ms));
    const Entries e = load();
    EXPECT_EQ(e.preflight(kCapture, nullptr), 1);
    // An answer that is scripted but still to come counts as undecided until a request has
    // delivered it.
    EXPECT_EQ(e.preflight(kMic, nullptr), 2);

    Answers denied;
    e.request(kCapture, nullptr, denied.completion());
    ASSERT_TRUE(denied.wait_for(1));
    EXPECT_FALSE(denied.got[0]);

    Answers late;
    // Taken before the request, so the measured time covers the whole scripted delay and a slow
    // machine can only lengthen it.
    const auto start = std::chrono::steady_clock::now();
    e.request(kMic, nullptr, late.completion());
    ASSERT_TRUE(late.wait_for(1));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    EXPECT_TRUE(late.got[0]);
    // Once answered, the preflight reports the answer and a new request answers at once.
    EXPECT_EQ(e.preflight(kMic, nullptr), 0);
    e.request(kMic, nullptr, late.completion());
    ASSERT_TRUE(late.wait_for(2));
    EXPECT_TRUE(late.got[1]);
}

TEST_F(Privacy, UnansweredPromptHoldsItsCompletionUntilReset) {
    privacy::testing::set_script(kMic, Script::undecided());
    const Entries e = load();
    Answers answers;
    // A copy is kept here so that its use count shows whether the framework holds another
    // reference.
    privacy::Completion c = answers.completion();
    e.request(kMic, nullptr, c);
    // Draining first lets queued work finish, so a count of 0 means that no answer was sent and
    // not merely that it is late.
    privacy::testing::drain();
    EXPECT_EQ(answers.count(), 0u);
    EXPECT_EQ(c.use_count(), 2);  // the framework keeps it
    EXPECT_EQ(e.preflight(kMic, nullptr), 2);
    privacy::testing::reset();
    // Reset releases the framework's reference without calling the completion, so the use count
    // falls from 2 to 1 and the answer count stays at 0.
    EXPECT_EQ(c.use_count(), 1);
    EXPECT_EQ(answers.count(), 0u);
}

TEST_F(Privacy, ResetDropsAnswersStillDue) {
    // Never due before the reset below.
    privacy::testing::set_script(kMic, Script::answered_after(false, 60s));
    const Entries e = load();
    Answers answers;
    e.request(kMic, nullptr, answers.completion());
    privacy::testing::reset();
    // The wait must time out. Its 150 ms give an answer wrongly released by the reset a chance to
    // show up.
    EXPECT_FALSE(answers.wait_for(1, 150ms));
    EXPECT_EQ(e.preflight(kMic, nullptr), 0);  // back to the default grant
}

TEST_F(Privacy, ScenarioFileScriptsServicesAndFramework) {
    const auto path = write_file("privacy_scenario_ok.json", R"({
        "devices": [],
        "privacy_framework": {"preflight": true, "request": true},
        "permissions": {
            "kTCCServiceAudioCapture": "denied",
            "kTCCServiceMicrophone": {"answer": "granted", "after_ms": 20},
            "kTCCServiceCamera": {"preflight": 7, "answer": null}
        }
    })");
    // load_scenario returns the fault as text, so an empty string means success.
    ASSERT_EQ(privacy::testing::load_scenario(path), "");
    const Entries e = load();
    EXPECT_EQ(e.preflight(kCapture, nullptr), 1);
    EXPECT_EQ(e.preflight(kMic, nullptr), 2);
    // A numeric preflight is passed through unchanged, even outside the usual 0 to 2.
    EXPECT_EQ(e.preflight("kTCCServiceCamera", nullptr), 7);
    Answers answers;
    e.request(kMic, nullptr, answers.completion());
    ASSERT_TRUE(answers.wait_for(1));
    EXPECT_TRUE(answers.got[0]);

    // A new scenario replaces the whole script: the capture denial is gone.
    const auto next = write_file("privacy_scenario_next.json",
                                 R"({"permissions": {"kTCCServiceMicrophone": "denied"}})");
    ASSERT_EQ(privacy::testing::load_scenario(next), "");
    // The function pointers were looked up under the previous scenario and still report the new
    // one, because the answers are consulted at each call.
    EXPECT_EQ(e.preflight(kCapture, nullptr), 0);
    EXPECT_EQ(e.preflight(kMic, nullptr), 1);

    const auto off = write_file("privacy_scenario_off.json", R"({"privacy_framework": false})");
    ASSERT_EQ(privacy::testing::load_scenario(off), "");
    EXPECT_EQ(privacy::open(kPath, privacy::kLazy), nullptr);
}

TEST_F(Privacy, BadScenarioFilesAreRejectedWithTheirFault) {
    struct Row {
        const char* text;
        // Part of the expected message. For nested settings it includes the key, so the author of
        // a scenario can find the bad entry.
        const char* fault;
    };
    const Row rows[] = {
        {"{", "not a JSON object"},
        {"[]", "not a JSON object"},
        {R"({"privacy_framework": "yes"})", "privacy_framework"},
        {R"({"privacy_framework": {"request": 1}})", "privacy_framework.request"},
        {R"({"permissions": []})", "permissions"},
        {R"({"permissions": {"kTCCServiceMicrophone": "maybe"}})", "unknown answer"},
        {R"({"permissions": {"kTCCServiceMicrophone": {"answer": true}}})", ".answer"},
        {R"({"permissions": {"kTCCServiceMicrophone": {"after_ms": -1}}})", ".after_ms"},
        {R"({"permissions": {"kTCCServiceMicrophone": {"preflight": "soon"}}})", ".preflight"},
    };
    for (const auto& r : rows) {
        const auto path = write_file("privacy_scenario_bad.json", r.text);
        const std::string err = privacy::testing::load_scenario(path);
        EXPECT_NE(err.find(r.fault), std::string::npos) << r.text << " -> " << err;
    }
    EXPECT_NE(privacy::testing::load_scenario("/nonexistent/scenario.json").find("cannot read"),
              std::string::npos);
    // A rejected file changes nothing.
    EXPECT_EQ(load().preflight(kMic, nullptr), 0);
}

// The scenario variable is read on first use, so these run in a fresh process.
TEST(PrivacyScenarioVariable, ReadOnFirstUse) {
    // The threadsafe style starts the test binary again for each death test instead of only
    // forking. A forked child would inherit a simulator that earlier tests had already used, and
    // the variable would no longer be read.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto path = write_file("privacy_scenario_env.json",
                                 R"({"permissions": {"kTCCServiceMicrophone": "denied"}})");
    EXPECT_EXIT(
        {
            setenv("VELMO_SIM_SCENARIO", path.c_str(), 1);
            const Entries e = load();
            const bool ok = e.preflight && e.preflight(kMic, nullptr) == 1 &&
                            e.preflight(kCapture, nullptr) == 0;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // Here a bad file must end the process on first use. EXPECT_DEATH matches the fault on stderr,
    // and it fails if load() simply returns.
    const auto bad = write_file("privacy_scenario_env_bad.json", R"({"permissions": 3})");
    EXPECT_DEATH(
        {
            setenv("VELMO_SIM_SCENARIO", bad.c_str(), 1);
            (void)load();
        },
        "permissions: expected an object");
}

}  // namespace
