#include "velmo_system/mic_session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>
#include <vector>

#include "hal/sim.hpp"
#include "privacy/privacy.hpp"
#include "velmo_core/zkr.hpp"
#include "velmo_system/mic_devices.hpp"

namespace velmo_system::macos_mic {
namespace {

using namespace std::chrono_literals;
using hal::sim::World;

std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

// A Standard model whose mask is 1 everywhere: the engine passes sound on.
using velmo_core::zkr::pass_through_model;

template <class Pred>
bool wait_for(Pred done) {
    for (int i = 0; i < 10000 && !done(); ++i) std::this_thread::sleep_for(1ms);
    return done();
}

std::uint32_t running_somewhere(hal::ObjectId device) {
    std::uint32_t v = 0;
    std::uint32_t size = sizeof v;
    (void)hal::get_property_data(device, {hal::kDeviceIsRunningSomewhere}, 0, nullptr, &size, &v);
    return v;
}

class MicSessionTest : public testing::Test {
protected:
    void SetUp() override {
        privacy::testing::reset();
        auto& w = World::get();
        w.reset({.mode = hal::sim::ClockMode::Manual, .world_id = {}});
        w.driver_install("1.0.0");
        w.driver_load();
        hal::sim::DeviceSpec mic;
        mic.uid = "usb-mic";
        mic.name = "USB Mic";
        mic.rate_hz = 44100.0;
        mic.input_channels = 2;
        mic.output_channels = 0;
        mic.transport = hal::kTransportUsb;
        mic.input.kind = hal::sim::SourceKind::Sine;
        mic.input.frequency_hz = 1000.0;
        mic.input.amplitude = 0.25f;
        mic_ = w.add_device(mic);
        w.set_default_input(mic_);
        hal::sim::DeviceSpec spk;
        spk.uid = "spk";
        spk.name = "Speakers";
        spk.output_data_source = hal::kDataSourceInternalSpeaker;
        speakers_ = w.add_device(spk);
        w.set_default_output(speakers_);
        loopback_ = *w.find_device(hal::sim::kDriverLoopbackUid);
        config_.model = pass_through_model();
        shared_ = std::make_shared<mic::MicShared>(1.0f, false);
    }
    void TearDown() override {
        World::get().reset({.mode = hal::sim::ClockMode::Manual, .world_id = {}});
    }

    velmo::Result<std::unique_ptr<MicSession>, Error> build(bool with_notifier = true) {
        std::optional<Notifier> notifier;
        if (with_notifier) notifier = [this] { ++notified_; };
        return MicSession::build(config_, shared_, notifier);
    }

    // Runs the microphone one cycle at a time and lets the processing
    // thread hand every block on before the loopback's next cycle, so what
    // reaches the loopback does not depend on thread timing.
    static void run_in_step(MicSession& s, hal::ObjectId mic, std::uint32_t cycles) {
        for (std::uint32_t i = 0; i < cycles; ++i) {
            World::get().step_device(mic, 1);
            ASSERT_TRUE(wait_for([&] {
                return s.input_ring().consumed() == s.input_ring().written() &&
                       s.render_ring().written() == s.input_ring().written();
            }));
        }
    }

public:
    hal::ObjectId mic_ = 0;
    hal::ObjectId speakers_ = 0;
    hal::ObjectId loopback_ = 0;
    MicConfig config_;
    std::shared_ptr<mic::MicShared> shared_;
    std::atomic<int> notified_{0};
};

TEST_F(MicSessionTest, EachBuildFailureGivesItsMessageAndLeavesNothingBehind) {
    struct Case {
        const char* name;
        std::function<void(MicSessionTest&)> arrange;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"driver missing", [](MicSessionTest&) { World::get().driver_unload(); },
         std::string(Error::kDriverMissingText)},
        {"loopback at 44.1 kHz",
         [](MicSessionTest& t) { World::get().set_nominal_rate(t.loopback_, 44100.0); },
         "the velmo Microphone driver runs at 44100 Hz; velmo needs 48000 Hz"},
        {"loopback already running elsewhere",
         [](MicSessionTest& t) { World::get().set_running_elsewhere(t.loopback_, true); },
         kLoopbackBusy},
        {"microphone access denied",
         [](MicSessionTest&) {
             privacy::testing::set_script("kTCCServiceMicrophone",
                                          privacy::testing::Script::denied());
         },
         std::string(Error::kMicrophoneDeniedText)},
        {"input rate unreadable",
         [](MicSessionTest& t) {
             World::get().inject_fault({.operation = hal::sim::Operation::Get,
                                        .selector = hal::kNominalSampleRate,
                                        .object = t.mic_});
         },
         "could not read the microphone's sample rate"},
        {"bad model",
         [](MicSessionTest& t) {
             t.config_.model = std::vector<std::uint8_t>{1, 2, 3};
         },
         "mic model: "},
        {"render callback refused",
         [](MicSessionTest& t) {
             World::get().inject_fault(
                 {.operation = hal::sim::Operation::CreateIoProc, .object = t.loopback_});
         },
         "installing the velmo Microphone callback failed ('what')"},
        {"microphone does not start",
         [](MicSessionTest& t) {
             World::get().inject_fault({.operation = hal::sim::Operation::Start, .object = t.mic_});
         },
         "starting the microphone failed ('what')"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        const std::size_t threads = thread_count();
        c.arrange(*this);
        auto s = build();
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().to_string().substr(0, c.message.size()), c.message);
        EXPECT_EQ(thread_count(), threads);
        if (c.name != std::string("loopback already running elsewhere")) {
            EXPECT_EQ(running_somewhere(loopback_), 0u);
        }
        // No listener survives: a dying input calls nobody.
        World::get().remove_device(mic_);
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(notified_.load(), 0);
    }
}

// From the signal's fit to a 1 kHz sine: signal power over residual power.
double snr_db(const std::vector<float>& x, std::size_t from, std::size_t n) {
    double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0;
    for (std::size_t i = from; i < from + n; ++i) {
        const double ph = 2.0 * M_PI * 1000.0 * static_cast<double>(i) / 48000.0;
        const double s = std::sin(ph), c = std::cos(ph);
        ss += s * s;
        sc += s * c;
        cc += c * c;
        xs += static_cast<double>(x[i]) * s;
        xc += static_cast<double>(x[i]) * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (xs * cc - xc * sc) / det;
    const double b = (xc * ss - xs * sc) / det;
    double sig = 0, err = 0;
    for (std::size_t i = from; i < from + n; ++i) {
        const double ph = 2.0 * M_PI * 1000.0 * static_cast<double>(i) / 48000.0;
        const double fit = a * std::sin(ph) + b * std::cos(ph);
        sig += fit * fit;
        const double e = static_cast<double>(x[i]) - fit;
        err += e * e;
    }
    return 10.0 * std::log10(sig / std::max(err, 1e-30));
}

TEST_F(MicSessionTest, ASineFromA44kMicrophoneReachesTheLoopbackClean) {
    auto& w = World::get();
    w.record(loopback_, true);
    auto built = build();
    ASSERT_TRUE(built) << built.error().to_string();
    MicSession& s = **built;
    EXPECT_EQ(s.info().backend, kBackend);
    EXPECT_EQ(s.info().device, "USB Mic");
    EXPECT_EQ(s.info().sample_rate, 44100u);
    EXPECT_EQ(s.info().engine_latency_ms, 20.0f);
    run_in_step(s, mic_, 44100 / 256);  // about a second
    const auto rec = w.recorded(loopback_);
    const std::uint32_t ch = w.channels(loopback_, hal::kScopeOutput);
    std::vector<float> first(rec.size() / ch);
    for (std::size_t i = 0; i < first.size(); ++i) first[i] = rec[i * ch];
    ASSERT_GT(first.size(), 36000u);
    // After the jitter has settled (it steers during the first 300 ms).
    EXPECT_GE(snr_db(first, 24000, 18000), 60.0);
    EXPECT_EQ(shared_->overflow.load(), 0u);
}

// Regression: the render side's jitter started at the first pull that found
// a block plus its target, which overshoots by up to a capture block
// depending on the clocks' phase, and with equal clocks it stayed there: a
// 48 kHz microphone arrived 256 samples later than reported. Clicks a
// quarter second apart, measured from the microphone's frame to the
// loopback's, after the start.
TEST_F(MicSessionTest, MeasuredLatencyWasUpToACaptureBlockAboveTheReported) {
    struct Case {
        double rate_hz;
        std::uint32_t buffer;  // the microphone's smallest buffer, which it then uses
        std::int64_t below;    // how far below the report the route may run
    };
    const Case cases[] = {
        {48000, 256, 1},
        {48000, 480, 1},
        {48000, 512, 1},
        // With a converter the report counts its whole output chunk on top
        // of the capture buffer: the worst case over all phases of the two
        // clocks. These clocks are commensurate and meet only some phases
        // (the lag at a pull moves in steps of 32 here); on real hardware
        // the phases wander and the level is steered to that worst case.
        {44100, 256, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate_hz << " Hz, buffer " << c.buffer);
        TearDown();
        SetUp();
        auto& w = World::get();
        w.remove_device(mic_);
        hal::sim::DeviceSpec spec;
        spec.uid = "click-mic";
        spec.name = "Click Mic";
        spec.rate_hz = c.rate_hz;
        spec.input_channels = 1;
        spec.output_channels = 0;
        spec.min_buffer_frames = c.buffer;
        spec.input.kind = hal::sim::SourceKind::Impulse;
        spec.input.amplitude = 0.5f;
        spec.input.period_frames =
            static_cast<std::uint32_t>(c.rate_hz / 4);  // whole 48 kHz frames
        mic_ = w.add_device(spec);
        w.set_default_input(mic_);
        w.record(loopback_, true);
        auto built = build();
        ASSERT_TRUE(built) << built.error().to_string();
        MicSession& s = **built;
        run_in_step(s, mic_, static_cast<std::uint32_t>(c.rate_hz * 2.5) / c.buffer);
        const auto rec = w.recorded(loopback_);
        const std::uint32_t ch = w.channels(loopback_, hal::kScopeOutput);
        const auto reported = static_cast<std::int64_t>(s.latency_samples());
        // Clicks from 0.5 s on: the first watch and start are over by then.
        for (std::size_t at = 24000; at + 12000 <= 96000; at += 12000) {
            std::size_t peak = at;
            float best = 0.0f;
            for (std::size_t i = at; i < at + 12000 && i * ch < rec.size(); ++i) {
                if (std::fabs(rec[i * ch]) > best) {
                    best = std::fabs(rec[i * ch]);
                    peak = i;
                }
            }
            ASSERT_GT(best, 0.1f) << "click at " << at;
            const auto measured = static_cast<std::int64_t>(peak - at);
            EXPECT_LE(measured, reported + 1) << "click at " << at;
            EXPECT_GE(measured, reported - c.below) << "click at " << at;
        }
        EXPECT_EQ(shared_->underruns.load(), 0u);
    }
}

TEST_F(MicSessionTest, LatencyFormula) {
    const std::size_t conv = RateConverter::create(44100, 48000)->latency();
    EXPECT_EQ(route_latency(512, 44100, conv, MicEngineKind::Standard, 256),
              557 + conv + 1216 + 256);
    EXPECT_EQ(route_latency(256, 48000, 0, MicEngineKind::HighQuality, 256), 2688u);
}

TEST_F(MicSessionTest, DetailNamesTheRouteAndTheNote) {
    auto& w = World::get();
    w.set_nominal_rate(mic_, 48000.0);
    auto built = build();
    ASSERT_TRUE(built) << built.error().to_string();
    const SessionInfo& info = (*built)->info();
    EXPECT_EQ(info.detail,
              "USB Mic @ 48000 Hz -> standard engine 48 kHz -> velmo Microphone, 256/256 frame "
              "buffers");
    EXPECT_EQ((*built)->latency_samples(), 256u + 1216u + 256u);
    EXPECT_FLOAT_EQ(info.latency_ms, 1728.0f * 1000.0f / 48000.0f);
}

TEST_F(MicSessionTest, BufferSizeRequests) {
    auto& w = World::get();
    hal::sim::DeviceSpec odd;
    odd.uid = "odd";
    odd.min_buffer_frames = 512;
    odd.max_buffer_frames = 128;
    odd.buffer_frames = 1024;
    const auto dev = w.add_device(odd);
    EXPECT_EQ(set_buffer(dev), 512u);
    w.inject_fault({.operation = hal::sim::Operation::Get,
                    .selector = hal::kBufferFrameSizeRange,
                    .object = speakers_});
    EXPECT_EQ(set_buffer(speakers_), 512u);  // keeps its own size
    w.inject_fault({.operation = hal::sim::Operation::Get,
                    .selector = hal::kBufferFrameSize,
                    .object = speakers_});
    EXPECT_EQ(set_buffer(speakers_), 512u);  // unreadable: 512
}

TEST_F(MicSessionTest, MonitorRules) {
    struct Case {
        const char* name;
        std::uint32_t transport;
        std::optional<std::uint32_t> source;
        std::string uid;
        double rate;
        MonitorState::Kind want;
    };
    const std::vector<Case> cases = {
        {"built-in headphones", hal::kTransportBuiltIn, hal::kDataSourceHeadphones, "bi", 48000,
         MonitorState::Kind::On},
        {"built-in speakers", hal::kTransportBuiltIn, hal::kDataSourceInternalSpeaker, "bi", 48000,
         MonitorState::Kind::NeedsHeadphones},
        {"built-in, headphone uid", hal::kTransportBuiltIn, std::nullopt, "BuiltInHeadphoneOutput",
         48000, MonitorState::Kind::On},
        {"HDMI display", hal::kTransportHdmi, std::nullopt, "tv", 48000,
         MonitorState::Kind::NeedsHeadphones},
        {"AirPlay", hal::kTransportAirPlay, std::nullopt, "air", 48000,
         MonitorState::Kind::NeedsHeadphones},
        {"DisplayPort", hal::kTransportDisplayPort, std::nullopt, "dp", 48000,
         MonitorState::Kind::NeedsHeadphones},
        {"USB headset at 44.1 kHz", hal::kTransportUsb, std::nullopt, "usb", 44100,
         MonitorState::Kind::On},
        {"output rate 0", hal::kTransportUsb, std::nullopt, "zero", 0, MonitorState::Kind::Failed},
    };
    auto built = build();
    ASSERT_TRUE(built) << built.error().to_string();
    MicSession& s = **built;
    auto& w = World::get();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hal::sim::DeviceSpec out;
        out.uid = c.uid;
        out.name = c.name;
        out.transport = c.transport;
        out.output_data_source = c.source;
        out.rate_hz = c.rate == 0 ? 48000.0 : c.rate;
        const auto dev = w.add_device(out);
        if (c.rate == 0) {
            w.inject_fault({.operation = hal::sim::Operation::Get,
                            .selector = hal::kNominalSampleRate,
                            .object = dev});
        }
        w.set_default_output(dev);
        const MonitorState st = s.set_monitor(true);
        EXPECT_EQ(st.kind, c.want) << st.text;
        EXPECT_EQ(s.monitor_running(), c.want == MonitorState::Kind::On);
        if (c.want == MonitorState::Kind::On || c.want == MonitorState::Kind::NeedsHeadphones) {
            EXPECT_EQ(st.text, c.name);
        }
        EXPECT_EQ(s.set_monitor(false), MonitorState::off());
        EXPECT_FALSE(s.monitor_running());
        w.remove_device(dev);
    }
    w.set_default_output(0);
    EXPECT_EQ(s.set_monitor(true), MonitorState::failed(kNoOutputDevice));
}

TEST_F(MicSessionTest, MonitorPlaysTheCleanedSoundAndRestartsOnRequest) {
    auto& w = World::get();
    hal::sim::DeviceSpec phones;
    phones.uid = "usb-phones";
    phones.name = "USB Phones";
    phones.transport = hal::kTransportUsb;
    const auto dev = w.add_device(phones);
    w.set_default_output(dev);
    w.record(dev, true);
    auto built = build();
    ASSERT_TRUE(built) << built.error().to_string();
    MicSession& s = **built;
    ASSERT_EQ(s.set_monitor(true), MonitorState::on("USB Phones"));
    EXPECT_EQ(s.monitor_listener_count(), 2u);
    ASSERT_EQ(s.set_monitor(true), MonitorState::on("USB Phones"));
    run_in_step(s, mic_, 100);
    const auto rec = w.recorded(dev);
    float peak = 0.0f;
    for (float v : rec) peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.2f);
}

// The session's listeners keep the notifier they were made with; the
// service later gives the session another one for the monitor's listeners.
TEST_F(MicSessionTest, ListenersCalledTheSessionsCurrentNotifier) {
    auto built = build();
    ASSERT_TRUE(built) << built.error().to_string();
    MicSession& s = **built;
    EXPECT_EQ(s.listener_count(), 3u);
    std::atomic<int> output_calls{0};
    s.set_notifier([&] { ++output_calls; });
    World::get().remove_device(mic_);
    ASSERT_TRUE(wait_for([&] { return notified_.load() > 0; }));
    EXPECT_EQ(output_calls.load(), 0);
}

TEST_F(MicSessionTest, WithoutANotifierNoListenersAndTeardownStopsEverything) {
    const std::size_t threads = thread_count();
    {
        auto built = build(false);
        ASSERT_TRUE(built) << built.error().to_string();
        EXPECT_EQ((*built)->listener_count(), 0u);
        EXPECT_EQ(running_somewhere(loopback_), 1u);
    }
    EXPECT_EQ(running_somewhere(loopback_), 0u);
    EXPECT_EQ(thread_count(), threads);
}

// The build waited for the processing thread's start report without a
// limit. With no time at all to report, the start fails with its message
// (or, if the thread was quicker still, succeeds) and never hangs; a thread
// left behind ends by itself.
TEST(MicDspStartTest, BuildWaitedForTheStartReportWithoutALimit) {
    // A sanitizer may start a helper thread of its own at the first thread
    // creation; let that happen before counting.
    std::thread([] {}).join();
    const std::size_t threads = thread_count();
    auto shared = std::make_shared<mic::MicShared>(1.0f, false);
    MicConfig config;
    config.model = pass_through_model();
    {
        auto dsp = mic::MicDsp::start(
            config, shared, SpscRing::create(), [](std::span<const float>) {}, 256, 0ms);
        if (!dsp) {
            EXPECT_EQ(dsp.error(), mic::kNoStartReport);
        }
    }
    EXPECT_TRUE(wait_for([&] { return thread_count() == threads; }));
}

}  // namespace
}  // namespace velmo_system::macos_mic
