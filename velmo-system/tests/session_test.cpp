/*
 * Exercises building, running and destroying a Session against a simulated audio world, then
 * drives io_proc directly with hand-made buffers. The Session tests share a fixture that resets
 * the world and hands each build a fresh Shared block, whose flags and counters are read back
 * afterwards. The clock is manual, so audio advances when a test calls step, and recorded speaker
 * output can be compared frame by frame. Clean teardown is checked by counting taps, devices and
 * threads before and after. The io_proc tests bypass the world and rebuild the pipeline between
 * runs, because delayed audio and meters carry over.
 */
#include "velmo_system/session.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <vector>

#include "hal/sim.hpp"
#include "privacy/privacy.hpp"
#include "velmo/realtime.hpp"

namespace velmo_system::macos {
namespace {

using hal::sim::World;

// Linux lists one directory per live thread under /proc/self/task, so counting the entries before
// and after a session shows whether it left a thread running.
std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

// Asks for the byte size of the system object's list and divides by four, the size of one object
// id. A failed query also gives 0, so it looks the same as an empty list.
std::uint32_t object_count(hal::Selector selector) {
    std::uint32_t size = 0;
    const hal::PropertyAddress addr{selector, hal::kScopeGlobal, hal::kElementMain};
    if (hal::get_property_data_size(hal::kSystemObject, addr, 0, nullptr, &size) != 0) return 0;
    return size / 4;
}

// The string comes back as a reference this function must release, so the text is copied out
// first. An empty result means the read failed or gave no string.
std::string device_uid(hal::ObjectId dev) {
    hal::cf::StringRef s = nullptr;
    std::uint32_t size = sizeof s;
    if (hal::get_property_data(dev, {hal::kDeviceUid}, 0, nullptr, &size, &s) != 0 || !s) return {};
    const std::string text = s->to_utf8_lossy();
    hal::cf::release(s);
    return text;
}

class SessionTest : public testing::Test {
protected:
    void SetUp() override {
        privacy::testing::reset();
        World::get().reset({.mode = hal::sim::ClockMode::Manual, .world_id = {}});
        shared_ = std::make_shared<Shared>();
    }
    void TearDown() override {
        World::get().reset({.mode = hal::sim::ClockMode::Manual, .world_id = {}});
    }

    // Also makes the new device the default output, which build depends on because it names no
    // device itself.
    hal::ObjectId add_speakers(double rate = 48000.0, std::uint32_t channels = 2) {
        hal::sim::DeviceSpec spec;
        spec.uid = "spk";
        spec.name = "Speakers";
        spec.rate_hz = rate;
        spec.output_channels = channels;
        const auto id = World::get().add_device(spec);
        World::get().set_default_output(id);
        return id;
    }

    // The notifier captures this fixture and may run on another thread, hence the atomic counter.
    // The session must be destroyed before the fixture; tests ensure that by holding it in a local
    // variable.
    velmo::Result<std::unique_ptr<Session>, Error> build() {
        return Session::build(std::nullopt, shared_, [this] { ++notified_; });
    }

    std::shared_ptr<Shared> shared_;
    std::atomic<int> notified_{0};
};

TEST_F(SessionTest, BuildsTheAggregateAroundTheDefaultOutputAndTearsItDown) {
    add_speakers();
    const auto taps = object_count(hal::kTaps);
    const auto devices = object_count(hal::kDevices);
    const auto threads = thread_count();
    {
        auto s = build();
        ASSERT_TRUE(s) << s.error().to_string();
        const SessionInfo& info = (*s)->info();
        EXPECT_EQ(info.device, "Speakers");
        EXPECT_EQ(info.backend, "Core Audio process tap");
        EXPECT_EQ(info.sample_rate, 48000u);
        EXPECT_EQ(info.detail, "tap 48000 Hz x2 \u2192 48000 Hz, 256 frame buffers");
        // 960 frames of engine delay plus two 256-frame buffers make 1472 frames; at 48 frames per
        // millisecond that is about 30.67 ms.
        EXPECT_FLOAT_EQ(info.latency_ms, (960.0f + 512.0f) / 48.0f);
        EXPECT_EQ(info.engine_latency_ms, 0.0f);
        const std::string uid = device_uid((*s)->aggregate_device());
        EXPECT_EQ(uid.rfind("com.durnix.velmo.aggregate.", 0), 0u) << uid;
        EXPECT_EQ(uid.size(), std::string("com.durnix.velmo.aggregate.").size() + 36);
        EXPECT_EQ(object_count(hal::kTaps), taps + 1);
    }
    // Closing the inner scope destroyed the session, so the counts must be back at the values
    // taken before it was built.
    EXPECT_EQ(object_count(hal::kTaps), taps);
    EXPECT_EQ(object_count(hal::kDevices), devices);
    EXPECT_EQ(thread_count(), threads);
}

TEST_F(SessionTest, NamelessDeviceShowsItsUidAndUnreadableRangeKeepsTheDeviceBuffer) {
    const auto spk = add_speakers();
    // Limited to the speakers' object id, so only this device's name is unreadable; the fault
    // below names no object.
    World::get().inject_fault(
        {.operation = hal::sim::Operation::Get, .selector = hal::kName, .object = spk});
    World::get().inject_fault(
        {.operation = hal::sim::Operation::Get, .selector = hal::kBufferFrameSizeRange});
    auto s = build();
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ((*s)->info().device, "spk");
    // The device's own 512 frames: nothing was written.
    EXPECT_NE((*s)->info().detail.find("512 frame buffers"), std::string::npos);
}

// Walks the build sequence, breaking one step per row. Later rows get further before failing, so
// they have more to undo: a failed Start must remove the tap, the aggregate device and the
// callback. The expected text also pins how codes are printed: four-character codes appear quoted,
// such as 'what', while kParamError appears as the plain number -50.
TEST_F(SessionTest, EachFailedStepReportsItsTextAndLeavesNothingBehind) {
    using hal::sim::Operation;
    struct Row {
        hal::sim::Fault fault;
        std::string text;
    };
    const Row rows[] = {
        {{Operation::Get, hal::kDefaultOutputDevice, 0, hal::kUnspecifiedError, -1},
         "reading the default output device failed ('what')"},
        {{Operation::Get, hal::kDeviceUid, 0, hal::kBadObject, -1},
         "reading the output device id failed ('!obj')"},
        {{Operation::Get, hal::kTranslatePidToProcess, 0, hal::kParamError, -1},
         "finding this process in Core Audio failed (-50)"},
        {{Operation::CreateTap, 0, 0, hal::kUnspecifiedError, -1},
         "creating the audio tap failed ('what')"},
        {{Operation::Get, hal::kTapFormat, 0, hal::kUnspecifiedError, -1},
         "reading the tap format failed ('what')"},
        {{Operation::CreateAggregate, 0, 0, hal::kIllegalOperation, -1},
         "creating the aggregate device failed ('nope')"},
        {{Operation::Get, hal::kNominalSampleRate, 0, hal::kUnspecifiedError, -1},
         "reading the sample rate failed ('what')"},
        {{Operation::CreateIoProc, 0, 0, hal::kUnspecifiedError, -1},
         "installing the audio callback failed ('what')"},
        {{Operation::Start, 0, 0, hal::kNotReady, -1}, "starting audio failed ('nrdy')"},
    };
    add_speakers();
    const auto taps = object_count(hal::kTaps);
    const auto devices = object_count(hal::kDevices);
    const auto threads = thread_count();
    for (const auto& row : rows) {
        // Faults from the previous row are dropped first; otherwise an earlier step would keep
        // failing and hide the one under test.
        World::get().clear_faults();
        World::get().inject_fault(row.fault);
        auto s = build();
        ASSERT_FALSE(s) << row.text;
        EXPECT_EQ(s.error().to_string(), row.text);
        // Compared with the baseline taken before the loop, so something leaked by one row also
        // shows up in the rows after it.
        EXPECT_EQ(object_count(hal::kTaps), taps) << row.text;
        EXPECT_EQ(object_count(hal::kDevices), devices) << row.text;
        EXPECT_EQ(thread_count(), threads) << row.text;
    }
    // A listener that cannot be added is not an error.
    World::get().clear_faults();
    World::get().inject_fault({.operation = Operation::AddListener});
    EXPECT_TRUE(build());
}

TEST_F(SessionTest, NoOutputDeviceAndRefusedPermission) {
    // Id 0 stands for no default device, which must be reported as its own error and not as a
    // failed read.
    World::get().set_default_output(0);
    auto s = build();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().to_string(), "there is no output device");

    add_speakers();
    privacy::testing::set_script("kTCCServiceAudioCapture", privacy::testing::Script::denied());
    s = build();
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().is_system_audio_denied());
}

TEST_F(SessionTest, UnsupportedRateFailsWithThePipelineError) {
    add_speakers(44101.0);
    auto s = build();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().to_string(), "unsupported device rate 44101 Hz");
    // The world starts without taps, so zero here means the failed build kept none.
    EXPECT_EQ(object_count(hal::kTaps), 0u);
}

TEST_F(SessionTest, DefaultOutputChangeCallsTheNotifier) {
    add_speakers();
    auto s = build();
    ASSERT_TRUE(s);
    hal::sim::DeviceSpec other;
    other.uid = "hp";
    other.name = "Headphones";
    World::get().set_default_output(World::get().add_device(other));
    // Polls in real time because the notification need not arrive before set_default_output
    // returns. The loop gives up after 200 waits of 5 ms, about one second. More than one call is
    // accepted below.
    for (int i = 0; i < 200 && notified_ == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(notified_.load(), 1);
}

// Plays a periodic impulse, first straight to the speakers, then through the
// filter (passthrough), and checks where the filtered impulses land relative
// to the originals.
void impulse_through_filter(SessionTest* t, double rate, std::shared_ptr<Shared> shared,
                            std::uint64_t want_reported) {
    auto& w = World::get();
    hal::sim::DeviceSpec spec;
    spec.uid = "spk";
    spec.name = "Speakers";
    spec.rate_hz = rate;
    const auto spk = w.add_device(spec);
    w.set_default_output(spk);
    constexpr std::uint32_t kPeriod = 9600;
    hal::sim::PlayerSpec player;
    player.name = "clicks";
    player.source.kind = hal::sim::SourceKind::Impulse;
    player.source.amplitude = 0.5f;
    player.source.period_frames = kPeriod;
    w.add_player(player);
    w.record(spk, true);
    // 60 periods of 512 frames are 30720 frames, a little over three click periods of 9600, so at
    // least one click is recorded before the filter exists.
    w.step(60);  // 60 periods of 512 frames: several impulses straight through
    const auto direct = w.recorded(spk);
    const std::size_t direct_frames = direct.size() / 2;
    std::size_t first = direct_frames;
    for (std::size_t i = 0; i < direct_frames; ++i) {
        // Samples are interleaved stereo, so 2 * i is the left channel. Half of the 0.5 amplitude
        // serves as the threshold for a click.
        if (direct[2 * i] > 0.25f) {
            first = i;
            break;
        }
    }
    ASSERT_LT(first, direct_frames);

    // Processing is off so the clicks keep their shape, yet the engine's delay still applies and
    // can be measured.
    shared->enabled.store(false);
    auto s = Session::build(std::nullopt, shared, [] {});
    ASSERT_TRUE(s) << s.error().to_string();
    const std::uint64_t reported = (*s)->latency_frames();
    EXPECT_EQ(reported, want_reported);
    EXPECT_NEAR((*s)->info().latency_ms,
                static_cast<float>(reported) * 1000.0f / static_cast<float>(rate), 0.01f);
    // The stand-in's tap and speakers each add one device buffer, as hardware
    // does, so the impulse lands at the reported figure itself.
    const std::uint64_t q = reported;
    w.step(400);
    const auto all = w.recorded(spk);
    const std::size_t frames = all.size() / 2;
    std::size_t seen = 0;
    // Every click heard once the filter runs sits Q frames after a click of
    // the player's schedule: the originals are muted.
    for (std::size_t i = direct_frames + 2 * kPeriod; i < frames; ++i) {
        if (std::abs(all[2 * i]) > 0.25f) {
            // Distance from the latest scheduled click. Adding kPeriod first keeps the unsigned
            // subtraction from wrapping. With first = 100 and a click at i = 49572, this is 59072
            // % 9600 = 1472. It only works while the latency is shorter than one period.
            const std::size_t phase = (i + kPeriod - first % kPeriod) % kPeriod;
            EXPECT_LE(phase, q + 1) << "at " << i;
            // Together with the line above this allows one frame either way; adding 1 to phase
            // avoids subtracting from an unsigned value.
            EXPECT_GE(phase + 1, q) << "at " << i;
            ++seen;
            // Jumps past the rest of this click, so neighbouring samples above the threshold are
            // not counted as further clicks.
            i += 64;
        }
    }
    // Without this minimum the test would pass on a silent recording, since the checks above run
    // only when a click is found.
    EXPECT_GE(seen, 5u);
    (void)t;
}

TEST_F(SessionTest, ImpulseArrivesAtTheReportedLatencyAt48kHz) {
    // No bridge; 20 ms of engine; two 256-frame buffers.
    impulse_through_filter(this, 48000.0, shared_, 960 + 512);
}

TEST_F(SessionTest, ImpulseArrivesAtTheReportedLatencyAt44100Hz) {
    // Bridge (147 + 147 + 73 + 73), 20 ms of engine, two 256-frame buffers.
    impulse_through_filter(this, 44100.0, shared_, 440 + 882 + 512);
}

TEST_F(SessionTest, PlayersAreMutedAndTheirProcessedSoundReachesTheSpeakers) {
    auto& w = World::get();
    const auto spk = add_speakers();
    hal::sim::PlayerSpec player;
    player.name = "tone";
    player.source.kind = hal::sim::SourceKind::Sine;
    player.source.frequency_hz = 1000.0;
    player.source.amplitude = 0.25f;
    w.add_player(player);
    shared_->enabled.store(false);
    auto s = build();
    ASSERT_TRUE(s);
    w.record(spk, true);
    w.step(100);
    const auto heard = w.recorded(spk);
    const std::size_t latency = (*s)->latency_frames();
    // Guarantees that the second loop, which starts 2000 frames after the latency, has at least
    // 2800 frames to look at, or about 58 cycles of the 1 kHz tone.
    ASSERT_GT(heard.size() / 2, latency + 4800);
    // Muted at the source: silence until the filtered sound arrives.
    float before = 0.0f;
    // Covers frames 0 to 359, well inside the 1472-frame latency, so even a faint leak of the
    // original tone would make the peak non-zero.
    for (std::size_t i = 0; i + 600 < 960; ++i) before = std::max(before, std::abs(heard[2 * i]));
    EXPECT_EQ(before, 0.0f);
    float after = 0.0f;
    for (std::size_t i = latency + 2000; i < heard.size() / 2; ++i) {
        after = std::max(after, std::abs(heard[2 * i]));
    }
    EXPECT_NEAR(after, 0.25f, 0.01f);
    EXPECT_GT(shared_->callbacks.load(), 0u);
    EXPECT_NEAR(shared_->in_peak.load(), 0.25f, 0.01f);
}

TEST_F(SessionTest, SteadyStateIoAllocatesAndBlocksNothing) {
    auto& w = World::get();
    add_speakers(44100.0);
    hal::sim::PlayerSpec player;
    player.source.kind = hal::sim::SourceKind::Noise;
    w.add_player(player);
    auto s = build();
    ASSERT_TRUE(s);
    // Lets start-up work finish before the counters are cleared, so only steady running is
    // measured. The 44.1 kHz device brings the rate bridge into the path as well.
    w.step(50);
    velmo::rt::reset_counts();
    w.step(200);
    EXPECT_EQ(velmo::rt::counts().allocations, 0u);
    EXPECT_EQ(velmo::rt::counts().blocking_locks, 0u);
}

// io_proc on hand-made buffers.
class IoProcTest : public testing::Test {
protected:
    // Tests also call this between runs to get an empty delay line and zeroed meters. The
    // 8192-sample scratch buffers hold 4096 stereo frames, the largest chunk.
    void SetUp() override {
        shared_ = std::make_shared<Shared>();
        shared_->enabled.store(false);
        auto p = Pipeline::with_channels(48000, 2, std::nullopt, shared_);
        ASSERT_TRUE(p);
        state_.pipeline = std::move(*p);
        state_.input.assign(8192, 0.0f);
        state_.output.assign(8192, 0.0f);
    }
    // Runs `frames` frames of a constant (0.5, 0.25) tap through an output
    // buffer of `channels`; returns the output.
    std::vector<float> run(std::size_t frames, std::uint32_t channels, std::uint32_t tap_index = 0,
                           std::uint32_t input_buffers = 1, bool null_tap = false) {
        state_.tap_index = tap_index;
        std::vector<float> tap(frames * 2);
        for (std::size_t i = 0; i < frames; ++i) {
            tap[2 * i] = 0.5f;
            tap[2 * i + 1] = 0.25f;
        }
        std::vector<hal::Buffer> in_bufs(input_buffers);
        for (auto& b : in_bufs) {
            b.channels = 2;
            b.byte_size = static_cast<std::uint32_t>(tap.size() * sizeof(float));
            b.data = null_tap ? nullptr : tap.data();
        }
        hal::BufferList in{input_buffers, in_bufs.data()};
        // Filled with 9.0, a value the tap never produces, so samples io_proc fails to write stand
        // out. The second output buffer must come back as zeros.
        std::vector<float> out(frames * channels, 9.0f);
        std::vector<float> second(64, 9.0f);
        hal::Buffer out_bufs[2] = {
            {channels, static_cast<std::uint32_t>(out.size() * sizeof(float)), out.data()},
            {2, static_cast<std::uint32_t>(second.size() * sizeof(float)), second.data()}};
        hal::BufferList outl{2, out_bufs};
        io_proc(1, nullptr, &in, nullptr, &outl, nullptr, &state_);
        for (float v : second) EXPECT_EQ(v, 0.0f);
        return out;
    }
    std::shared_ptr<Shared> shared_;
    IoState state_;
};

TEST_F(IoProcTest, ChannelLayoutsOfTheOutput) {
    // Past the engine's 960-frame delay the tap's constant shows through.
    auto mono = run(2000, 1);
    // A mono output gets the average of both channels: (0.5 + 0.25) / 2 = 0.375.
    EXPECT_FLOAT_EQ(mono[1500], 0.375f);
    SetUp();
    auto six = run(2000, 6);
    EXPECT_FLOAT_EQ(six[1500 * 6], 0.5f);
    EXPECT_FLOAT_EQ(six[1500 * 6 + 1], 0.25f);
    for (int c = 2; c < 6; ++c) EXPECT_EQ(six[1500 * 6 + c], 0.0f);
}

TEST_F(IoProcTest, LongCyclesAreCutIntoChunksOf4096) {
    run(5000, 2);
    // 5000 frames split into 4096 and 904, and the counter goes up once per chunk, not once per
    // io_proc call.
    EXPECT_EQ(shared_->callbacks.load(), 2u);
    EXPECT_EQ(shared_->frames.load(), 5000u);
}

TEST_F(IoProcTest, MissingOrNullTapBuffersFeedSilence) {
    // Tap expected at index 2 but only one input buffer arrives.
    auto out = run(2000, 2, 2, 1);
    EXPECT_EQ(shared_->in_peak.load(), 0.0f);
    // Sample 3000 is the left channel of frame 1500, past the 960-frame delay, so it would carry
    // 0.5 if the wrong buffer had been read.
    EXPECT_EQ(out[3000], 0.0f);
    EXPECT_EQ(shared_->silent_blocks.load(), 1u);
    // A buffer with a size but no data counts as no frames.
    SetUp();
    run(2000, 2, 0, 1, true);
    EXPECT_EQ(shared_->in_peak.load(), 0.0f);
}

}  // namespace
}  // namespace velmo_system::macos
